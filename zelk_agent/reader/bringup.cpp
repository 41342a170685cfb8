/*
 * Brings a reader's serial link up and takes it down again. reader_connect opens the port, queries
 * the device, starts OSDP if the device reports it or else tries the text protocol, and reads
 * serial number and public key before it marks the reader connected. It holds port_lock
 * throughout; that mutex is recursive, so the functions it calls can take it again. data_lock is
 * held briefly around shared fields, and where both are needed port_lock comes first.
 */
#include <chrono>
#include <cstdio>

#include "host/hook.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "reader/reader.h"
#include "reader/reader_file.h"
#include "reader/reader_internal.h"

namespace {

using port_guard = std::unique_lock<std::recursive_timed_mutex>;

hook<reader_serial_file_fn> serial_file_hook;
hook<reader_osdp_binding> osdp_hooks;

const char* yes_no(bool v) { return v ? "Yes" : "No"; }

}  // namespace

void reader_set_serial_file_fetch(reader_serial_file_fn fn) { serial_file_hook.set(std::move(fn)); }

void reader_set_osdp_binding(reader_osdp_binding binding) { osdp_hooks.set(std::move(binding)); }

reader_osdp_binding reader_osdp_binding_get() { return osdp_hooks.get(); }

void reader_osdp_release(reader_instance& inst) {
  // Either sign is enough: the context can exist while osdp_mode is still false, because the flag
  // is assigned only after binding.connect returns.
  if (inst.osdp_context || inst.osdp_mode) {
    auto binding = reader_osdp_binding_get();
    if (binding.disconnect) binding.disconnect(inst);
  }
  inst.osdp_mode = false;
}

void reader_disconnect(reader_instance& inst) {
  port_guard lock(inst.port_lock, std::defer_lock);
  // Closing the port under another thread's exchange would hand its descriptor to the next open.
  if (reader_port_lock(inst, lock, 5000)) {
    reader_osdp_release(inst);
    // The field is cleared under data_lock before the close, so a thread that reads it under that
    // lock does not pick up a closed port.
    com_port port = inst.port;
    {
      std::lock_guard<std::mutex> guard(inst.data_lock);
      inst.port = no_port;
    }
    com_port_close(port);
  }
  // Reached after a lock timeout as well: the port then stays open, but the connection state is
  // still reset.
  bool was_connected;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    was_connected = inst.connected;
    inst.connected = false;
    inst.reconnected = false;
    inst.poll_answered = false;
    inst.type_query_supported = true;
    inst.public_key.clear();
    inst.serial_number.clear();
  }
  // Called with data_lock released, so an observer may take it. A reader that was not up causes no
  // event.
  if (was_connected) reader_notify_change(inst, reader_change_disconnected);
}

bool reader_connect(reader_instance& inst) {
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!reader_port_lock(inst, lock, 1000)) return false;

  // A text reader that answered its last poll is known to be there; the line check is for a port whose
  // exchange failed (an unplugged device fails its next write or read first) and for bring-up.
  const bool known_alive = inst.connected && !inst.osdp_mode && inst.poll_answered;
  if (inst.port == no_port || (!known_alive && !com_port_alive(inst.port))) {
    // This also clears connected, so a reopened port goes through the full bring-up instead of the
    // early return below.
    reader_disconnect(inst);
    com_port port = no_port;
    if (!com_port_open(inst.port_name, inst.baud_rate, port)) return false;
    std::lock_guard<std::mutex> guard(inst.data_lock);
    inst.port = port;
  }
  if (inst.connected) return true;

  agent_log("Init ZELK serial");
  reader_info info;
  // A failure here leaves the port open, and the next call reuses it if it still counts as alive.
  if (!reader_query_info(inst.port, info)) {
    agent_log("Init ZELK failed");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    inst.info = info;
  }
  agent_log("Ident      : %s", info.ident.c_str());
  agent_log("Firmware   : %u.%u.%u.%u", info.firmware_version[0], info.firmware_version[1], info.firmware_version[2],
            info.firmware_version[3]);
  agent_log("Hardware   : %u.%02u", info.hardware_major, info.hardware_minor);
  agent_log("UID        : %s", info.hardware_serial.c_str());
  agent_log("Status     : %u", info.status);
  agent_log("ZELK label : %s", info.label.c_str());
  agent_log("Expansion  : %s", info.expansion.c_str());
  agent_log("VCP enabled: %s", yes_no(info.vcp_enabled));
  agent_log("Locked HW  : %s", yes_no(info.locked_hw));
  agent_log("Locked SW  : %s", yes_no(info.locked_sw));
  agent_log("Key slots  : %02x", info.key_slots);
  agent_log("API level  : %u", info.api_level);

  if (info.osdp_enabled) {
    agent_log("OSDP       : %s", info.osdp_secure_only ? "SecureOnly" : "Enabled");
    agent_log("OSDP addr  : %u", info.osdp_address);
    // The OSDP layer starts the control panel for this address on the open port.
    auto binding = reader_osdp_binding_get();
    // Without a binding, or after a failed connect with osdp_key_missing unset, osdp_mode is false
    // and the text protocol is tried below.
    inst.osdp_mode = binding.connect ? binding.connect(inst) : false;
    // Refused for want of a key: the text protocol would not help either.
    if (!inst.osdp_mode && inst.osdp_key_missing) return false;
  }

  if (!inst.osdp_mode) {
    std::string reply;
    // Some answer to this command is required for the text protocol to count as up; its content is
    // not looked at.
    if (!reader_command(inst.port, "p", &reply, 100)) {
      agent_log("Init ZELK failed");
      return false;
    }
    char command[32];
    // Sends "events 00000004". The result is ignored, so a reader that does not answer it still
    // comes up.
    std::snprintf(command, sizeof command, "events %08x", 4u);
    reader_command(inst.port, command, &reply, 100);
  }

  // Both reads come before connected is set, so the observer notified below finds their results in
  // place.
  reader_read_serial(inst);
  reader_read_public_key(inst);
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    inst.connected = true;
    inst.reconnected = true;
  }
  agent_log("Init ZELK OK");
  reader_notify_change(inst, reader_change_connected);
  return true;
}

