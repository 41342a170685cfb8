#pragma once
// Work done on a reader for the cloud: writing a file onto it, rebooting it, and having it sign an
// authentication challenge. Each holds the reader's port lock for its whole length and brings the
// reader up first when it is not connected.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct reader_instance;

// Writes `data` onto the reader under `name` (a request of kind 1). On success the hash, and then the
// timestamp, are recorded in the reader's state file under the section `name`. Whatever the outcome
// (unless the port lock could not be taken), the pending mark of `name` in the sync list is cleared.
// True when the file reached the reader.
bool reader_write_file(reader_instance& inst, const std::string& name, const std::optional<std::string>& hash,
                       const std::optional<std::string>& timestamp, const std::vector<uint8_t>& data);

// Reboots the reader (a request of kind 2) and waits about a second for it to come back.
// True when the reboot command was delivered.
bool reader_reboot(reader_instance& inst);

// Has the reader sign `challenge`; true and the base64 signature text (at most 127 characters).
bool reader_sign_challenge(reader_instance& inst, const std::string& challenge, std::string& signature);
