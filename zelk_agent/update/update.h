#pragma once
// Self-update: the scheduler, the version check, the installer download and install, and the digest
// records of agent-level files.
#include <cstdint>
#include <optional>
#include <vector>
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

// [Update] TrustedSigner: SHA-256 fingerprints of signer certificates, hex with optional colons, separated
// by commas, into 64 upper-case digits each. False (with the offending entry in `bad`) on anything else.
bool update_parse_signers(std::string_view text, std::vector<std::string>& out, std::string& bad);

// The package carries a valid code signature chained to ca_file's roots (empty: the system's) and, when
// `signers` names any, made by one of them. Every refusal is logged.
bool update_package_trusted(const std::string& path, const std::string& ca_file, const std::string& signers);

// The ProductVersion of an installer package, packed like the agent's own; none when it cannot be read.
std::optional<uint64_t> update_package_version(const std::string& path);

// Whether a verified package goes to the root installer unit instead of being started here: on Linux when
// the service manager runs the agent without root's rights. Tests force the answer; nullopt restores it.
bool update_install_by_root_unit();
void update_force_install_by_root_unit(std::optional<bool> value);

// The folder of the data folder in which the agent leaves a verified package for the root installer.
std::string update_inbox_folder();

// `zelk_agent install-update <folder> <trust file>`: the root side. Takes the one package from `folder`
// (hostile input), removes what it found, verifies signature, signer and version against the trust file
// ([Update] InstallCommand, TrustedCAFile, TrustedSigner), runs the command and waits for it. Returns the
// process exit code: 0 when nothing waited or the installer ran and succeeded.
int update_install_from_inbox(const std::string& folder, const std::string& trust_file);
