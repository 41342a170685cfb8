#pragma once
// Joins the web server to the agent's run loop and to tap routing.
struct agent_hooks;

// Fills start_server (server_start), stop_servers (server_stop_all) and web_teardown
// (web_state_teardown), and registers the tap destinations with the reader link.
void web_install_hooks(agent_hooks& hooks);
