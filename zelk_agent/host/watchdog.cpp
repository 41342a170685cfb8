/*
 * Tracks when each watched thread last showed progress and pings the service manager as long as
 * none has stalled. A slot puts its state into a shared list and makes it the thread's current
 * one, so beats and idle marks are plain atomic stores without a lock. The ping thread walks that
 * list under slots_mutex and withholds the ping while a stalled name comes back.
 */
#include "host/watchdog.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/event.h"
#include "host/hook.h"
#include "host/log.h"
#include "platform/service.h"

struct watchdog_slot::state {
  std::string name;
  std::atomic<uint64_t> last_beat{0};
  std::atomic<bool> idle{false};
};

namespace {
std::mutex slots_mutex;
std::vector<std::shared_ptr<watchdog_slot::state>> slots;
thread_local watchdog_slot::state* current = nullptr;

std::atomic<uint64_t> base_limit_ms{60000};
hook<std::function<uint64_t()>> longest_wait;

std::mutex ping_mutex;  // start and stop
std::thread ping_thread;
event ping_stop;

void ping_main(uint64_t interval_ms) {
  // An interval of 1 would halve to 0 and make the loop spin, hence the minimum of 1 ms.
  uint64_t period = std::max<uint64_t>(interval_ms / 2, 1);
  bool stalled_told = false;
  do {
    std::string stalled = watchdog_stalled(tick_ms(), watchdog_stall_limit_ms());
    if (stalled.empty()) {
      service_watchdog_ping();
      if (stalled_told) agent_log("Watchdog: every thread shows progress again");
      stalled_told = false;
    } else if (!stalled_told) {
      // Without pings the service manager restarts the agent once its watchdog time has passed.
      agent_log("Watchdog: %s shows no progress for %u s; the service manager is no longer told the agent lives",
                stalled.c_str(), unsigned(watchdog_stall_limit_ms() / 1000));
      stalled_told = true;
    }
  } while (!ping_stop.wait_ms(uint32_t(std::min<uint64_t>(period, UINT32_MAX))));
}
}  // namespace

watchdog_slot::watchdog_slot(const std::string& name) : state_(std::make_shared<state>()), previous_(current) {
  state_->name = name;
  // Set before the state enters the list; a last_beat of 0 could be taken for a stall at once.
  state_->last_beat = tick_ms();
  {
    std::lock_guard<std::mutex> guard(slots_mutex);
    slots.push_back(state_);
  }
  current = state_.get();
}

watchdog_slot::~watchdog_slot() {
  // Slots may nest on one thread, so they must end there in reverse order of creation.
  current = previous_;
  std::lock_guard<std::mutex> guard(slots_mutex);
  slots.erase(std::remove(slots.begin(), slots.end(), state_), slots.end());
}

void watchdog_beat() {
  if (current) current->last_beat.store(tick_ms(), std::memory_order_relaxed);
}

void watchdog_idle(bool idle) {
  if (!current) return;
  // The fresh beat goes first: a checker that sees idle cleared must not find the old time from
  // before the wait.
  current->last_beat.store(tick_ms(), std::memory_order_relaxed);
  current->idle.store(idle);
}

void watchdog_set_stall_limit_ms(uint64_t base_ms) { base_limit_ms = base_ms; }

void watchdog_set_longest_wait(std::function<uint64_t()> fn) { longest_wait.set(std::move(fn)); }

uint64_t watchdog_stall_limit_ms() {
  uint64_t limit = base_limit_ms.load();
  std::function<uint64_t()> fn = longest_wait.get();
  // With a base of 60000, a longest wait of 120000 gives 150000, while 20000 gives only 50000 and
  // the base stays.
  if (fn) limit = std::max(limit, fn() + 30000);
  return limit;
}

std::string watchdog_stalled(uint64_t now_ms, uint64_t limit_ms) {
  std::lock_guard<std::mutex> guard(slots_mutex);
  for (const auto& s : slots) {
    if (s->idle.load()) continue;
    uint64_t last = s->last_beat.load(std::memory_order_relaxed);
    // A beat may land after now_ms was taken; without the first test, 1000 - 1005 would wrap to a
    // huge unsigned age.
    if (now_ms > last && now_ms - last > limit_ms) return s->name;
  }
  return {};
}

void watchdog_start() {
  std::lock_guard<std::mutex> guard(ping_mutex);
  if (ping_thread.joinable()) return;
  uint64_t interval = service_watchdog_interval_ms();
  if (interval == 0) return;
  // A previous stop leaves the event set, which would end the new thread after one round.
  ping_stop.reset();
  ping_thread = std::thread(ping_main, interval);
}

void watchdog_stop() {
  std::lock_guard<std::mutex> guard(ping_mutex);
  if (!ping_thread.joinable()) return;
  ping_stop.set();
  ping_thread.join();
}
