#include "host/agent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/clock.h"
#include "host/event.h"
#include "host/hook.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "host/watchdog.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/socket.h"

namespace {
hook<agent_hooks> installed_hooks;
std::atomic<bool> restart_requested{false};
std::atomic<bool> stop_requested{false};
// Wakes the run loop's wait: the stop event under the service manager, and the console turn.
event wake_event;
// The stop of the current pass: requested by a stop or a restart, renewed when a pass starts without a stop.
std::mutex pass_stop_lock;
std::stop_source pass_stop;

void pass_stop_request() {
  std::lock_guard guard(pass_stop_lock);
  pass_stop.request_stop();
}

void pass_stop_renew() {
  std::lock_guard guard(pass_stop_lock);
  pass_stop = std::stop_source();
  // A stop or restart asked while the pass was starting is not lost with the old source.
  if (stop_requested || restart_requested) pass_stop.request_stop();
}
bool service_mode = false;

void say(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

void command_start() {
  say("Starting service");
  std::string exe = executable_path();
  if (exe.empty()) {
    say("Failed to get EXE path");
    return;
  }
  if (!scm_reachable()) {
    say("Failed to open SCM");
    return;
  }
  say("Creating service");
  scm_create_service(exe);  // an existing service is simply started
  if (scm_service_exists()) {
    say("Starting service");
    scm_start_service();
  }
}

void command_stop() {
  say("Stopping service");
  if (!scm_reachable()) {
    say("Failed to open SCM");
    return;
  }
  if (!scm_service_exists()) return;
  say("Requesting service stop");
  if (scm_stop_service()) {
    sleep_ms(1000);
    // Bounded: a service that never leaves stop-pending does not hold the command for ever.
    for (int polls = 0; polls < 300 && scm_service_stop_pending(); ++polls) sleep_ms(1000);
    say("Sevice stopped");
  }
  scm_delete_service();
}

void hash_file(const std::string& path) {
  agent_log("Setting hash for \"%s\"", path.c_str());
  std::string content;
  if (!file_read_all(path, content) || content.empty()) {
    agent_log("Failed to hash file \"%s\"", path.c_str());
    return;
  }
  size_t slash = path.find_last_of("\\/");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  agent_hooks hooks = installed_hooks.get();
  if (hooks.record_file_digest) hooks.record_file_digest(base, content);
}

void write_default_settings() {
  // The folder holds the credential hashes and the state: the service's own (a stricter mode stays).
  restrict_directory(data_folder_path(), 0700);
  std::string path = settings_file_path();
  if (file_exists(path) && !is_directory(path)) return;
  // Fails quietly while the data folder does not exist: the defaults equal the built-in ones.
  ini_write_many(path, {{"WebServers", "DefaultWebServer", std::string("WebServer")},
                        {"WebServer", "Port", std::string("9190")},
                        {"WebServer", "ConfigServer", std::string("1")}});
}

bool wait_turn(bool console) {
  if (console) {
    if (stop_requested) return true;
    wake_event.wait_ms(500);
    return stop_requested.load();
  }
  // One turn is 60 s; the wait is cut into slices so the watchdog sees the loop is alive.
  uint32_t slice = uint32_t(std::clamp<uint64_t>(watchdog_stall_limit_ms() / 4, 10, 5000));
  for (uint32_t waited = 0; waited < 60000; waited += slice) {
    if (wake_event.wait_ms(slice)) break;
    watchdog_beat();
  }
  return stop_requested.load();
}

// The console's stop key, read beside the run loop for the whole console run, so that a 'q' also ends a
// long wait on the network (an update download) through the pass's stop.
class console_key_watcher {
public:
  console_key_watcher()
      : thread_([this] {
          // Sleeps on the input itself: a key or the end of the watch wakes it, not a timer.
          do {
            for (int k; (k = console_read_key()) != -1;)
              if (k == 'q') agent_request_stop();
            console_wait_input(5000);
          } while (!done_.is_set());
        }) {}
  ~console_key_watcher() {
    done_.set();
    console_interrupt_wait();
    thread_.join();
  }
  console_key_watcher(const console_key_watcher&) = delete;
  console_key_watcher& operator=(const console_key_watcher&) = delete;

private:
  event done_;
  std::thread thread_;
};

void run_loop(bool console) {
  watchdog_slot watched("the run loop");
  const agent_hooks hooks = installed_hooks.get();
  for (;;) {
    watchdog_beat();
    agent_log("------------------------------------------------");
    agent_log("Starting agent");
    restart_requested = false;
    if (!stop_requested) {
      wake_event.reset();
      pass_stop_renew();
    }
    uint64_t version = 0;
    if (agent_product_version(version))
      agent_log("Version: %u.%u.%u.%u", unsigned(version >> 48) & 0xFFFF, unsigned(version >> 32) & 0xFFFF,
                unsigned(version >> 16) & 0xFFFF, unsigned(version) & 0xFFFF);
    std::string os;
    if (os_product_name(os)) agent_log("OS: %s", os.c_str());

    if (hooks.start_readers) hooks.start_readers();
    std::string key;
    for (size_t i = 0; settings_key_at(i, "WebServers", "WebServer", key); ++i) {
      std::string section = settings_read_string("WebServers", key, "WebServer", 64);
      if (hooks.start_server) hooks.start_server(section);
    }

    bool stop = false;
    while (!restart_requested && !stop) {
      watchdog_beat();
      if (hooks.update_tick) hooks.update_tick();
      if (restart_requested) break;
      stop = wait_turn(console);
    }

    watchdog_beat();
    if (hooks.stop_readers) hooks.stop_readers();
    watchdog_beat();
    agent_log("Stopping all servers");
    if (hooks.stop_servers) hooks.stop_servers();
    if (hooks.web_teardown) hooks.web_teardown();
    agent_log("All servers stopped");
    if (!restart_requested || stop_requested) return;
  }
}

void service_main() {
  agent_log("Service main entry");
  service_mode = true;
  service_install_stop_signals([] {
    service_report(service_state::stop_pending);
    agent_log("Service stop requested");
    stop_requested = true;
    pass_stop_request();
    wake_event.set();
  });
  if (!service_report(service_state::running)) {
    agent_log("Failed to set service status");
    service_remove_stop_signals();
    return;
  }
  watchdog_start();
  run_loop(false);
  watchdog_stop();
  service_report(service_state::stopped);
  service_remove_stop_signals();
  agent_log("Service main exit");
}

void console_main() {
  service_mode = false;
  console_begin();
  // Ctrl-C or a kill ends the console agent the same way as 'q', with a clean tear-down.
  service_install_stop_signals([] { agent_request_stop(); });
  {
    console_key_watcher keys;
    run_loop(true);
  }
  service_remove_stop_signals();
  console_end();
}
}  // namespace

void agent_set_hooks(const agent_hooks& h) { installed_hooks.set(h); }

void agent_request_restart() {
  restart_requested = true;
  pass_stop_request();
  wake_event.set();
}

bool agent_restart_requested() { return restart_requested; }

std::stop_token agent_stop_token() {
  std::lock_guard guard(pass_stop_lock);
  return pass_stop.get_token();
}

void agent_request_stop() {
  stop_requested = true;
  pass_stop_request();
  wake_event.set();
}

int agent_main(int argc, char** argv) {
  bool appmode = false, command = false;
  stop_requested = false;
  restart_requested = false;
  pass_stop_renew();
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i] ? argv[i] : "";
    if (equals_nocase(word, "appmode")) {
      appmode = true;
    } else if (equals_nocase(word, "start")) {
      command = true;
      command_start();
    } else if (equals_nocase(word, "stop")) {
      command = true;
      command_stop();
    } else if (equals_nocase(word, "install-update")) {
      // Only this word on the line: the root unit's run does nothing else.
      auto install = installed_hooks.get().install_from_inbox;
      if (argc != 4 || !argv[2] || !argv[3] || !install) {
        say("Usage: install-update <package folder> <trust file>");
        return 2;
      }
      return install(argv[2], argv[3]);
    } else if (equals_nocase(word, "hashfiles")) {
      command = true;
      for (++i; i < argc; ++i) hash_file(argv[i]);
    }
  }
  if (command) return 0;

  // From here on the agent's threads log through the writer; its stop writes out what is queued.
  struct log_writer {
    bool started = agent_log_start();
    ~log_writer() {
      if (started) agent_log_stop();
    }
  } writer;
  if (!socket_startup()) {
    agent_log("WSAStartup failed with error");
    return 1;
  }
  // Before anything writes: a crash of an earlier run may have left temporary files of its writes.
  remove_leftover_temp_files();
  write_default_settings();
  if (appmode) {
    console_main();
  } else {
    // Started from a shell without appmode the dispatcher fails: nothing to serve, exit code 0.
    service_run_dispatcher(service_main);
  }
  socket_cleanup();
  return 0;
}
