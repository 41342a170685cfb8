/*
 * Carries out file writes, reboots, challenge signing and the serial file fetch on one reader,
 * choosing mainly by inst.osdp_mode between OSDP and text commands with ZMODEM. Writing, rebooting
 * and signing take port_lock first, then call reader_connect, and only then talk to the reader.
 * The OSDP branches call functions taken from osdp_ops and lock port_lock a second time on the
 * same thread, which works because the mutex is recursive. data_lock is held just long enough to
 * copy a field, not across port traffic or state writes.
 */
#include "reader/reader_file.h"

#include <chrono>
#include <mutex>

#include "host/clock.h"
#include "host/hook.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "reader/reader.h"
#include "reader/sync_files.h"
#include "reader/zmodem.h"

namespace {

using port_guard = std::unique_lock<std::recursive_timed_mutex>;
using std::chrono::milliseconds;

constexpr uint32_t port_wait_ms = 1000;
// Used where the calling thread normally owns port_lock already; the recursive lock is then
// granted at the first attempt and this wait is not spent.
constexpr uint32_t inner_wait_ms = 5000;
constexpr uint32_t sign_wait_ms = 10000;
constexpr size_t osdp_name_max = 12;
constexpr size_t command_max = 99;
constexpr size_t signature_max = 127;
constexpr size_t osdp_challenge_max = 255;
constexpr int reconnect_tries = 10;
// A reader's ZMODEM program may still own its end of the line for a moment after the last frame;
// a command sent in that moment is lost to it.
constexpr uint32_t transfer_settle_ms = 400;

hook<reader_file_osdp_ops> osdp_ops;

// Returns a copy, so an operation that has picked its function keeps using it even if the set is
// replaced meanwhile.
reader_file_osdp_ops ops() { return osdp_ops.get(); }

// Text that goes into a reader command line must not end it early or start another command.
bool fits_command_line(const std::string& text) {
  // The bytes are read as unsigned, so those from 0x80 up, as in UTF-8 text, pass; as signed
  // values they would be negative and fail the 0x20 test.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void clear_pending(reader_instance& inst, const std::string& name) {
  if (inst.sync_files) sync_files_clear_pending(*inst.sync_files, name);
}

void settle_after_transfer(com_port port) {
  sleep_ms(transfer_settle_ms);
  com_port_purge(port);
}

// Stopped in the middle: the reader's side is told (ZMODEM cancel) instead of waiting out its timers.
void cancel_transfer(com_port port) {
  static const char cancel[] = "\x18\x18\x18\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08\x08\x08\x08";
  // The size less one leaves out the terminating zero: 8 CAN bytes and 8 backspaces, 16 in all.
  com_port_write(port, cancel, sizeof cancel - 1);
  agent_log("ZMODEM transfer cancelled: the reader is stopping");
}

bool send_by_zmodem(reader_instance& inst, const std::string& name, const std::vector<uint8_t>& data) {
  com_port_purge(inst.port);
  zmodem_context ctx;
  ctx.port = zmodem_channel_for_port(inst.port, inst.stop.get_token());
  ctx.data = data;
  ctx.length = data.size();
  bool ok = zmodem_send(ctx, name);
  // Tested before the result is used, so a stop that arrives during the transfer counts as a
  // failure even if zmodem_send returned true, and no hash is recorded for it.
  if (inst.stop.stop_requested()) {
    cancel_transfer(inst.port);
    return false;
  }
  settle_after_transfer(inst.port);
  return ok;
}

bool send_by_osdp(reader_instance& inst, const std::string& name, const std::vector<uint8_t>& data) {
  // A name of 12 characters is accepted and one of 13 is refused before anything is sent.
  if (name.size() > osdp_name_max) return false;
  port_guard inner(inst.port_lock, std::defer_lock);
  if (!reader_port_lock(inst, inner, inner_wait_ms)) return false;
  agent_log("Send %s", name.c_str());
  auto upload = ops().upload;
  // An unset upload function is treated like an upload the reader did not announce: it is logged
  // and fails.
  osdp_upload_result result = upload ? upload(inst, name, data) : osdp_upload_result::not_announced;
  if (result == osdp_upload_result::not_announced) agent_log("Wait failed");
  return result == osdp_upload_result::ok;
}

void record_hash(reader_instance& inst, const std::string& name, const std::string& hash,
                 const std::optional<std::string>& timestamp) {
  // The serial number names the state file. It is copied out so that data_lock is free again
  // before the state is written.
  std::string serial;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    serial = inst.serial_number;
  }
  agent_log("Updating hash for file \"%s\"", name.c_str());
  if (!state_name_usable(serial) || !state_write_string(serial, name, "hash", hash)) {
    agent_log("Hash update failed");
    return;
  }
  // Written only once the hash is stored, so a failed hash write does not leave a new timestamp
  // beside an old hash.
  if (timestamp) state_write_string(serial, name, "timestamp", *timestamp);
}

}  // namespace

void reader_set_file_osdp_ops(reader_file_osdp_ops new_ops) { osdp_ops.set(std::move(new_ops)); }

