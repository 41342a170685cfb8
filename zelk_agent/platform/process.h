#pragma once
// Starting other programs, never through a shell.
#include <cstdint>
#include <string>
#include <vector>

// Runs args[0] (looked up on PATH) with the arguments and waits at most timeout_ms; the program is
// killed when it takes longer. Returns its exit code, or -1 when it could not run or was killed.
// Standard output (and error, when merge_stderr) is captured into *output when given.
int process_run(const std::vector<std::string>& args, std::string* output, uint32_t timeout_ms,
                bool merge_stderr = false);
// Starts a program without waiting for it (it is reaped in the background). False when it could not start.
bool process_start_detached(const std::vector<std::string>& args);
