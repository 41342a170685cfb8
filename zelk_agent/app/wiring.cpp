#include "app/wiring.h"

#include "cloud/cloud_task.h"
#include "host/agent.h"
#include "reader/osdp_binding.h"
#include "reader/reader.h"
#include "taps/live_events.h"
#include "update/update.h"
#include "web/http_server.h"
#include "web/tap_queue.h"
#include "web/tap_routing.h"

void agent_wire_subsystems() {
  reader_set_tap_destinations(web_tap_destinations);
  live_events_install();
  reader_set_cloud_task(cloud_task);
  reader_osdp_install();

  agent_hooks hooks;
  hooks.start_readers = [] { reader_start_all(false); };
  hooks.stop_readers = [] { reader_stop_all(false); };
  hooks.start_server = [](const std::string& section) { server_start(section); };
  hooks.stop_servers = server_stop_all;
  hooks.web_teardown = web_state_teardown;
  hooks.update_tick = update_scheduler_tick;
  hooks.record_file_digest = record_file_digest;
  agent_set_hooks(hooks);
}
