#pragma once
#include <atomic>
#include <cstdint>

// Sleeping on a word of memory: one system call to sleep and none to wake when nobody sleeps, where a
// condition variable costs a lock handover on each side.
// Sleeps while `word` holds `expected`, at most timeout_ms; may return early, so callers look again.
void address_wait(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeout_ms);
// Wakes every thread sleeping on `word`.
void address_wake_all(const std::atomic<uint32_t>& word);
