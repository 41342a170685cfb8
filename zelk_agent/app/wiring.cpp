#include "app/wiring.h"

#include "cloud/cloud_task.h"
#include "host/agent.h"
#include "reader/osdp_binding.h"
#include "reader/reader.h"
#include "taps/tap_routing.h"
#include "update/update.h"
#include "web/web_hooks.h"

void agent_wire_subsystems() {
  taps_install();
  reader_set_cloud_task(cloud_task);
  reader_osdp_install();

  agent_hooks hooks;
  hooks.start_readers = [] { reader_start_all(false); };
  hooks.stop_readers = [] { reader_stop_all(false); };
  web_install_hooks(hooks);
  hooks.update_tick = update_scheduler_tick;
  hooks.record_file_digest = record_file_digest;
  agent_set_hooks(hooks);
}
