#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

// Manual-reset event: stays signalled until reset; every waiter wakes.
class event {
public:
  void set();
  void reset();
  bool is_set() const;
  // True when signalled within timeout_ms.
  bool wait_ms(uint32_t timeout_ms) const;
  // While the returned handle lives, set() also calls `wake` (outside the event's lock): a thread that
  // waits on a condition of its own is woken at once instead of looking at the event in slices. The
  // event must outlive the handle.
  [[nodiscard]] std::shared_ptr<void> also_wake(std::function<void()> wake) const;

private:
  // The flag is the word waiters sleep on; set() makes a system call only when someone sleeps.
  std::atomic<uint32_t> signalled_{0};
  mutable std::atomic<uint32_t> sleepers_{0};
  mutable std::mutex mutex_;
  mutable std::list<std::shared_ptr<const std::function<void()>>> wakers_;  // guarded by mutex_
};
