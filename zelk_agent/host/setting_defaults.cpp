#include "host/setting_defaults.h"

#include "host/text.h"

namespace {
// Every built-in [Cloud] value lives here. The passwords apply whenever their key is absent.
struct cloud_default_row {
  const char* key;
  const char* value;
};
constexpr cloud_default_row cloud_defaults[] = {
    {"DiscoveryURL", "https://discovery.zelk.example"},
    {"FileURL", "https://api.zelk.example/v1/config"},
    {"HeartbeatURL", "https://api.zelk.example/v1/heartbeat"},
    {"AuthURL", "https://api.zelk.example/v1/auth"},
    {"TapURL", "https://api.zelk.example/v1/tap"},
    {"TapAuthUser", "zelk"},
    {"TapAuthPwd", "kelp472"},
    {"HeartbeatAuthUser", "zelk"},
    {"HeartbeatAuthPwd", "kelp472"},
    {"FilesAuthUser", "zelk"},
    {"FilesAuthPwd", "kelp472"},
    {"UserAgent", "zelkonecloud"},
    {"ConnTestUrl", "http://www.example.com/"},
};
}  // namespace

const char* cloud_default(std::string_view key) {
  for (const auto& row : cloud_defaults)
    if (equals_nocase(row.key, key)) return row.value;
  return "";
}

