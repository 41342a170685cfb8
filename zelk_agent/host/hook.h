#pragma once
// A call from a lower layer up into one above it, filled in once by app/ at start (tests put their own).
// Every hook shares one lock: a hook is set a handful of times and read by copying it out, so the
// lock is never held while a hook runs and a hook may itself log, set or read hooks.
#include <mutex>
#include <utility>

std::mutex& hook_lock();

template <class Fn>
class hook {
 public:
  hook() = default;
  explicit hook(Fn initial) : fn_(std::move(initial)) {}
  void set(Fn fn) {
    std::lock_guard<std::mutex> guard(hook_lock());
    fn_ = std::move(fn);
  }
  Fn get() const {
    std::lock_guard<std::mutex> guard(hook_lock());
    return fn_;
  }

 private:
  Fn fn_;
};
