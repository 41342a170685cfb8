/*
 * Connects the agent to systemd, from inside the running service and from outside as its
 * installer. Inside, it reports state and watchdog pings through sd_notify and turns SIGTERM and
 * SIGINT into calls of a stop function on a thread of its own, fed by a pipe. Outside, it writes
 * the unit files and runs systemctl to enable, start, stop and remove them. The service counts as
 * installed when its unit file exists, and creating it is refused in that case.
 */
#include "platform/service.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/posix/service_units.h"
#include "platform/process.h"

namespace {
constexpr uint32_t systemctl_timeout_ms = 30000;
const std::string unit_name = std::string(service_name) + ".service";
const std::string update_path_unit = std::string(service_name) + "-update.path";

std::string unit_folder() {
  std::string dir = env_get("ZELK_SYSTEMD_UNIT_DIR");  // tests use a folder of their own
  return dir.empty() ? "/etc/systemd/system" : dir;
}
std::string unit_path() { return unit_folder() + "/" + unit_name; }

int systemctl(const std::vector<std::string>& words, std::string* output = nullptr) {
  std::vector<std::string> args{"systemctl"};
  args.insert(args.end(), words.begin(), words.end());
  return process_run(args, output, systemctl_timeout_ms);
}

// Signal hand-off: the handler only writes a byte; a thread calls the stop function.
int signal_pipe[2] = {-1, -1};
// Joinable means that the pipe is open and the thread was started; signal_mutex guards this test
// together with set-up and teardown.
std::thread signal_thread;
std::mutex signal_mutex;

void on_signal(int) {
  // The handler may interrupt code between a failed call and its look at errno, so the value is
  // put back.
  int saved = errno;
  char c = 's';
  ssize_t ignored = ::write(signal_pipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}
}  // namespace

bool service_started_by_manager() { return env_has("NOTIFY_SOCKET"); }

bool service_report(service_state state) {
  switch (state) {
    case service_state::running:
      // sd_notify gives 0 when NOTIFY_SOCKET is not set and a negative value on failure, so true
      // means the message was sent.
      return sd_notify(0, "READY=1\nSTATUS=Running") > 0;
    case service_state::stop_pending:
      return sd_notify(0, "STOPPING=1") > 0;
    case service_state::stopped:
      return sd_notify(0, "STATUS=Stopped") > 0;
  }
  return false;
}

uint64_t service_watchdog_interval_ms() {
  uint64_t usec = 0;
  // Microseconds to milliseconds: 30000000 becomes 30000, and 500 becomes 1 rather than 0, which
  // stands for "no watchdog".
  return sd_watchdog_enabled(0, &usec) > 0 ? std::max<uint64_t>(usec / 1000, 1) : 0;
}

bool service_watchdog_ping() { return sd_notify(0, "WATCHDOG=1") > 0; }

void service_install_stop_signals(std::function<void()> on_stop) {
  std::lock_guard<std::mutex> lock(signal_mutex);
  // Already installed: the first stop function stays in force.
  if (signal_thread.joinable()) return;
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  signal_thread = std::thread([fn = std::move(on_stop)] {
    char c;
    for (;;) {
      ssize_t n = ::read(signal_pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      // Runs once per byte read, so a second signal calls the stop function again.
      if (fn) fn();
    }
  });
  // The handlers go in last, when the pipe they write to and its reader exist.
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Must not be called from the stop function, since it joins the thread that runs it.
void service_remove_stop_signals() {
  std::lock_guard<std::mutex> lock(signal_mutex);
  if (!signal_thread.joinable()) return;
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  // Queued behind signal bytes already in the pipe, so those still reach the stop function before
  // the thread ends.
  char c = 'q';
  ssize_t ignored = ::write(signal_pipe[1], &c, 1);
  (void)ignored;
  signal_thread.join();
  ::close(signal_pipe[0]);
  ::close(signal_pipe[1]);
  signal_pipe[0] = signal_pipe[1] = -1;
}

bool scm_reachable() { return systemctl({"show", "--property=Version"}) == 0; }

bool scm_service_exists() { return file_exists(unit_path()); }

// The program path as one quoted word of a unit's command line: systemd splits at blanks outside quotes,
// reads C escapes inside them, and expands "%" specifiers and "$" variables.
static bool unit_command_word(const std::string& path, std::string& out) {
  // Example: /opt/my app/50%$x becomes "/opt/my app/50%%$$x", quotes included; the blank needs no
  // escape inside them.
  out = "\"";
  for (char c : path) {
    // A control character refuses the path, as a line break would end the unit's line. The cast
    // keeps UTF-8 bytes, which may be negative as char, from counting as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '\\' || c == '"') out += '\\';
    else if (c == '%') out += '%';
    else if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return true;
}

scm_result scm_create_service(const std::string& exe_path) {
  if (!scm_reachable()) return scm_result::unreachable;
  std::string exec_start;
  if (!unit_command_word(exe_path, exec_start)) return scm_result::failed;
  if (scm_service_exists()) return scm_result::failed;  // as creating an existing service fails
  // The packaged units with this program in place of the packaged one: the same sandbox and the same root
  // unit that installs verified updates.
  for (size_t i = 0; i < service_unit_file_count; ++i) {
    std::string text = service_unit_files[i].text;
    std::string from = std::string("ExecStart=") + packaged_program_path;
    // Only the program path is exchanged, so arguments behind it stay: "ExecStart=" with the
    // packaged path and " run" keeps its " run". The search then resumes further on, to catch
    // several such lines in one unit.
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;) {
      text.replace(pos, from.size(), "ExecStart=" + exec_start);
      pos += exec_start.size();
    }
    if (!file_write_atomic(unit_folder() + "/" + service_unit_files[i].name, text, 0644)) return scm_result::failed;
  }
  systemctl({"daemon-reload"});
  systemctl({"enable", update_path_unit});
  // Only enabling the service itself decides the result; a failure to enable the update path unit
  // is passed over.
  return systemctl({"enable", unit_name}) == 0 ? scm_result::ok : scm_result::failed;
}

scm_result scm_start_service() {
  if (!scm_service_exists()) return scm_result::failed;
  // Like the service manager's start: the caller does not wait for the service to run.
  systemctl({"start", "--no-block", update_path_unit});
  return systemctl({"start", "--no-block", unit_name}) == 0 ? scm_result::ok : scm_result::failed;
}

bool scm_stop_service() {
  std::string state;
  systemctl({"is-active", unit_name}, &state);
  // Matches the start of the output, so a trailing line break does no harm and "inactive" or
  // "deactivating" is not taken for "active".
  if (state.rfind("active", 0) != 0 && state.rfind("activating", 0) != 0 && state.rfind("reloading", 0) != 0)
    return false;  // not running: the stop is refused
  return systemctl({"stop", "--no-block", unit_name}) == 0;
}

bool scm_service_stop_pending() {
  std::string state;
  systemctl({"is-active", unit_name}, &state);
  return state.rfind("deactivating", 0) == 0;
}

scm_result scm_delete_service() {
  systemctl({"disable", "--now", update_path_unit});
  systemctl({"disable", unit_name});
  // Disabled first, while systemctl can still read the unit file. The result rests on removing
  // this file alone, and a running service is not stopped here.
  bool removed = ::unlink(unit_path().c_str()) == 0;
  for (size_t i = 0; i < service_unit_file_count; ++i)
    if (unit_name != service_unit_files[i].name) ::unlink((unit_folder() + "/" + service_unit_files[i].name).c_str());
  systemctl({"daemon-reload"});
  return removed ? scm_result::ok : scm_result::failed;
}

bool service_run_dispatcher(void (*service_main)()) {
  // False tells the caller that systemd did not start the process; otherwise service_main runs on
  // this thread and the call returns after it.
  if (!service_started_by_manager()) return false;
  service_main();
  return true;
}
