// Settings text held in memory: config.ini and ZELKAgent.ini as the cloud sends them.
#include "cloud/cloud.h"
#include "host/log.h"
#include "host/protected_settings.h"
#include "host/settings.h"
#include "host/text.h"

namespace {
// The section limit counts the opening bracket: a header cut at 31 characters with no ']' left in
// it yields a name of 30.
constexpr size_t key_max = 31, value_max = 127, section_line_max = 31;

struct text_line {
  enum { blank, section, pair } kind = blank;
  std::string name;   // section name or key
  std::string value;  // value lines only
};

// Splits the text one line per call without copying it, so the text must outlive the reader.
class line_reader {
public:
  explicit line_reader(std::string_view text, size_t start = 0) : text_(text), pos_(start) {
    // Only a read from offset 0 skips the UTF-8 byte order mark; a later start is taken as a line
    // start.
    if (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }
  size_t position() const { return pos_; }
  // False means the end of the text. Comments and lines without '=' return true with kind blank,
  // so callers must test the kind.
  bool next(text_line& out) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    // Steps over one terminator only: in CRLF the CR ends the line and the LF then reads as an
    // extra blank line, which does no harm.
    pos_ = end < text_.size() ? end + 1 : end;
    out = text_line{};
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return true;
    line.remove_prefix(first);
    // A semicolon ends the line wherever it stands, even inside a value: "Url=a;b" gives "a".
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    if (line.empty()) return true;
    if (line[0] == '[') {
      line = line.substr(0, section_line_max);
      // The last bracket closes the name, so "[a]b]" gives "a]b". It can't be at index 0, which
      // holds '[', so close - 1 never wraps.
      size_t close = line.rfind(']');
      out.kind = text_line::section;
      out.name = std::string(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      return true;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    out.kind = text_line::pair;
    out.name = cut(line.substr(0, eq), key_max);
    std::string_view value = line.substr(eq + 1);
    size_t v = value.find_first_not_of(" \t");
    out.value = v == std::string_view::npos ? std::string() : cut(value.substr(v), value_max);
    return true;
  }

private:
  std::string_view text_;
  size_t pos_;
};

}  // namespace

std::optional<size_t> text_ini_find_section(std::string_view text, std::string_view section) {
  line_reader reader(text);
  text_line line;
  // The first match wins, and the offset returned lies just past its header line, where
  // text_ini_get resumes.
  while (reader.next(line))
    if (line.kind == text_line::section && equals_nocase(line.name, section)) return reader.position();
  return std::nullopt;
}

std::optional<std::string> text_ini_get(std::string_view text, std::string_view section, std::string_view key) {
  auto start = text_ini_find_section(text, section);
  if (!start) return std::nullopt;
  line_reader reader(text, *start);
  text_line line;
  while (reader.next(line)) {
    // The next header ends the search, so a key in a later section of the same name is not found.
    if (line.kind == text_line::section) return std::nullopt;
    if (line.kind == text_line::pair && equals_nocase(line.name, key)) return line.value;
  }
  return std::nullopt;
}

size_t text_ini_merge_into_settings(std::string_view text) {
  // Readers the text itself adds count as readers too.
  std::vector<std::string> readers = reader_sections_in_settings();
  {
    // A separate first pass, because a port setting may stand above the list that names its
    // reader.
    line_reader reader(text);
    text_line line;
    bool in_list = false;
    while (reader.next(line)) {
      if (line.kind == text_line::section) in_list = equals_nocase(trim_blanks(line.name), "ZELKs");
      if (line.kind == text_line::pair && in_list) readers.push_back(line.value);
    }
  }
  std::string sysfs = serial_sysfs_root();
  line_reader reader(text);
  text_line line;
  // Stays empty until a named header is met; pairs before it are dropped.
  std::optional<std::string> section;
  // Everything taken lands in one write: a crash or a reader of the file never meets half of it.
  std::vector<ini_change> changes;
  while (reader.next(line)) {
    if (line.kind == text_line::section) {
      if (line.name.size() + 2 >= 3) section = line.name;
      continue;
    }
    if (line.kind != text_line::pair || !section || line.name.empty()) continue;
    // What runs, what is trusted, where files and traffic go and which names and headers the local
    // servers use stay with whoever edits the file here.
    if (setting_refused_from_cloud(*section, line.name)) {
      agent_log("Cloud setting [%s] %s not taken", log_excerpt(*section, 63).c_str(), log_excerpt(line.name, 63).c_str());
      continue;
    }
    if (port_setting_refused(*section, line.name, line.value, readers, sysfs)) {
      agent_log("Cloud setting [%s] %s not taken: \"%s\" is no serial port of this machine",
                log_excerpt(*section, 63).c_str(), log_excerpt(line.name, 63).c_str(),
                log_excerpt(line.value, 127).c_str());
      continue;
    }
    // Lines break only at CR and LF, so a NUL can get this far. ini_write_many refuses a whole
    // batch over one such string, so the entry is left out here and the others go on.
    if (section->find('\0') != std::string::npos || line.name.find('\0') != std::string::npos ||
        line.value.find('\0') != std::string::npos) {
      agent_log("Cloud setting [%s] %s not taken: it holds a NUL", log_excerpt(*section, 63).c_str(),
                log_excerpt(line.name, 63).c_str());
      continue;
    }
    // A repeated key is added each time, in text order, and counts each time in the result.
    changes.push_back({*section, std::string(line.name), std::string(line.value)});
  }
  if (changes.empty()) return 0;
  // A failed write returns 0, the same as a text with nothing to take; only the log tells them
  // apart.
  if (!settings_write_many(changes)) {
    agent_log("Cloud settings not taken: the settings file could not be written");
    return 0;
  }
  return changes.size();
}
