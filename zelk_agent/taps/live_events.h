#pragma once
// What the agent tells live listeners (the UI's event stream, tap streams of client programs).
#include <string>

// Publishes reader connects and disconnects and cloud status changes from now on.
void live_events_install();
// One routed tap, as the JSON object a tap poll gives (one line). to_clients: the reader queues
// its taps for client programs, so tap streams get it too; the UI's stream gets every tap.
void live_publish_tap(const std::string& reader, const std::string& tap_json, bool to_clients);
void live_publish_config_changed();
