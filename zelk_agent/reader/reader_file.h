#pragma once
// Work done on a reader for the cloud: writing a file onto it, rebooting it, and having it sign an
// authentication challenge. Each holds the reader's port lock for its whole length and brings the
// reader up first when it is not connected.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct reader_instance;

// Writes `data` onto the reader under `name` (a write-file request). On success the hash, and then the
// timestamp, are recorded in the reader's state file under the section `name`. Whatever the outcome,
// the pending mark of `name` in the sync list is cleared, so a later cloud poll may schedule it again.
// True when the file reached the reader.
bool reader_write_file(reader_instance& inst, const std::string& name, const std::optional<std::string>& hash,
                       const std::optional<std::string>& timestamp, const std::vector<uint8_t>& data);

// Reboots the reader (a reboot request) and tries for about a second to bring it back.
// True when the reboot command was delivered.
bool reader_reboot(reader_instance& inst);

// Has the reader sign `challenge`; true and the base64 signature text (at most 127 characters).
bool reader_sign_challenge(reader_instance& inst, const std::string& challenge, std::string& signature);

// Fetches the reader's "serial.txt": in text mode by ZMODEM (carriage return, "!serial.txt", carriage
// return, then a receive), in OSDP mode by the OSDP file read. Runs under port_lock, from bring-up.
// True when a file arrived.
bool reader_fetch_serial_file(reader_instance& inst, std::string& contents);

// What an OSDP reader needs for these operations; set by the OSDP layer. Each call runs with
// port_lock held. While a member is unset, that operation fails on an OSDP reader.
enum class osdp_upload_result { ok, not_announced, failed };
struct reader_file_osdp_ops {
  // Announces the upload of `name`, then sends the file by OSDP file transfer.
  std::function<osdp_upload_result(reader_instance&, const std::string& name, const std::vector<uint8_t>& data)>
      upload;
  std::function<bool(reader_instance&)> reboot;  // true when the reader answered positively
  std::function<bool(reader_instance&, const std::string& challenge, std::vector<uint8_t>& signature)> sign;
  // Reads a file from the reader (its "serial.txt" at bring-up); true when the file arrived.
  std::function<bool(reader_instance&, const std::string& name, std::string& contents)> read_file;
};
void reader_set_file_osdp_ops(reader_file_osdp_ops ops);
