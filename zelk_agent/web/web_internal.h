#pragma once
// Shared between the web server's source files only.
#include <memory>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>

// Guards the server list.
std::mutex& web_lock();

struct cjson_deleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Formatted (tab-indented) text of a JSON tree; false when printing fails.
inline bool cjson_print(const cJSON* item, std::string& out) {
  char* text = cJSON_Print(item);
  if (!text) return false;
  out = text;
  cJSON_free(text);
  return true;
}
