#pragma once
// The one owner of cJSON trees and their printing, for every subsystem that reads or writes JSON.
#include <memory>
#include <optional>
#include <string>

#include <cjson/cJSON.h>

struct cjson_deleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Tab-indented text of a JSON tree; none when memory runs out.
std::optional<std::string> cjson_text(const cJSON* item);
// The same on one line (streams and brokers read messages line by line).
std::optional<std::string> cjson_line(const cJSON* item);
