#include <cctype>
#include <cstdio>

#include "host/text.h"
#include "platform/ports.h"
#include "platform/serial.h"
#include "reader/reader.h"

namespace {

struct usb_id_pair {
  uint16_t vendor, product;
};
// USB identifiers of the reader models.
constexpr usb_id_pair reader_usb_ids[] = {
    {0x303A, 0x8001}, {0x303A, 0x8002}, {0x303A, 0x8003}, {0x303A, 0x8004}, {0x03EB, 0x2420}, {0x03EB, 0x2421},
};

// Up to four hex digits, as "%4x" would read them.
bool parse_hex16(std::string_view text, uint16_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  unsigned value = 0, digits = 0;
  for (; i < text.size() && digits < 4 && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                   ? text[i] - '0'
                                                   : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10);
  out = static_cast<uint16_t>(value);
  return digits > 0;
}

// Splits off the text up to `sep`; false when there is no more text at all.
bool next_part(std::string_view& rest, char sep, std::string_view& part) {
  if (rest.empty()) return false;
  size_t pos = rest.find(sep);
  part = rest.substr(0, pos);
  rest = pos == std::string_view::npos ? std::string_view() : rest.substr(pos + 1);
  return true;
}

}  // namespace

bool usb_hardware_id_is_reader(const std::string& hardware_id) {
  std::string_view rest(hardware_id), part;
  if (!next_part(rest, '\\', part) || !equals_nocase(part, "USB")) return false;
  uint16_t vendor = 0, product = 0;
  // Each part must read as expected when present; a missing tail ends the parse early.
  if (next_part(rest, '_', part)) {
    if (!equals_nocase(part, "VID")) return false;
    if (next_part(rest, '&', part)) {
      if (!parse_hex16(part, vendor)) return false;
      if (next_part(rest, '_', part)) {
        if (!equals_nocase(part, "PID")) return false;
        if (next_part(rest, '&', part) && !parse_hex16(part, product)) return false;
      }
    }
  }
  for (const auto& id : reader_usb_ids)
    if (id.vendor == vendor && id.product == product) return true;
  return false;
}

bool com_port_at(size_t index, std::string& name, std::string* description, bool* is_reader,
                 const std::string& sysfs_root) {
  name.clear();
  if (description) description->clear();
  if (is_reader) *is_reader = false;
  auto devices = serial_devices(sysfs_root);
  if (index >= devices.size()) return false;
  const serial_device& dev = devices[index];
  name = cut(dev.port_name, 63);
  if (name.empty()) return true;
  if (description) *description = cut(dev.friendly_name, 1023);
  if (is_reader) {
    for (const auto& id : dev.hardware_ids)
      if (usb_hardware_id_is_reader(id)) {
        *is_reader = true;
        break;
      }
  }
  return true;
}

bool reader_command(com_port port, const std::string& command, std::string* reply, size_t reply_size) {
  if (reply) {
    if (reply_size == 0) return false;
    reply->clear();
  }
  // A line end inside the text would run a second command the caller never meant.
  if (command.find_first_of("\r\n") != std::string::npos) return false;
  if (command.empty()) return false;
  // A late answer to an earlier command must not be taken for this one, so what waits is dropped first.
  // Then the reset line, "?", the command and its line end go out in one write: the bytes on the line
  // are the same as with a write per part and a purge after the reset line (which the reader does not
  // answer), for three system calls fewer per command.
  com_port_discard_input(port);
  std::string framed;
  framed.reserve(command.size() + 4);
  framed.append("_\n?").append(command).push_back('\n');
  if (!com_port_write(port, framed)) return false;
  if (!reply) return true;
  return com_port_read_line(port, *reply, reply_size, 1500);
}