bool reader_write_file(reader_instance& inst, const std::string& name, const std::optional<std::string>& hash,
                       const std::optional<std::string>& timestamp, const std::vector<uint8_t>& data) {
  // The guard starts unlocked and is filled by reader_port_lock; whichever way the function
  // returns, its destructor releases the port.
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!reader_port_lock(inst, lock, port_wait_ms)) {
    // The request is gone; with its mark left set the file would never be scheduled again.
    agent_log("ZELK busy, update of \"%s\" dropped", name.c_str());
    clear_pending(inst, name);
    return false;
  }
  agent_log("Updating file \"%s\" on ZELK", name.c_str());
  bool ok = false;
  if (reader_connect(inst)) {
    ok = inst.osdp_mode ? send_by_osdp(inst, name, data) : send_by_zmodem(inst, name, data);
    agent_log("Upload of ZELK file \"%s\" %s", name.c_str(), ok ? "successful" : "failed");
  }
  // The port is released before the state file is written, so other users of the reader do not
  // wait for that.
  lock.unlock();

  // A failed upload leaves the recorded hash as it was.
  if (ok && hash) record_hash(inst, name, *hash, timestamp);
  clear_pending(inst, name);
  return ok;
}

bool reader_reboot(reader_instance& inst) {
  agent_log("Rebooting ZELK");
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!reader_port_lock(inst, lock, port_wait_ms)) return false;
  if (!reader_connect(inst)) return false;

  bool sent = false;
  if (inst.osdp_mode) {
    // This second hold ends with the branch; the outer guard keeps the port through the disconnect
    // and the reconnect attempts.
    port_guard inner(inst.port_lock, std::defer_lock);
    auto reboot = ops().reboot;
    if (reader_port_lock(inst, inner, inner_wait_ms) && reboot) sent = reboot(inst);
  } else {
    sent = reader_command(inst.port, "x", nullptr);
  }
  if (!sent) return false;

  reader_disconnect(inst);
  // Ten rounds of 100 ms make about one second, plus the time spent in reader_connect. Running out
  // of tries does not change the result, which speaks only for the delivery of the command.
  for (int i = 0; i < reconnect_tries && !inst.stop.stop_requested(); ++i) {
    inst.stop_event.wait_ms(100);
    agent_log("Reconnecting to ZELK");
    if (reader_connect(inst)) {
      agent_log("Successfully reconnected");
      break;
    }
  }
  return true;
}

bool reader_sign_challenge(reader_instance& inst, const std::string& challenge, std::string& signature) {
  // Cleared first, so the caller sees an empty signature after any failure.
  signature.clear();
  port_guard lock(inst.port_lock, std::defer_lock);
  // The cloud task has nothing else to do meanwhile: it waits out a file write or a feedback exchange
  // on the reader task rather than failing the whole session for it.
  if (!reader_port_lock(inst, lock, sign_wait_ms)) {
    agent_log("ZELK busy, challenge not signed");
    return false;
  }
  agent_log("Signing challenge %s", challenge.c_str());
  if (!reader_connect(inst)) return false;

  bool osdp_address_known;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    osdp_address_known = inst.info.osdp_address_known;
  }
  std::string result;
  // An OSDP reader that has not reported its address is sent the text command instead.
  if (inst.osdp_mode && osdp_address_known) {
    if (challenge.size() > osdp_challenge_max) {
      agent_log("Challenge too long");
      return false;
    }
    port_guard inner(inst.port_lock, std::defer_lock);
    if (!reader_port_lock(inst, inner, inner_wait_ms)) return false;
    auto sign = ops().sign;
    std::vector<uint8_t> bytes;
    if (!sign || !sign(inst, challenge, bytes) || bytes.empty()) return false;
    result = base64_encode(bytes.data(), bytes.size());
    // Padded base64 turns 3 bytes into 4 characters: 93 bytes give 124 and pass, 94 give 128 and
    // are refused.
    if (result.size() > signature_max) return false;
  } else {
    std::string command = "sign " + challenge;
    // "sign " takes 5 of the 99 characters, which leaves 94 for the challenge.
    if (command.size() > command_max) {
      agent_log("Challenge too long");
      return false;
    }
    if (!fits_command_line(challenge)) {
      agent_log("Challenge refused: control characters");
      return false;
    }
    if (!reader_command(inst.port, command, &result, signature_max + 1)) return false;
    // An empty line or the reader's refusal is no signature.
    if (result.empty() || equals_nocase(result, "FAIL")) return false;
  }
  agent_log("Signature=%s", result.c_str());
  signature = result;
  return true;
}

bool reader_fetch_serial_file(reader_instance& inst, std::string& contents) {
  contents.clear();
  if (inst.osdp_mode) {
    port_guard inner(inst.port_lock, std::defer_lock);
    auto read_file = ops().read_file;
    // The order matters: the function must be set, then the lock is taken, and the read runs while
    // inner still holds it.
    return read_file && reader_port_lock(inst, inner, inner_wait_ms) && read_file(inst, "serial.txt", contents);
  }
  // From here on no lock is taken, so the caller must already hold port_lock.
  if (inst.port == no_port) return false;
  com_port_purge(inst.port);
  if (!com_port_write(inst.port, std::string("\r!serial.txt\r"))) return false;
  zmodem_context ctx;
  ctx.port = zmodem_channel_for_port(inst.port, inst.stop.get_token());
  bool ok = zmodem_receive(ctx);
  if (inst.stop.stop_requested()) {
    cancel_transfer(inst.port);
    return false;
  }
  settle_after_transfer(inst.port);
  if (!ok) {
    agent_log("Receiving serial.txt failed (%d)", ctx.result);
    return false;
  }
  // Only the first ctx.length bytes belong to the file; the buffer may be larger.
  contents.assign(ctx.data.begin(), ctx.data.begin() + long(ctx.length));
  return true;
}
