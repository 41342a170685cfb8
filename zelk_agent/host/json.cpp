/*
 * Copies what cJSON prints into a std::string and frees cJSON's buffer; a null print result
 * becomes an empty optional.
 */
#include "host/json.h"

namespace {
std::optional<std::string> owned_text(char* printed) {
  if (!printed) return std::nullopt;
  std::string text(printed);
  cJSON_free(printed);
  return text;
}
}  // namespace

std::optional<std::string> cjson_text(const cJSON* item) { return owned_text(cJSON_Print(item)); }

std::optional<std::string> cjson_line(const cJSON* item) { return owned_text(cJSON_PrintUnformatted(item)); }
