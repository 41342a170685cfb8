#pragma once
// Self-update: the scheduler, the version check, the installer download and install, and the digest
// records of agent-level files.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/text.h"

// SHA-256 of the content as 64 upper-case hex digits, stored as "hash" in the section named after
// the file in "agent-state".
std::string file_digest_hex(const std::string& content);
void record_file_digest(const std::string& name, const std::string& content);

// Called at every turn of the run loop's wait; true when an installer was started.
bool update_scheduler_tick();

// Saves the installer package under <data folder>/updates/ZELKAgent.msi, verifies its code signature,
// records its digest, clears [Update] NewVer and starts [Update] InstallCommand on it without waiting.
// True when the installer process was started. Also used for a cloud copy of ZELKAgent.msi.
// Serialised with checks and downloads by one process-wide lock.
bool install_update(std::string_view content);

// GET with the configured User-Agent; true when the status was 200 and the body was appended.
bool download_to_buffer(std::string_view url, text_buffer& out);

// The REST API's /update_check and /update_now.
bool check_for_update();
bool download_and_install_update();
