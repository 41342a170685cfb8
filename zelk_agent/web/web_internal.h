#pragma once
// Shared between the web server's source files only.
#include <memory>
#include <mutex>
#include <string>

#include "host/json.h"

// Guards the server list.
std::mutex& web_lock();

// Formatted (tab-indented) text of a JSON tree; false when printing fails.
inline bool cjson_print(const cJSON* item, std::string& out) {
  auto text = cjson_text(item);
  if (!text) return false;
  out = std::move(*text);
  return true;
}
