#include "host/event.h"

#include <chrono>
#include <vector>

#include "platform/wait.h"

void event::set() {
  // Sequentially consistent on both words: a waiter that counted itself before this load is woken, and
  // one that counts itself after it sees the flag before it sleeps. The flag goes up before the wakers
  // are copied, so one added meanwhile that then looks at the flag sees it.
  signalled_.store(1);
  if (sleepers_.load() > 0) address_wake_all(signalled_);
  std::vector<std::shared_ptr<const std::function<void()>>> wakers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakers.assign(wakers_.begin(), wakers_.end());
  }
  for (const auto& wake : wakers) (*wake)();
}

void event::reset() { signalled_.store(0); }

bool event::is_set() const { return signalled_.load() != 0; }

bool event::wait_ms(uint32_t timeout_ms) const {
  if (signalled_.load() != 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sleepers_.fetch_add(1);
  bool set = false;
  for (;;) {
    if (signalled_.load() != 0) {
      set = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    address_wait(signalled_, 0, static_cast<uint32_t>(left.count()));
  }
  sleepers_.fetch_sub(1);
  return set;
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
