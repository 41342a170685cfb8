// The event's extra wakers: a thread waiting on a condition of its own ends that wait when the event is set.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/event.h"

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

}  // namespace
