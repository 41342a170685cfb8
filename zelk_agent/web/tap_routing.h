#pragma once
// Where a routed tap goes: the poll queue, the custom URL, the cloud, then error feedback.
#include <string>

struct reader_instance;

// Registered with reader_set_tap_destinations; runs on the reader task.
void web_tap_destinations(reader_instance& inst, const std::string& payload, const char* type, const char* uid);
