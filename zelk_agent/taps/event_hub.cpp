/*
 * Keeps one process-wide list of weak references to listeners and copies a published event into
 * the queue of each listener whose kinds and reader filter match. hub_mutex guards the list; a
 * listener's own mutex guards its queue and flags. The two are never held together: publishing and
 * closing collect strong pointers under hub_mutex, then release it before calling push or close.
 */
#include "taps/event_hub.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/text.h"

namespace {
std::mutex hub_mutex;
std::vector<std::weak_ptr<event_listener>> listeners;
}  // namespace

bool event_listener::next(hub_event& out, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // The predicate is checked again after a spurious wake-up, and an event already queued returns
  // without waiting.
  ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty() || closed_) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool event_listener::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool event_listener::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

void event_listener::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

// Reads only const members, so events_publish can call it without the listener's mutex. An event
// without a reader name passes any filter.
bool event_listener::wants(uint32_t kinds, const std::string& reader) const {
  if (!(kinds_ & kinds)) return false;
  return filter_.empty() || reader.empty() || equals_nocase(filter_, reader);
}

void event_listener::push(hub_event event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // With a capacity of 256, the 257th unread event closes the listener and is lost together with
    // the 256 queued ones.
    if (queue_.size() >= capacity_) {
      // Behind by a whole queue: rather than hold anything up, this listener is let go.
      closed_ = overflowed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(std::move(event));
    }
  }
  ready_.notify_one();
}

std::shared_ptr<event_listener> events_listen(uint32_t kinds, const std::string& reader_filter, size_t capacity) {
  // With a capacity of 0, push would close the listener on its first event.
  auto listener = std::make_shared<event_listener>(kinds, reader_filter, capacity ? capacity : 1);
  std::lock_guard lock(hub_mutex);
  // Dropped listeners leave the list here, on the next subscription; until then publishing skips
  // them.
  std::erase_if(listeners, [](const auto& weak) { return weak.expired(); });
  listeners.push_back(listener);
  return listener;
}

void events_publish(uint32_t kinds, const std::string& reader, const char* name, const std::string& json) {
  std::vector<std::shared_ptr<event_listener>> targets;
  {
    std::lock_guard lock(hub_mutex);
    targets.reserve(listeners.size());
    for (const auto& weak : listeners)
      if (auto l = weak.lock(); l && l->wants(kinds, reader)) targets.push_back(std::move(l));
  }
  for (auto& l : targets) l->push(hub_event{name, reader, json});
}

void events_close_all() {
  std::vector<std::shared_ptr<event_listener>> all;
  {
    std::lock_guard lock(hub_mutex);
    for (const auto& weak : listeners)
      if (auto l = weak.lock()) all.push_back(std::move(l));
    listeners.clear();
  }
  for (auto& l : all) l->close();
}

size_t events_listener_count() {
  std::lock_guard lock(hub_mutex);
  return static_cast<size_t>(std::count_if(listeners.begin(), listeners.end(), [](const auto& w) { return !w.expired(); }));
}
