/*
 * Turns text into structured values. reader_query_info asks the reader to describe itself, checks
 * the first line for the "ZELK" identification and hands each further line to
 * reader_info_parse_line, which fills in one item of reader_info at a time. tagged_text_get is
 * separate from that path: it looks up one key in a block of memory whose first line must be the
 * expected tag.
 */
#include <cstdio>
#include <cstring>

#include "host/clock.h"
#include "host/text.h"
#include "platform/serial.h"
#include "reader/reader.h"

namespace {

std::string skip_blanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(i));
}

// A reader that streams lines without pause must not hold bring-up (and its port lock) forever.
constexpr int info_line_limit = 256;
// Checked between lines only, so a read already under way can run past it.
constexpr uint64_t info_time_limit_ms = 5000;

}  // namespace

// Handles one line on its own and touches only the fields that line names, so results build up
// over repeated calls and unknown lines change nothing.
void reader_info_parse_line(const std::string& line, reader_info& info) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) {
    if (equals_nocase(line, "VCP enabled")) info.vcp_enabled = true;
    else if (equals_nocase(line, "LOCKED H/W")) info.locked_hw = true;
    else if (equals_nocase(line, "LOCKED S/W")) info.locked_sw = true;
    return;
  }
  std::string key = line.substr(0, colon);
  std::string value = skip_blanks(std::string_view(line).substr(colon + 1));
  if (equals_nocase(key, "firmware")) {
    info.firmware_text = cut(value, 15);
    unsigned a, b, c, d;
    // All four numbers must be present: "V1.2.3" keeps its text above but leaves firmware_version
    // untouched.
    if (std::sscanf(value.c_str(), "V%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
      info.firmware_version[0] = static_cast<uint8_t>(a);
      info.firmware_version[1] = static_cast<uint8_t>(b);
      info.firmware_version[2] = static_cast<uint8_t>(c);
      info.firmware_version[3] = static_cast<uint8_t>(d);
    }
  } else if (equals_nocase(key, "hardware")) {
    info.hardware_text = cut(value, 15);
    unsigned major = 0, minor = 0;
    // The minor part is optional: "3" sets only the major number, "3.1" sets both.
    int n = std::sscanf(value.c_str(), "%u.%u", &major, &minor);
    if (n >= 1) info.hardware_major = static_cast<uint8_t>(major);
    if (n >= 2) info.hardware_minor = static_cast<uint8_t>(minor);
  } else if (equals_nocase(key, "status")) {
    info.status = static_cast<uint8_t>(parse_uint_text(value));
  } else if (equals_nocase(key, "Key slots used")) {
    // A slot counts when its digit stands at its own position. "1-3" matches at positions 0 and 2
    // and gives binary 101, which is 5. The digits end at '9', hence the limit of nine.
    uint16_t slots = 0;
    for (size_t i = 0; i < value.size() && i < 16; ++i)
      if (value[i] == static_cast<char>('1' + i) && i < 9) slots = static_cast<uint16_t>(slots | (1u << i));
    info.key_slots = slots;
  } else if (equals_nocase(key, "ATCA")) {
    info.atca = cut(value, 31);
  } else if (equals_nocase(key, "Serial number")) {
    info.hardware_serial = cut(value, 63);
  } else if (equals_nocase(key, "ZELK label")) {
    info.label = cut(value, 24);
  } else if (equals_nocase(key, "Expansion")) {
    info.expansion = cut(value, 23);
  } else if (equals_nocase(key, "OSDP")) {
    // Walks a comma-separated list. In "Enabled, SecureOnly" the comma is at 7, so the next part
    // starts at 8 and loses its blank by trimming. An empty value is one empty part and sets
    // nothing.
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      std::string part = trim_blanks(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (equals_nocase(part, "Enabled")) info.osdp_enabled = true;
      if (equals_nocase(part, "SecureOnly")) info.osdp_secure_only = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (equals_nocase(key, "OSDP address")) {
    // Kept apart from the number so that a reported address 0 differs from no address at all.
    info.osdp_address_known = true;
    info.osdp_address = static_cast<uint8_t>(parse_uint_text(value));
  } else if (equals_nocase(key, "API Level")) {
    info.api_level = parse_uint_text(value);
  }
}

bool reader_query_info(com_port port, reader_info& out) {
  out = reader_info{};
  if (port == no_port) return false;
  (void)com_port_write(port, "_\n", 2);
  // Comes after the first write and before the query, so that earlier input is not taken for the
  // reply.
  com_port_purge(port);
  if (!com_port_write(port, "?b\n", 3)) return false;
  std::string line;
  if (!com_port_read_line(port, line, 8, 500)) return false;
  // Stored before the check, so the caller can see what answered even when it was not a ZELK.
  out.ident = line;
  if (line.compare(0, 4, "ZELK") != 0) return false;
  const uint64_t start = tick_ms();
  for (int i = 0; i < info_line_limit && tick_ms() - start < info_time_limit_ms; ++i) {
    // A read that brings no line is the normal end of the answer, not an error; what was parsed
    // until then stands.
    if (!com_port_read_line(port, line, 100, 500)) break;
    reader_info_parse_line(line, out);
  }
  return true;
}

std::optional<std::string> tagged_text_get(const void* data, size_t count, const std::string& tag,
                                           const std::string& key) {
  if (!data) return std::nullopt;
  std::string_view text(static_cast<const char*>(data), count);
  // Skips a UTF-8 byte order mark, which would otherwise become part of the tag. The casts are
  // needed because plain char may be signed.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);

  // Cuts at either CR or LF, so a CRLF pair yields an extra empty line. Further down that is
  // harmless, as it has no '='.
  auto take_line = [&text]() {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
  };
  auto strip_comment = [](std::string_view line) {
    size_t semi = line.find(';');
    return semi == std::string_view::npos ? line : line.substr(0, semi);
  };
  auto skip = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
  };

  std::string_view first = strip_comment(skip(take_line()));
  if (first.size() > 127) first = first.substr(0, 127);
  // The tag must be on the very first line; a leading line break already makes the lookup fail.
  if (first.empty() || !equals_nocase(first, tag)) return std::nullopt;

  while (!text.empty()) {
    std::string_view line = strip_comment(skip(take_line()));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    // Names over 31 characters are compared by their first 31.
    if (k.size() > 31) k = k.substr(0, 31);
    if (!equals_nocase(k, key)) continue;
    std::string_view value = skip(line.substr(eq + 1));
    // The first matching key wins. The value runs from the first '=' to a ';', so "k=a=b;c" yields
    // "a=b".
    return cut(value, 127);
  }
  return std::nullopt;
}
