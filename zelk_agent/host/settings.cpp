#include "host/settings.h"

#include <cstdio>
#include <filesystem>

#include "host/log.h"
#include "host/text.h"
#include "platform/fs.h"
#include "platform/system.h"

#ifndef ZELK_VERSION_MAJOR
#define ZELK_VERSION_MAJOR 0
#define ZELK_VERSION_MINOR 0
#define ZELK_VERSION_PATCH 0
#define ZELK_VERSION_TWEAK 0
#endif

namespace {
constexpr size_t path_max_chars = 259;

std::string read_value(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& def, size_t buffer_size) {
  size_t keep = buffer_size ? buffer_size - 1 : 0;
  auto v = ini_read(path, section, key);
  return cut(v ? *v : def, keep);
}

// The read scope in which the folders were last made: reads inside one scope make them once.
thread_local uint64_t folders_made_in_scope = 0;

void ensure_state_folders() {
  uint64_t scope = ini_read_scope::current();
  if (scope && scope == folders_made_in_scope) return;
  folders_made_in_scope = scope;
  // An existing state folder means both are there: one look instead of two failing creations.
  if (is_directory(state_folder_path())) return;
  // Creation errors (the folder exists already, say) are of no interest here.
  make_directory(data_folder_path());
  make_directory(state_folder_path());
}
}  // namespace

size_t remove_leftover_temp_files() {
  namespace fs = std::filesystem;
  const std::string root = data_folder_path();
  if (!is_directory(root)) return 0;
  size_t removed = remove_stale_temp_files(root);
  std::error_code ec;
  // The settings, the state files, the outbox records and the update package: a few folders deep at most.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 3) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) removed += remove_stale_temp_files(it->path().string());
    else if (it->is_symlink(type_ec)) it.disable_recursion_pending();
  }
  if (removed) agent_log("Removed %u temporary files left by interrupted writes", unsigned(removed));
  return removed;
}

bool state_name_usable(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool reader_serial_usable(const std::string& serial) {
  if (!state_name_usable(serial)) return false;
  // Windows ignores trailing dots and blanks in a file name, and letter case.
  std::string name = serial;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return !equals_nocase(name, "agent-state");
}

std::string data_folder_path() {
  return cut(common_app_data_folder() + "/ZELKAgent", path_max_chars);
}

std::string settings_file_path() { return cut(data_folder_path() + "/ZELKAgent.ini", path_max_chars); }
std::string state_folder_path() { return cut(data_folder_path() + "/state", path_max_chars); }
std::string state_file_path(const std::string& name) {
  return cut(state_folder_path() + "/" + name + ".ini", path_max_chars);
}

std::string settings_read_string(const std::string& section, const std::string& key, const std::string& def,
                                 size_t buffer_size) {
  return read_value(settings_file_path(), section, key, def, buffer_size);
}

uint32_t settings_read_uint(const std::string& section, const std::string& key, uint32_t def) {
  return parse_uint_text(settings_read_string(section, key, std::to_string(def), 64));
}

bool settings_key_at(size_t index, const std::string& section, const std::string& default_key, std::string& out,
                     size_t buffer_size) {
  auto keys = ini_keys(settings_file_path(), section);
  if (keys.empty()) keys.push_back(default_key);
  if (index >= keys.size()) return false;
  out = cut(keys[index], buffer_size ? buffer_size - 1 : 0);
  return true;
}

bool settings_write_string(const std::string& section, const std::string& key, const std::string& value) {
  return ini_write(settings_file_path(), section, key, value);
}

bool settings_write_uint(const std::string& section, const std::string& key, uint32_t value) {
  return settings_write_string(section, key, std::to_string(value));
}

bool settings_write_many(const std::vector<ini_change>& changes) {
  return ini_write_many(settings_file_path(), changes);
}

bool settings_delete_key(const std::string& section, const std::string& key) {
  return ini_write(settings_file_path(), section, key, std::nullopt);
}

bool settings_delete_section(const std::string& section) {
  return ini_delete_section(settings_file_path(), section);
}

std::vector<std::string> settings_sections() { return ini_sections(settings_file_path()); }

ini_entries settings_section_entries(const std::string& section) {
  return ini_section_entries(settings_file_path(), section);
}

std::string state_read_string(const std::string& name, const std::string& section, const std::string& key,
                              const std::string& def, size_t buffer_size) {
  size_t keep = buffer_size ? buffer_size - 1 : 0;
  if (!state_name_usable(name)) {
    ensure_state_folders();
    return cut(def, keep);
  }
  bool found = false;
  auto v = ini_read(state_file_path(name), section, key, &found);
  // A state file that was read stands in its folders already; otherwise they are made, as for a write.
  if (!found) ensure_state_folders();
  return cut(v ? *v : def, keep);
}

uint32_t state_read_uint(const std::string& name, const std::string& section, const std::string& key, uint32_t def) {
  return parse_uint_text(state_read_string(name, section, key, std::to_string(def), 64));
}

bool state_write_string(const std::string& name, const std::string& section, const std::string& key,
                        const std::string& value) {
  ensure_state_folders();
  if (!state_name_usable(name)) return false;
  return ini_write(state_file_path(name), section, key, value);
}

bool state_write_uint(const std::string& name, const std::string& section, const std::string& key, uint32_t value) {
  return state_write_string(name, section, key, std::to_string(value));
}

bool os_product_name(std::string& out) { return os_name_read(out); }

bool agent_product_version(uint64_t& out) {
  if (program_version_resource(out)) return true;
  out = (uint64_t(ZELK_VERSION_MAJOR & 0xFFFF) << 48) | (uint64_t(ZELK_VERSION_MINOR & 0xFFFF) << 32) |
        (uint64_t(ZELK_VERSION_PATCH & 0xFFFF) << 16) | uint64_t(ZELK_VERSION_TWEAK & 0xFFFF);
  return true;
}

std::string agent_version_text() {
  uint64_t v = 0;
  agent_product_version(v);
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(v >> 48) & 0xFFFF, unsigned(v >> 32) & 0xFFFF,
                unsigned(v >> 16) & 0xFFFF, unsigned(v) & 0xFFFF);
  return text;
}

std::string reader_cloud_value(const std::string& serial, const std::string& state_section,
                               const std::string& state_key, const std::string& cloud_key, const std::string& def) {
  if (!serial.empty()) {
    std::string v = state_read_string(serial, state_section, state_key, "");
    if (!v.empty()) return v;
  }
  std::string v = settings_read_string("Cloud", cloud_key, "");
  return v.empty() ? def : v;
}
