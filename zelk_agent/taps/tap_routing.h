#pragma once
// Where a routed tap goes: live listeners, the poll queue, and the outbox of the custom URL and cloud
// deliveries.
#include <string>

struct reader_instance;

// Registered with reader_set_tap_destinations; runs on the reader task.
void tap_destinations(reader_instance& inst, const std::string& payload, const char* type, const char* uid);

// Joins taps to the reader link: routed taps go to tap_destinations, each instance runs an outbox
// thread, and reader and log changes reach live listeners.
void taps_install();
