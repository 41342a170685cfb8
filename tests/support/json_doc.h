#pragma once
// A parsed JSON text owned for the scope of a test; null root when the text is no JSON.
#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace testenv {

struct json_doc {
  cJSON* root = nullptr;
  explicit json_doc(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~json_doc() { cJSON_Delete(root); }
  json_doc(const json_doc&) = delete;
  json_doc& operator=(const json_doc&) = delete;
  cJSON* operator[](const char* name) const { return cJSON_GetObjectItemCaseSensitive(root, name); }
  // Member names of `object` (the root when null), in order.
  std::vector<std::string> member_names(const cJSON* object = nullptr) const {
    std::vector<std::string> names;
    const cJSON* from = object ? object : root;
    for (const cJSON* c = from ? from->child : nullptr; c; c = c->next) names.push_back(c->string ? c->string : "");
    return names;
  }
};

}  // namespace testenv
