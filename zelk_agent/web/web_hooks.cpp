#include "web/web_hooks.h"

#include "host/agent.h"
#include "reader/reader.h"
#include "taps/live_events.h"
#include "web/http_server.h"
#include "web/tap_queue.h"
#include "web/tap_routing.h"

void web_install_hooks(agent_hooks& hooks) {
  hooks.start_server = [](const std::string& section) { server_start(section); };
  hooks.stop_servers = server_stop_all;
  hooks.web_teardown = web_state_teardown;
  reader_set_tap_destinations(web_tap_destinations);
  live_events_install();
}
