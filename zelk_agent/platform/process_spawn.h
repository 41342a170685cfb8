#pragma once
// Starting a program that outlives the caller, with the system's reason when it cannot start.
#include <string>
#include <vector>

// Starts args[0] (looked up on PATH) with the arguments, without a shell and without waiting for it;
// standard streams go to the null device and no other descriptor is inherited. Returns 0 when the
// program was started, otherwise the system error code (an empty list gives ENOENT).
int process_spawn_detached(const std::vector<std::string>& args);
