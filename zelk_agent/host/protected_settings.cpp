#include "host/protected_settings.h"

#include "host/settings.h"
#include "host/text.h"
#include "platform/fs.h"
#include "platform/ports.h"

namespace {
constexpr const char* runs = "what runs";
constexpr const char* traffic = "where traffic and cloud credentials go";
constexpr const char* trusted = "what is trusted";
constexpr const char* record = "what the record keeps";

constexpr protected_setting table[] = {
    {"Update", "InstallCommand", runs},  // the command that installs an update
    {"Update", "AgentVersionURL", runs},  // where the version and the package come from
    {"Update", "AgentInstallerURL", runs},
    {"Update", "TrustedSigner", runs},    // whose packages are installed
    {"Cloud", "DiscoveryURL", traffic},   // the cloud endpoints receive the readers' credentials
    {"Cloud", "FileURL", traffic},
    {"Cloud", "HeartbeatURL", traffic},
    {"Cloud", "AuthURL", traffic},
    {"Cloud", "TapURL", traffic},
    {"Cloud", "ConnTestUrl", traffic},
    {"Net", "Proxy", traffic},            // every outgoing request passes there
    {"Net", "NoProxy", traffic},
    {"Update", "TrustedCAFile", trusted},  // who may sign an update
    {"Cloud", "CertBundleFile", trusted},  // which servers the cloud connections trust
    {"Net", "ExtraCAFile", trusted},
    {"*", "VerifyServerCert", trusted},    // any section: the readers' tap URLs included
    {"Log", "FileName", record},           // a file the agent appends to
    {"Log", "MaxSize", record},            // a small size and no kept files would erase the history
    {"Log", "Keep", record},
    {"*", "OsdpKey", trusted},             // in any reader's section: the key of its encrypted OSDP link
    {"Mqtt", "Broker", traffic},           // where taps are published
    {"Mqtt", "User", traffic},             // the broker credentials
    {"Mqtt", "Password", traffic},
};

constexpr const char* secret_patterns[] = {"*Pwd", "*Password", "*Secret", "*Token", "AuthUser", "OsdpKey"};

std::string read_back(std::string_view name, char end) {
  size_t stop = name.find(end);
  return trim_blanks(name.substr(0, stop));
}

std::string section_read_back(std::string_view section) {
  std::string s = read_back(section, ']');
  // "[Update]" written as a section name reads back as Update.
  if (!s.empty() && s.front() == '[') s = trim_blanks(std::string_view(s).substr(1));
  return s;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

const protected_setting* protected_settings_table(size_t& count) {
  count = sizeof table / sizeof table[0];
  return table;
}

bool setting_is_protected(std::string_view section, std::string_view key) {
  std::string s = section_read_back(section);
  std::string k = read_back(key, '=');
  for (const auto& row : table)
    if ((row.section[0] == '*' || equals_nocase(s, row.section)) && equals_nocase(k, row.key)) return true;
  return false;
}

bool setting_refused_from_cloud(std::string_view section, std::string_view key) {
  std::string k = read_back(key, '=');
  return setting_is_protected(section, key) || equals_nocase(k, "AllowedHosts") || equals_nocase(k, "ResponseHeaders");
}

bool port_setting_refused(std::string_view section, std::string_view key, std::string_view value,
                          const std::vector<std::string>& reader_sections, const std::string& sysfs_root,
                          const std::string& dev_root) {
  if (!equals_nocase(read_back(key, '='), "Port")) return false;
  std::string s = section_read_back(section);
  bool is_reader = false;
  for (const auto& name : reader_sections)
    if (equals_nocase(trim_blanks(name), s)) is_reader = true;
  std::string v = trim_blanks(value);
  // A web server's listening port; deleting a Port (empty) opens nothing.
  if (v.empty() || (!is_reader && all_digits(v))) return false;
  return !serial_port_name_usable(v, sysfs_root, dev_root);
}

std::vector<std::string> reader_sections_in_settings() {
  std::vector<std::string> names;
  std::string key;
  for (size_t i = 0; settings_key_at(i, "ZELKs", "ZELK", key, 64); ++i)
    names.push_back(settings_read_string("ZELKs", key, "ZELK", 64));
  return names;
}

std::string serial_sysfs_root() {
  std::string root = env_get("ZELK_SYSFS_ROOT");
  return root.empty() ? "/sys" : root;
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
