#include "update/update.h"

// Placeholder until the install step lands: nothing is saved or started.
bool install_update(std::string_view) { return false; }
bool download_to_buffer(std::string_view, text_buffer&) { return false; }
