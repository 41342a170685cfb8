#pragma once
// Sign of life for the service manager's watchdog. The agent pings only while its run loop, every reader
// task and every server thread show progress, so an agent that hangs is restarted instead of lingering.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Watches the calling thread for the lifetime of the object; the name appears in the log when it stalls.
class watchdog_slot {
public:
  explicit watchdog_slot(const std::string& name);
  ~watchdog_slot();
  watchdog_slot(const watchdog_slot&) = delete;
  watchdog_slot& operator=(const watchdog_slot&) = delete;
  struct state;

private:
  std::shared_ptr<state> state_;
  state* previous_ = nullptr;
};

// The calling thread shows progress (nothing for a thread that is not watched). One atomic store.
void watchdog_beat();
// While idle the calling thread waits for work that may never come (a server worker): it is not checked.
void watchdog_idle(bool idle);

// How long a watched thread may go without progress: the larger of the base (60 s unless set) and the
// longest single wait the agent allows (connection and receive time-outs) plus 30 s.
void watchdog_set_stall_limit_ms(uint64_t base_ms);
void watchdog_set_longest_wait(std::function<uint64_t()> longest_wait_ms);
uint64_t watchdog_stall_limit_ms();
// Name of a watched thread without progress for limit_ms at now_ms, or empty when all show progress.
std::string watchdog_stalled(uint64_t now_ms, uint64_t limit_ms);

// Pings at half the interval the service manager asked for; nothing when it asked for none.
void watchdog_start();
void watchdog_stop();
