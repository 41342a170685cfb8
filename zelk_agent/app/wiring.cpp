#include "app/wiring.h"

#include "cloud/cloud_task.h"
#include "host/agent.h"
#include "host/watchdog.h"
#include "net/http_client.h"
#include "net/mqtt_client.h"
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
  // The broker connection is the agent's, not a reader's: up before the readers, down after their outboxes.
  hooks.start_readers = [] {
    mqtt_start();
    reader_start_all(false);
  };
  hooks.stop_readers = [] {
    reader_stop_all(false);
    mqtt_stop();
  };
  web_install_hooks(hooks);
  hooks.update_tick = update_scheduler_tick;
  hooks.record_file_digest = record_file_digest;
  hooks.install_from_inbox = update_install_from_inbox;
  agent_set_hooks(hooks);
  // A thread inside one connection or receive wait is not hung until that wait has had its time.
  watchdog_set_longest_wait([] { return uint64_t(http_connect_timeout_ms()) + http_recv_timeout_ms(); });
}
