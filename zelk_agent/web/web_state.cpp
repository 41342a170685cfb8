/*
 * Keeps the web side's shared flags in atomics, so they are read without a lock, and opens or
 * closes the tap queue along with them. The mutex here guards none of them.
 */
#include "web/web_state.h"

#include <atomic>

#include "host/clock.h"
#include "taps/live_events.h"
#include "taps/tap_queue.h"
#include "web/live_routes.h"
#include "web/web_internal.h"

namespace {
std::mutex lock_;
std::atomic<bool> ready_{false};
std::atomic<int64_t> start_time_{0};
std::atomic<bool> config_changed_{false};
}  // namespace

std::mutex& web_lock() { return lock_; }

bool web_state_init() {
  if (ready_.load()) return true;
  start_time_ = calendar_seconds();
  config_changed_ = false;
  tap_queue_open();
  // Set last, so whoever sees web_ready() during start-up also finds the start time recorded.
  ready_ = true;
  return true;
}

void web_state_teardown() {
  // The servers are stopped by now; open streams end with them.
  live_streams_stop();
  tap_queue_close();
  config_changed_ = false;
  ready_ = false;
}

bool web_ready() { return ready_.load(); }
int64_t web_start_time() { return start_time_.load(); }
bool web_config_changed() { return config_changed_.load(); }
void web_set_config_changed() {
  config_changed_ = true;
  live_publish_config_changed();
}
