#include "host/hook.h"

std::mutex& hook_lock() {
  // Built on first use: hooks with a first value are set during static initialisation.
  static std::mutex lock;
  return lock;
}
