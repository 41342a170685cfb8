#pragma once
// Process entry and the agent run loop.
#include <functional>
#include <stop_token>
#include <string>

// What one pass of the run loop starts and stops. The executable fills these in with the
// subsystems above the host; unset hooks are skipped.
struct agent_hooks {
  std::function<void()> start_readers;                         // honours suspended readers
  std::function<void()> stop_readers;                          // joins every reader thread
  std::function<void(const std::string& section)> start_server;  // one per [WebServers] value
  std::function<void()> stop_servers;                          // detach, stop and join every server
  std::function<void()> web_teardown;                          // frees the tap queue
  std::function<void()> update_tick;                           // self-update scheduler
  std::function<void(const std::string& name, const std::string& content)> record_file_digest;
  // `install-update <folder> <trust file>`: the root installer's run; its result is the exit code.
  std::function<int(const std::string& folder, const std::string& trust_file)> install_from_inbox;
};
void agent_set_hooks(const agent_hooks& hooks);

// The whole command line: appmode, start, stop, hashfiles. Returns the process exit code.
int agent_main(int argc, char** argv);

// Ends the current pass of the run loop and starts a new one in the same process.
void agent_request_restart();
bool agent_restart_requested();
// Stops the run loop as a stop control would (console mode and tests).
void agent_request_stop();
// Requested once the agent is asked to stop or restart: the stop of long waits made for the agent as a
// whole (the update check and download). Each pass of the run loop has its own; in the console the stop
// key requests it too.
std::stop_token agent_stop_token();
