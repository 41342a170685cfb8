#pragma once
// Hang checks without timing: a call that must return (at its own limit, at a stop, at a close) is run
// on a thread of its own and the test waits for it to end, with a limit far above any time the call
// may take on a crowded machine. Only a call that hangs misses it; how fast the call was is never asserted.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace testenv {

// True when call() returned within limit_ms. Otherwise the failure is reported at once (naming `what`)
// and the thread is still joined, so nothing outlives the test.
template <class F>
bool ends_within(int limit_ms, const char* what, F&& call) {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::thread runner([&] {
    call();
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ended_cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> lock(mutex);
    in_time = ended_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return ended; });
  }
  if (!in_time) ADD_FAILURE() << what << ": still running " << limit_ms << " ms later, it hangs";
  runner.join();
  return in_time;
}

}  // namespace testenv
