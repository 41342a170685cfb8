#include "host/event.h"

#include <chrono>

void event::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  cond_.notify_all();
}

void event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool event::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

bool event::wait_ms(uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; });
}
