// The event: sleepers on its flag wake at a set and only then, and its extra wakers end a thread's wait on
// a condition of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/event.h"
#include "support/ends_within.h"

namespace {

TEST(Event, AlsoWakeRunsOnlyWhileItsHandleLives) {
  event e;
  int calls = 0;
  auto first = e.also_wake([&] { ++calls; });
  {
    auto second = e.also_wake([&] { calls += 10; });
    e.set();
    EXPECT_EQ(calls, 11);
  }
  e.set();
  EXPECT_EQ(calls, 12) << "a dropped handle is not called again";
  first.reset();
  e.set();
  EXPECT_EQ(calls, 12);
  EXPECT_TRUE(e.wait_ms(0)) << "the event itself is still set";
}

TEST(Event, SetEndsAWaitOnAnotherCondition) {
  event stop;
  std::mutex mutex;
  std::condition_variable cond;
  bool woken = false, waiting = false;
  auto handle = stop.also_wake([&] {
    std::lock_guard hold(mutex);
    woken = true;
    cond.notify_all();
  });
  bool ended_by_wake = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    waiting = true;
    cond.notify_all();
    // Far longer than any test runs: only the wake ends it.
    ended_by_wake = cond.wait_for(lock, std::chrono::minutes(5), [&] { return woken; });
  });
  {
    std::unique_lock lock(mutex);
    cond.wait(lock, [&] { return waiting; });
  }
  stop.set();
  waiter.join();
  EXPECT_TRUE(ended_by_wake);
}

// Every sleeper wakes at one set, a wait never misses a set that came first however the two interleave,
// and an unset event lets the wait run out its limit.
TEST(Event, SetWakesEverySleeperAndNoneMissesIt) {
  event e;
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i)
    sleepers.emplace_back([&] {
      if (e.wait_ms(60000)) ++woken;
    });
  testenv::ends_within(10000, "four sleepers woken by one set", [&] {
    e.set();
    for (auto& t : sleepers) t.join();
  });
  EXPECT_EQ(woken.load(), 4);

  // Set racing the start of a wait, many times over: the wait must end by the set, never by its limit.
  int missed = 0;
  testenv::ends_within(60000, "2000 sets racing a wait", [&] {
    for (int round = 0; round < 2000; ++round) {
      event racing;
      std::thread sleeper([&] {
        if (!racing.wait_ms(30000)) ++missed;
      });
      racing.set();
      sleeper.join();
    }
  });
  EXPECT_EQ(missed, 0);

  e.reset();
  EXPECT_FALSE(e.is_set());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait_ms(120));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120))
      << "an unset event keeps the whole limit";
}

}  // namespace
