#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "host/clock.h"
#include "host/watchdog.h"

// Which watched thread counts as stalled: idle ones never, others once they have not beaten for the limit.
TEST(Watchdog, StalledThreadsAreNamedIdleAndEndedOnesAreNot) {
  uint64_t later = tick_ms() + 10000;
  EXPECT_EQ(watchdog_stalled(later, 5000), "");
  std::optional<watchdog_slot> busy;
  busy.emplace("busy thread");
  std::thread([&] {
    watchdog_slot other("idle worker");
    watchdog_idle(true);
    EXPECT_EQ(watchdog_stalled(later, 5000), "busy thread");  // the idle one is passed over
    watchdog_idle(false);
    EXPECT_EQ(watchdog_stalled(later, 20000), "");
    EXPECT_NE(watchdog_stalled(later, 5000), "");
  }).join();
  EXPECT_EQ(watchdog_stalled(later, 5000), "busy thread");
  EXPECT_EQ(watchdog_stalled(tick_ms(), 5000), "");
  busy.reset();
  EXPECT_EQ(watchdog_stalled(later, 5000), "");
  watchdog_beat();  // a thread without a slot: nothing happens

  // The limit leaves room for the longest single wait the agent allows.
  watchdog_set_stall_limit_ms(60000);
  EXPECT_EQ(watchdog_stall_limit_ms(), 60000u);
  watchdog_set_longest_wait([] { return uint64_t(120000); });
  EXPECT_EQ(watchdog_stall_limit_ms(), 150000u);
  watchdog_set_longest_wait({});
}
