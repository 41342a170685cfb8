#pragma once
// The settings file ZELKAgent.ini and the state files, read afresh at every call (inside an ini_read_scope,
// once per scope).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/ini.h"

constexpr size_t settings_default_buffer = 4096;

std::string data_folder_path();          // $ProgramData/ZELKAgent (or /var/lib/ZELKAgent); not created
std::string settings_file_path();        // data folder + /ZELKAgent.ini
std::string state_folder_path();         // data folder + /state
std::string state_file_path(const std::string& name);  // state folder + /<name>.ini

// Value cut to buffer_size - 1 characters, or the default.
std::string settings_read_string(const std::string& section, const std::string& key, const std::string& def,
                                 size_t buffer_size = settings_default_buffer);
uint32_t settings_read_uint(const std::string& section, const std::string& key, uint32_t def);
// True and the index-th key of the section; a missing or empty section holds exactly default_key.
bool settings_key_at(size_t index, const std::string& section, const std::string& default_key, std::string& out,
                     size_t buffer_size = 64);
bool settings_write_string(const std::string& section, const std::string& key, const std::string& value);
bool settings_write_uint(const std::string& section, const std::string& key, uint32_t value);
// Several keys written (or deleted: no value) in one atomic write of the file: all of them or none.
bool settings_write_many(const std::vector<ini_change>& changes);
bool settings_delete_key(const std::string& section, const std::string& key);
bool settings_delete_section(const std::string& section);
std::vector<std::string> settings_sections();
ini_entries settings_section_entries(const std::string& section);

// Removes the temporary files of interrupted writes (a crash between writing and renaming) in the data
// folder and below it, leaving those of writes still under way; logs how many went. Run at start.
size_t remove_leftover_temp_files();

// A state file name (a serial number, a file name) that stays inside the state folder: not empty,
// not "." or "..", no slash, backslash or control character. Reads and writes refuse other names.
bool state_name_usable(const std::string& name);
// A reader's serial names its state file: usable as a state name, and not the agent's own "agent-state".
bool reader_serial_usable(const std::string& serial);

// Every state file read and write leaves the data and state folders in place (made when missing).
std::string state_read_string(const std::string& name, const std::string& section, const std::string& key,
                              const std::string& def, size_t buffer_size = settings_default_buffer);
uint32_t state_read_uint(const std::string& name, const std::string& section, const std::string& key, uint32_t def);
bool state_write_string(const std::string& name, const std::string& section, const std::string& key,
                        const std::string& value);
bool state_write_uint(const std::string& name, const std::string& section, const std::string& key, uint32_t value);

// "NAME VERSION" from os-release; false when it cannot be read.
bool os_product_name(std::string& out);
// Four 16-bit parts, most significant first.
bool agent_product_version(uint64_t& out);
std::string agent_version_text();  // "%u.%u.%u.%u"

// Per-reader value pushed by the cloud wins when non-empty, then [Cloud] key, then the built-in default.
std::string reader_cloud_value(const std::string& serial, const std::string& state_section,
                               const std::string& state_key, const std::string& cloud_key, const std::string& def);
