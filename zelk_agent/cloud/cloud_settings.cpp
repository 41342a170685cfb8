/*
 * Reads one [Cloud] setting, passing on max_chars + 1 as size: 1023 becomes 1024.
 */
#include <cstring>

#include "cloud/cloud.h"
#include "host/setting_defaults.h"
#include "host/settings.h"
#include "host/text.h"

std::string cloud_setting(const std::string& key, size_t max_chars) {
  return settings_read_string("Cloud", key, cloud_default(key), max_chars + 1);
}
