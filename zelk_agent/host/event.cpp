#include "host/event.h"

#include <chrono>
#include <vector>

void event::set() {
  std::vector<std::shared_ptr<const std::function<void()>>> wakers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    wakers.assign(wakers_.begin(), wakers_.end());
  }
  cond_.notify_all();
  for (const auto& wake : wakers) (*wake)();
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

std::shared_ptr<void> event::also_wake(std::function<void()> wake) const {
  auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
  std::list<std::shared_ptr<const std::function<void()>>>::iterator at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at = wakers_.insert(wakers_.end(), shared);
  }
  return std::shared_ptr<void>(nullptr, [this, at](void*) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakers_.erase(at);
  });
}
