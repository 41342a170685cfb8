#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Manual-reset event: stays signalled until reset; every waiter wakes.
class event {
public:
  void set();
  void reset();
  bool is_set() const;
  // True when signalled within timeout_ms.
  bool wait_ms(uint32_t timeout_ms) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool signalled_ = false;
};
