#pragma once
// INI files with the private-profile rules: case-insensitive sections and keys, file order kept,
// surrounding blanks trimmed, missing file or key gives the default, writes create the file but not
// its folder. Every write is atomic (temporary file + rename) and serialised, also across processes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

using ini_entries = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> ini_read(const std::string& path, const std::string& section, const std::string& key);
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
