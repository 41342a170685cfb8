#pragma once
// Self-update: the scheduler and the digest records of agent-level files.
#include <string>

// SHA-256 of the content as 64 upper-case hex digits, stored as "hash" in the section named after
// the file in "agent-state".
std::string file_digest_hex(const std::string& content);
void record_file_digest(const std::string& name, const std::string& content);

// Called at every turn of the run loop's wait.
void update_scheduler_tick();
