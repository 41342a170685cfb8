#pragma once
// Console key test for the agent's console mode: stdin in non-canonical mode when it is a terminal,
// otherwise characters of lines read from stdin.
void console_begin();
void console_end();
// A waiting character, or -1 when none is waiting.
int console_read_key();
