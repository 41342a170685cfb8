#pragma once
// Helpers shared by the cloud sources.
#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct cjson_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Parses text with its length; on failure logs "JSON error before: %s" when the parser knows where.
cjson_ptr cloud_json_parse(std::string_view text);
// Formatted print; none when memory runs out.
std::optional<std::string> cloud_json_print(const cJSON* item);
// String member (any case), or none when absent or not a string.
std::optional<std::string> cloud_json_string(const cJSON* object, const char* name);
