#pragma once
// Settings that decide what runs, what is trusted, where files are written or where traffic goes. Only
// whoever can edit ZELKAgent.ini sets them: /config_set refuses them and the cloud's copy of the settings
// never brings them. Add a row to the table in protected_settings.cpp for each new such setting.
#include <cstddef>
#include <string>
#include <string_view>

struct protected_setting {
  const char* section;
  const char* key;
};

// The table, in a fixed order.
const protected_setting* protected_settings_table(size_t& count);

// Whether section/key names a protected setting as the settings file would read it back once written:
// blanks around the names trimmed, letter case ignored, a key ending at its first "=" and a section name at
// its first "]".
bool setting_is_protected(std::string_view section, std::string_view key);

// Keys whose values are credentials (passwords, their hashes, tokens, the hashed web user name), shown
// masked by /config_get and as password fields by the web UI, which gets this list from the agent.
// A pattern starting with "*" matches any key ending in the rest; others match the whole key. Letter
// case is ignored.
const char* const* secret_key_patterns(size_t& count);
bool setting_is_secret(std::string_view key);
