#pragma once
// Helpers shared by the cloud sources.
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"
#include "net/http_client.h"

// Parses text with its length; on failure logs "JSON error before: %s" when the parser knows where.
cjson_ptr cloud_json_parse(std::string_view text);
// POSTs a JSON body with the basic credentials of two [Cloud] keys, after logging where and what it sends.
int cloud_post_json(http_conn& conn, const std::string& url, const std::string& json, const char* user_key,
                    const char* password_key, http_response& response);
// Logs the status and length of an answer; true when it has a body.
bool cloud_answer_has_body(const http_response& response);
// String member (any case), or none when absent or not a string.
std::optional<std::string> cloud_json_string(const cJSON* object, const char* name);
