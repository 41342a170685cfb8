#include "app/wiring.h"

#include "host/agent.h"
#include "update/update.h"

void agent_wire_subsystems() {
  agent_hooks hooks;
  hooks.update_tick = update_scheduler_tick;
  hooks.record_file_digest = record_file_digest;
  agent_set_hooks(hooks);
}
