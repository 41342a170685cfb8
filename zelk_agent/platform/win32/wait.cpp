/*
 * Waits and wakes on the address of a 32-bit atomic through WaitOnAddress; a return proves
 * nothing, so callers must recheck the word.
 */
#include "platform/wait.h"

#include <windows.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void address_wait(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeout_ms) {
  (void)WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &expected, sizeof expected, timeout_ms);
}

void address_wake_all(const std::atomic<uint32_t>& word) {
  WakeByAddressAll(const_cast<std::atomic<uint32_t>*>(&word));
}
