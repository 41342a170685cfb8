#pragma once
// Fan-out of live events (taps, reader and cloud state, configuration changes, log lines) to any
// number of listeners, each with a bounded queue of its own. Publishing never waits for a listener:
// one whose queue is full is closed and drops out, so a client that does not read slows nobody.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

enum event_kind : uint32_t {
  event_tap = 1,      // a tap of a reader that queues taps for client programs
  event_tap_any = 2,  // a tap of any reader (the UI sees them all)
  event_reader = 4,   // a reader connected or disconnected
  event_cloud = 8,    // a reader's cloud status changed
  event_config = 16,  // the settings were changed through the agent
  event_log = 32,     // a log line
};

struct hub_event {
  const char* name = "";  // SSE event name: "tap", "reader", "cloud", "config", "log"
  std::string reader;     // reader name, empty for agent-wide events
  std::string data;       // JSON text on one line
};

class event_listener {
public:
  event_listener(uint32_t kinds, std::string reader_filter, size_t capacity)
      : kinds_(kinds), filter_(std::move(reader_filter)), capacity_(capacity) {}
  // The next event, waiting at most timeout_ms. False on time-out or once closed (see closed()).
  bool next(hub_event& out, uint32_t timeout_ms);
  bool closed() const;
  // True when the listener was closed because it fell behind (as opposed to a shutdown).
  bool overflowed() const;
  void close();

private:
  friend void events_publish(uint32_t, const std::string&, const char*, const std::string&);
  bool wants(uint32_t kinds, const std::string& reader) const;
  void push(hub_event event);

  const uint32_t kinds_;
  const std::string filter_;  // reader name (any case); empty: every reader
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<hub_event> queue_;
  bool closed_ = false, overflowed_ = false;
};

constexpr size_t event_listener_capacity = 256;

// Starts listening; the hub keeps a weak reference, so dropping the pointer ends the subscription.
std::shared_ptr<event_listener> events_listen(uint32_t kinds, const std::string& reader_filter = "",
                                              size_t capacity = event_listener_capacity);
// Hands the event to every listener that wants one of `kinds` (event_kind bits). `reader` is empty
// for agent-wide events; `name` must be a literal.
void events_publish(uint32_t kinds, const std::string& reader, const char* name, const std::string& json);
// Closes every listener (agent stop and restart); their waits return at once.
void events_close_all();
size_t events_listener_count();
