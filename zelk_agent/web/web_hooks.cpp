/*
 * Points the agent's callbacks at the server list and the web state; nothing starts here.
 */
#include "web/web_hooks.h"

#include "host/agent.h"
#include "web/http_server.h"
#include "web/web_state.h"

void web_install_hooks(agent_hooks& hooks) {
  hooks.start_server = [](const std::string& section) { server_start(section); };
  hooks.stop_servers = server_stop_all;
  hooks.web_teardown = web_state_teardown;
}
