#pragma once
// The web servers' process-wide state: start time, configuration-changed flag, and whether the tap
// queue is served.
#include <cstdint>

// Idempotent; the first call after a teardown records the start time, clears the changed flag and
// opens the tap queue.
bool web_state_init();
// Ends open streams, frees every queued tap, clears the configuration-changed flag and the ready flag.
void web_state_teardown();
bool web_ready();
int64_t web_start_time();
bool web_config_changed();
void web_set_config_changed();
