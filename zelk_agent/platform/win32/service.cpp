/*
 * Runs the process as a Windows service or console program, turns both kinds of stop request into
 * one callback, and manages the service's entry in the service control manager. The dispatcher
 * calls the service's main function on a thread of its own with in_service set; there
 * service_install_stop_signals must come before service_report, because it registers the handler
 * that gives the status handle. One mutex guards the status fields, the other the callback. The
 * scm_ functions stand apart: each opens its own handles and shares no state with the rest.
 */
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace {
void (*run_service_main)() = nullptr;
std::atomic<bool> in_service{false};
SERVICE_STATUS_HANDLE status_handle = nullptr;
std::mutex status_mutex;
DWORD current_state = SERVICE_STOPPED;
DWORD checkpoint_counter = 1;
std::function<void()> stop_function;
std::mutex stop_mutex;

// The caller holds status_mutex. Without a status handle the state is still recorded, but the
// result is false.
bool report_locked(DWORD state, DWORD wait_hint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  // The manager reads a rising checkpoint as progress in a pending state: the first pending report
  // after installation sends 1, the next 2. Settled states send 0.
  status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkpoint_counter++;
  status.dwWaitHint = wait_hint;
  current_state = state;
  return status_handle && SetServiceStatus(status_handle, &status);
}

void call_stop() {
  // The callback is copied and run outside the lock, so it may itself call
  // service_remove_stop_signals without a deadlock.
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    fn = stop_function;
  }
  if (fn) fn();
}

// Runs on the dispatcher thread: it only reports and hands the stop on.
void WINAPI control_handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    call_stop();
    return;
  }
  std::lock_guard<std::mutex> lock(status_mutex);
  report_locked(current_state, 0);
}

BOOL WINAPI console_handler(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    call_stop();
    return TRUE;
  }
  return FALSE;
}

void WINAPI service_main_entry(DWORD, LPSTR*) {
  in_service = true;
  if (run_service_main) run_service_main();
  in_service = false;
}

// Owns one manager or service handle, which may be null. Copying is barred because two owners
// would close it twice.
struct scm_handle {
  SC_HANDLE h = nullptr;
  explicit scm_handle(SC_HANDLE v) : h(v) {}
  ~scm_handle() {
    if (h) CloseServiceHandle(h);
  }
  scm_handle(const scm_handle&) = delete;
  scm_handle& operator=(const scm_handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Full access needs administrator rights: without them this gives null, which callers report as
// unreachable or false.
SC_HANDLE open_manager() { return OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
SC_HANDLE open_service(SC_HANDLE manager) { return OpenServiceA(manager, service_name, SERVICE_ALL_ACCESS); }
}  // namespace

bool service_started_by_manager() { return in_service; }

bool service_run_dispatcher(void (*service_main)()) {
  // Set before the dispatcher starts, because service_main_entry reads it on another thread. The
  // dispatcher call then blocks until the service has stopped.
  run_service_main = service_main;
  char name[] = "ZELKAgent";
  SERVICE_TABLE_ENTRYA table[] = {{name, service_main_entry}, {nullptr, nullptr}};
  // Fails at once when the process was started from a console rather than by the service manager.
  return StartServiceCtrlDispatcherA(table) != 0;
}

bool service_report(service_state state) {
  std::lock_guard<std::mutex> lock(status_mutex);
  switch (state) {
    case service_state::running:
      return report_locked(SERVICE_RUNNING, 3000);
    case service_state::stop_pending:
      return report_locked(SERVICE_STOP_PENDING, 0);
    case service_state::stopped:
      return report_locked(SERVICE_STOPPED, 0);
  }
  return false;
}

// The service control manager has no watchdog: nothing asks for signs of life.
uint64_t service_watchdog_interval_ms() { return 0; }
bool service_watchdog_ping() { return false; }

void service_install_stop_signals(std::function<void()> on_stop) {
  {
    // The callback is in place before either handler is registered, so an early stop finds it.
    std::lock_guard<std::mutex> lock(stop_mutex);
    stop_function = std::move(on_stop);
  }
  if (in_service) {
    std::lock_guard<std::mutex> lock(status_mutex);
    checkpoint_counter = 1;
    status_handle = RegisterServiceCtrlHandlerA(service_name, control_handler);
  } else {
    SetConsoleCtrlHandler(console_handler, TRUE);
  }
}

void service_remove_stop_signals() {
  if (!in_service) SetConsoleCtrlHandler(console_handler, FALSE);
  std::lock_guard<std::mutex> lock(stop_mutex);
  // The service handler stays registered, and with an empty callback its stop requests do nothing.
  stop_function = nullptr;
}

bool scm_reachable() {
  scm_handle manager(open_manager());
  return bool(manager);
}

bool scm_service_exists() {
  scm_handle manager(open_manager());
  if (!manager) return false;
  scm_handle service(open_service(manager.h));
  return bool(service);
}

scm_result scm_create_service(const std::string& exe_path) {
  scm_handle manager(open_manager());
  if (!manager) return scm_result::unreachable;
  // Quoted, so a path with blanks (Program Files) cannot be taken for a shorter program plus arguments.
  std::string command = "\"" + exe_path + "\"";
  scm_handle service(CreateServiceA(manager.h, service_name, service_display_name, SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, "\0", nullptr, nullptr));
  return service ? scm_result::ok : scm_result::failed;
}

scm_result scm_start_service() {
  scm_handle manager(open_manager());
  if (!manager) return scm_result::unreachable;
  scm_handle service(open_service(manager.h));
  if (!service) return scm_result::failed;
  return StartServiceA(service.h, 0, nullptr) ? scm_result::ok : scm_result::failed;
}

bool scm_stop_service() {
  scm_handle manager(open_manager());
  if (!manager) return false;
  scm_handle service(open_service(manager.h));
  if (!service) return false;
  SERVICE_STATUS status{};
  // Only sends the request; scm_service_stop_pending tells whether the stop is still under way.
  return ControlService(service.h, SERVICE_CONTROL_STOP, &status) != 0;
}

bool scm_service_stop_pending() {
  scm_handle manager(open_manager());
  if (!manager) return false;
  scm_handle service(open_service(manager.h));
  if (!service) return false;
  SERVICE_STATUS status{};
  return QueryServiceStatus(service.h, &status) && status.dwCurrentState == SERVICE_STOP_PENDING;
}

scm_result scm_delete_service() {
  scm_handle manager(open_manager());
  if (!manager) return scm_result::unreachable;
  scm_handle service(open_service(manager.h));
  if (!service) return scm_result::failed;
  // The entry is only marked for deletion: it goes once the service has stopped and its open
  // handles are closed.
  return DeleteService(service.h) ? scm_result::ok : scm_result::failed;
}
