#pragma once
// Settings that decide what runs, what is trusted, where traffic and credentials go, what the log keeps or
// which device opens. Only whoever can edit ZELKAgent.ini sets them: /config_set refuses them and the
// cloud's copy of the settings never brings them. Add a row to the table in protected_settings.cpp for
// each new such setting.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct protected_setting {
  const char* section;   // "*": the key in every section
  const char* key;
  const char* category;  // why it is protected, as the README and the web UI name it
};

// The table, in a fixed order.
const protected_setting* protected_settings_table(size_t& count);

// Whether section/key names a protected setting as the settings file would read it back once written:
// blanks around the names trimmed, letter case ignored, a key ending at its first "=" and a section name at
// its first "]".
bool setting_is_protected(std::string_view section, std::string_view key);

// What the cloud's settings text may not set either: the protected settings, and the web servers' host
// names and response headers (rebinding and framing defences stay local).
bool setting_refused_from_cloud(std::string_view section, std::string_view key);

// A reader's Port set from outside the settings file (REST, cloud) must name a real serial port: a
// pseudo-terminal or any other path only comes from the file itself (simulators). A Port key counts as a
// reader's unless its section is a web server's and the value a TCP port number. reader_sections are the
// sections [ZELKs] names (the request's own additions included).
bool port_setting_refused(std::string_view section, std::string_view key, std::string_view value,
                          const std::vector<std::string>& reader_sections, const std::string& sysfs_root = "/sys",
                          const std::string& dev_root = "/dev");

// The sections [ZELKs] names as readers ("ZELK" when it names none), and the sysfs tree the port check
// looks in (ZELK_SYSFS_ROOT lets a whole-agent test use a fake one).
std::vector<std::string> reader_sections_in_settings();
std::string serial_sysfs_root();

// Keys whose values are credentials (passwords, their hashes, tokens, the hashed web user name), shown
// masked by /config_get and as password fields by the web UI, which gets this list from the agent.
// A pattern starting with "*" matches any key ending in the rest; others match the whole key. Letter
// case is ignored.
const char* const* secret_key_patterns(size_t& count);
bool setting_is_secret(std::string_view key);
