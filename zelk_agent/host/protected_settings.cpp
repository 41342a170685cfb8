#include "host/protected_settings.h"

#include "host/text.h"

namespace {
constexpr protected_setting table[] = {
    {"Update", "InstallCommand"},  // the command that installs an update
    {"Update", "TrustedCAFile"},   // who may sign an update
    {"Update", "TrustedSigner"},   // which publishers may sign an update
    {"Cloud", "CertBundleFile"},   // which servers the cloud connections trust
    {"Log", "FileName"},           // a file the agent appends to
    {"Net", "Proxy"},              // where outgoing traffic goes
    {"Net", "NoProxy"},
    {"Net", "ExtraCAFile"},        // more certificates to trust
};

constexpr const char* secret_patterns[] = {"*Pwd", "*Password", "*Secret", "*Token", "AuthUser"};

std::string read_back(std::string_view name, char end) {
  size_t stop = name.find(end);
  return trim_blanks(name.substr(0, stop));
}
}  // namespace

const protected_setting* protected_settings_table(size_t& count) {
  count = sizeof table / sizeof table[0];
  return table;
}

bool setting_is_protected(std::string_view section, std::string_view key) {
  std::string s = read_back(section, ']');
  // "[Update]" written as a section name reads back as Update.
  if (!s.empty() && s.front() == '[') s = trim_blanks(std::string_view(s).substr(1));
  std::string k = read_back(key, '=');
  for (const auto& row : table)
    if (equals_nocase(s, row.section) && equals_nocase(k, row.key)) return true;
  return false;
}

const char* const* secret_key_patterns(size_t& count) {
  count = sizeof secret_patterns / sizeof secret_patterns[0];
  return secret_patterns;
}

bool setting_is_secret(std::string_view key) {
  std::string k = trim_blanks(key);
  for (std::string_view pattern : secret_patterns) {
    if (pattern.front() == '*') {
      pattern.remove_prefix(1);
      if (k.size() >= pattern.size() && equals_nocase(std::string_view(k).substr(k.size() - pattern.size()), pattern))
        return true;
    } else if (equals_nocase(k, pattern)) {
      return true;
    }
  }
  return false;
}
