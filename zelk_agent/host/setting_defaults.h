#pragma once
// Built-in values of [Cloud] settings, in one table: used whenever the key is absent.
#include <string_view>

// The built-in value of a [Cloud] key, or "" when it has none.
const char* cloud_default(std::string_view key);