// Tries the label from the info query, then the reader's own answer, then serial.txt, and stores
// the first usable value. If the fetched file yields none, an empty serial is stored; if the fetch
// itself fails, the field stays as it was.
void reader_read_serial(reader_instance& inst) {
  std::string label;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    label = inst.info.label;
  }
  // The serial names the reader's state file: a value from the device that could lead out of the
  // state folder is refused, and the next source is tried.
  auto usable = [](const std::string& serial) {
    // Empty passes without a log line because it is not a refusal. The test uses the same
    // 63-character cut that store keeps.
    if (serial.empty() || reader_serial_usable(cut(serial, 63))) return true;
    agent_log("Serial number \"%s\" refused: not usable as a file name", serial.c_str());
    return false;
  };
  auto store = [&inst](const std::string& serial) {
    std::string value = cut(serial, 63);
    {
      std::lock_guard<std::mutex> guard(inst.data_lock);
      inst.serial_number = value;
    }
    agent_log("Serial num : %s", value.c_str());
  };
  if (!label.empty() && usable(label)) {
    store(label);
    return;
  }

  std::string serial;
  if (inst.osdp_mode) {
    auto binding = reader_osdp_binding_get();
    port_guard lock(inst.port_lock, std::defer_lock);
    if (binding.serial && reader_port_lock(inst, lock, 5000)) binding.serial(inst, serial);
  } else if (reader_command(inst.port, "getserial", &serial, 64)) {
    // These are answers without a serial in them; clearing them lets the search go on to the file.
    if (equals_nocase(serial, "FAIL") || equals_nocase(serial, "<NO SERIAL>")) serial.clear();
  } else {
    serial.clear();
  }
  if (!serial.empty() && usable(serial)) {
    store(serial);
    return;
  }

  // Last source: the reader's "serial.txt", fetched by the file transfer layer.
  reader_serial_file_fn fetch = serial_file_hook.get();
  if (!fetch) fetch = reader_fetch_serial_file;
  std::string contents;
  if (!fetch(inst, contents)) return;
  std::string value;
  if (!contents.empty()) {
    if (auto v = tagged_text_get(contents.data(), contents.size(), "!ZELKSerial", "Serial")) value = *v;
  }
  if (!usable(value)) value.clear();
  store(value);
}

void reader_read_public_key(reader_instance& inst) {
  std::string reply;
  if (inst.osdp_mode) {
    auto binding = reader_osdp_binding_get();
    port_guard lock(inst.port_lock, std::defer_lock);
    if (!binding.public_key || !reader_port_lock(inst, lock, 5000) ||
        !binding.public_key(inst, reply))
      reply.clear();
  } else if (!reader_command(inst.port, "getpublic", &reply, 128)) {
    reply.clear();
  }
  // The first character is a marker and is not stored: "-QUJD" is kept as "QUJD". A reply of one
  // character therefore holds no key.
  if (reply.size() <= 1) return;
  std::string key = reply.substr(1);
  agent_log("Public key : %s", key.c_str());
  std::lock_guard<std::mutex> guard(inst.data_lock);
  inst.public_key = cut(key, 127);
}

bool reader_public_key(reader_instance& inst, std::string& out) {
  out.clear();
  bool empty;
  {
    // data_lock is released before port_lock is requested, which keeps the lock order used by
    // reader_connect.
    std::lock_guard<std::mutex> guard(inst.data_lock);
    empty = inst.public_key.empty();
  }
  if (empty) {
    port_guard lock(inst.port_lock, std::defer_lock);
    if (!reader_port_lock(inst, lock, 1000)) return false;
    if (reader_connect(inst)) {
      std::lock_guard<std::mutex> guard(inst.data_lock);
      empty = inst.public_key.empty();
    }
    // A fresh bring-up has already tried to read the key; this read serves a reader that was
    // connected but had none stored.
    if (empty && inst.connected) reader_read_public_key(inst);
  }
  std::lock_guard<std::mutex> guard(inst.data_lock);
  if (inst.public_key.empty() || inst.public_key.size() >= 128) return false;
  out = inst.public_key;
  return true;
}
