#include "platform/update_inbox.h"

#include <cstdlib>

// The root installer exists on Linux only; Windows installs through its own service account.
bool process_is_root() { return false; }

bool inbox_take_single_file(const std::string&, uint64_t, std::string&, std::string&, std::string& reason) {
  reason = "not available on this system";
  return false;
}

bool inbox_clear(const std::string&) { return false; }

bool file_is_trustworthy(const std::string&, std::string& reason) {
  reason = "not available on this system";
  return false;
}

std::string make_private_temp_folder() { return {}; }

bool env_set(const char* name, const std::string& value) { return _putenv_s(name, value.c_str()) == 0; }

bool file_move(const std::string&, const std::string&) { return false; }
