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

// What runs under a process id now: nothing, this program (the same executable), another program, or
// unknown (the process exists but may not be looked at).
enum class process_kind { gone, this_program, other_program, unknown };
process_kind process_kind_of(uint64_t pid);
uint64_t current_process_id();
