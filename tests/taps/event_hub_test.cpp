// Fan-out of live events: who gets what, and a listener that falls behind never holds anyone up.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ends_within.h"
#include "taps/event_hub.h"

namespace {

std::vector<std::string> drain(event_listener& l) {
  std::vector<std::string> out;
  hub_event e;
  while (l.next(e, 0)) out.push_back(std::string(e.name) + ":" + e.reader + ":" + e.data);
  return out;
}

TEST(EventHub, KindsAndReaderFiltersDecideWhoHearsWhat) {
  auto ui = events_listen(event_tap_any | event_reader | event_config);
  auto clients = events_listen(event_tap);
  auto front_only = events_listen(event_tap, "FRONT");
  events_publish(event_tap | event_tap_any, "Front", "tap", "{1}");
  events_publish(event_tap_any, "Back", "tap", "{2}");  // a reader that serves no clients
  events_publish(event_tap | event_tap_any, "Back", "tap", "{3}");
  events_publish(event_reader, "Back", "reader", "{4}");
  events_publish(event_config, "", "config", "{5}");
  EXPECT_EQ(drain(*ui), (std::vector<std::string>{"tap:Front:{1}", "tap:Back:{2}", "tap:Back:{3}", "reader:Back:{4}",
                                                  "config::{5}"}));
  EXPECT_EQ(drain(*clients), (std::vector<std::string>{"tap:Front:{1}", "tap:Back:{3}"}));
  EXPECT_EQ(drain(*front_only), (std::vector<std::string>{"tap:Front:{1}"}));
}

TEST(EventHub, ListenerThatFallsBehindIsClosedAndOthersGoOn) {
  auto slow = events_listen(event_log, "", 4);
  auto fast = events_listen(event_log, "", 100);
  for (int i = 0; i < 10; ++i) events_publish(event_log, "", "log", std::to_string(i));
  EXPECT_TRUE(slow->closed());
  EXPECT_TRUE(slow->overflowed());
  hub_event e;
  EXPECT_FALSE(slow->next(e, 0));
  EXPECT_EQ(drain(*fast).size(), 10u);
  EXPECT_FALSE(fast->closed());
}

TEST(EventHub, WaitsWakeOnEventsAndOnCloseAndDroppedListenersLeave) {
  auto l = events_listen(event_config);
  // The other side acts once the waiter is on its way into next(); either order gives the same result.
  std::atomic<bool> waiting{false};
  std::thread publisher([&] {
    while (!waiting) std::this_thread::yield();
    events_publish(event_config, "", "config", "{}");
  });
  hub_event e;
  waiting = true;
  EXPECT_TRUE(l->next(e, 60000));
  publisher.join();
  EXPECT_STREQ(e.name, "config");

  // The wait's own limit is far beyond the check's, so only the close can end it in time.
  bool got = true;
  testenv::ends_within(30000, "a wait on a listener that was closed", [&] {
    waiting = false;
    std::thread closer([&] {
      while (!waiting) std::this_thread::yield();
      events_close_all();
    });
    waiting = true;
    got = l->next(e, 120000);
    closer.join();
  });
  EXPECT_FALSE(got);
  EXPECT_TRUE(l->closed());
  EXPECT_FALSE(l->overflowed());

  size_t before = events_listener_count();
  { auto gone = events_listen(event_config); }
  EXPECT_EQ(events_listener_count(), before);
}

}  // namespace
