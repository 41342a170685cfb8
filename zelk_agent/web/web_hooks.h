#pragma once
// Joins the web servers to the agent's run loop.
struct agent_hooks;

// Fills start_server (server_start), stop_servers (server_stop_all) and web_teardown
// (web_state_teardown).
void web_install_hooks(agent_hooks& hooks);
