// Everything the cloud sends that the agent parses: heartbeat and tap replies, discovery-style JSON
// that gets masked for the log, and settings texts (config.ini, ZELKAgent.ini).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int code = 0;
  std::string challenge;
  cloud_file_list files;
  exchange_flags flags = 0;
  (void)parse_heartbeat_reply(text, code, challenge, files, flags);
  feedback_actions actions;
  (void)parse_tap_reply(text, actions, flags);
  (void)json_for_log(text);
  for (const char* section : {"status", "Tap", "poll", ""})
    for (const char* key : {"LEDOnline", "Retries", "Interval", ""}) (void)text_ini_get(text, section, key);
  (void)text_ini_find_section(text, "Cloud");
  (void)tap_query_encode(text);
  return 0;
}
