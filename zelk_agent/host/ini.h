#pragma once
// INI files with the private-profile rules: case-insensitive sections and keys, file order kept,
// surrounding blanks trimmed, missing file or key gives the default, writes create the file but not
// its folder. Every write is atomic (temporary file + rename) and serialised, also across processes:
// a write that cannot take the folder lock within 2 s fails. Sections, keys and values holding CR, LF
// or NUL are refused (false and a log line). Values read lose one pair of surrounding double quotes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

using ini_entries = std::vector<std::pair<std::string, std::string>>;

// file_found, when given, tells whether the file could be read at all.
std::optional<std::string> ini_read(const std::string& path, const std::string& section, const std::string& key,
                                    bool* file_found = nullptr);
// Value absent: deletes the key. Returns false when the file could not be written.
bool ini_write(const std::string& path, const std::string& section, const std::string& key,
               const std::optional<std::string>& value);
bool ini_delete_section(const std::string& path, const std::string& section);
// Several changes in one atomic write (absent values delete keys).
struct ini_change {
  std::string section, key;
  std::optional<std::string> value;
};
bool ini_write_many(const std::string& path, const std::vector<ini_change>& changes);
std::vector<std::string> ini_sections(const std::string& path);
std::vector<std::string> ini_keys(const std::string& path, const std::string& section);
ini_entries ini_section_entries(const std::string& path, const std::string& section);
// Parses INI text held in memory (for files received from the cloud or a reader), sections in order.
std::vector<std::pair<std::string, ini_entries>> ini_parse_text(const std::string& text);

// While one lives on this thread, each file is looked at (stat, and read when it changed) only at its first
// read; later reads in the scope use that same copy, and a write through this thread drops it. For short,
// non-blocking work such as one request's handler: it sees one consistent view at a fraction of the calls.
class ini_read_scope {
public:
  ini_read_scope();
  ~ini_read_scope();
  ini_read_scope(const ini_read_scope&) = delete;
  ini_read_scope& operator=(const ini_read_scope&) = delete;
  // Number of the thread's open scope, different for each scope; 0 when none is open.
  static uint64_t current();

private:
  bool owner_ = false;
};

// Files read whole (not served from the cache) since the start, for tests and figures.
uint64_t ini_file_reads();
// Tests stand in for the monotonic clock of the cache; null restores tick_ms.
using ini_tick_source = uint64_t (*)();
void ini_set_tick_source_for_tests(ini_tick_source source);
// Tests stand in for file systems whose timestamps are coarse; null restores the real one.
using ini_stamp_reader = bool (*)(const std::string& path, file_stamp& out);
void ini_set_stamp_reader_for_tests(ini_stamp_reader reader);
