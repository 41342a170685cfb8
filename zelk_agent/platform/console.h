#pragma once
#include <cstdint>
// Console key test for the agent's console mode: stdin in non-canonical mode when it is a terminal,
// otherwise characters of lines read from stdin.
void console_begin();
void console_end();
// A waiting character, or -1 when none is waiting.
int console_read_key();
// Waits at most timeout_ms until a key may be waiting, the input ended or console_interrupt_wait() was
// called, so a key watcher sleeps instead of looking in slices.
void console_wait_input(uint32_t timeout_ms);
// Ends the current (or the next) console_wait_input at once; for another thread.
void console_interrupt_wait();
