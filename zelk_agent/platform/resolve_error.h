#pragma once
#include <string>

// The system's message for a failed name resolution of host and service, or empty when it resolves.
std::string resolve_error_text(const std::string& host, const std::string& service);
