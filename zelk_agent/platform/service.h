#pragma once
// The agent as a system service (systemd on Linux).
#include <cstdint>
#include <functional>
#include <string>

constexpr const char* service_name = "ZELKAgent";
constexpr const char* service_display_name = "ZELK Agent";

// True when the service manager started this process (systemd sets NOTIFY_SOCKET).
bool service_started_by_manager();
// Hands the process to the service manager, which runs service_main (on a thread of its own on Windows)
// and returns when it has ended. False when the process was not started by the service manager.
bool service_run_dispatcher(void (*service_main)());
enum class service_state { running, stop_pending, stopped };
bool service_report(service_state state);
// How often the service manager wants a sign of life, in ms (0: it wants none); then one sign of life.
uint64_t service_watchdog_interval_ms();
bool service_watchdog_ping();

// SIGTERM / SIGINT call on_stop from a helper thread (never from the signal handler itself).
void service_install_stop_signals(std::function<void()> on_stop);
void service_remove_stop_signals();

// Service manager control, used by the `start` and `stop` command words.
enum class scm_result { ok, unreachable, failed };
scm_result scm_create_service(const std::string& exe_path);  // writes the unit, reloads, enables
scm_result scm_start_service();
// Sends stop; false when the stop was refused (service not running).
bool scm_stop_service();
bool scm_service_stop_pending();  // true while the service is still deactivating
scm_result scm_delete_service();  // disables and removes the unit
bool scm_reachable();
bool scm_service_exists();
