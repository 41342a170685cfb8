#include "taps/tap_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>

#include "host/clock.h"
#include "host/json.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/local_time.h"

namespace {
std::mutex lock_;
std::atomic<bool> open_{false};
// Oldest first. A list keeps unlinking in the middle cheap and leaves the other entries in order.
std::list<tap_entry_ptr> queue_;
// Entries per reader name, and the readers whose bound was reached (logged once until it frees up).
std::map<std::string, size_t> counts_;
std::map<std::string, bool> full_;

// The sweeper drops expired entries that nobody polls; its waits end at the next expiry or at the close.
std::mutex sweeper_mutex_;  // start and stop of the thread
std::thread sweeper_;
std::condition_variable wake_;
bool sweeper_stop_ = false;  // under lock_
constexpr uint64_t sweep_max_wait_ms = 1000;

// Under lock_: moves the entry at `it` to `out` and keeps the count.
void unlink_into(std::list<tap_entry_ptr>& out, std::list<tap_entry_ptr>::iterator it) {
  // Entries stay at zero: readers are few, and a reference to a count stays valid.
  auto c = counts_.find((*it)->reader_name);
  if (c != counts_.end() && c->second > 0) --c->second;
  out.splice(out.end(), queue_, it);
}

void count_expired(const std::list<tap_entry_ptr>& dropped) {
  for (const auto& e : dropped) metrics_tap_queue_dropped(e->reader_name, "expired");
}

// Under lock_: drops every expired entry; returns the wait until the next expiry (bounded).
uint64_t sweep_locked(uint64_t now_tick, std::list<tap_entry_ptr>& dropped) {
  uint64_t wait = sweep_max_wait_ms;
  for (auto it = queue_.begin(); it != queue_.end();) {
    auto next = std::next(it);
    uint64_t expiry = (*it)->expiry_tick;
    if (expiry != 0 && now_tick > expiry)
      unlink_into(dropped, it);
    else if (expiry != 0)
      wait = std::min(wait, expiry - now_tick + 1);
    it = next;
  }
  return wait;
}

void sweeper_run() {
  std::unique_lock lock(lock_);
  while (!sweeper_stop_) {
    std::list<tap_entry_ptr> dropped;
    uint64_t wait = sweep_locked(tick_ms(), dropped);
    if (!dropped.empty()) {
      lock.unlock();
      count_expired(dropped);
      dropped.clear();
      lock.lock();
      continue;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(wait));
  }
}

void sweeper_end() {
  std::lock_guard stop(sweeper_mutex_);
  {
    std::lock_guard guard(lock_);
    sweeper_stop_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

// A program that ends without closing the queue still joins the thread (declared after what it uses).
struct sweeper_guard {
  ~sweeper_guard() { sweeper_end(); }
} sweeper_guard_;

constexpr size_t timestamp_max_chars = 63;
}  // namespace

void tap_queue_open() {
  open_ = true;
  std::lock_guard start(sweeper_mutex_);
  if (sweeper_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    sweeper_stop_ = false;
  }
  sweeper_ = std::thread(sweeper_run);
}

void tap_queue_close() {
  sweeper_end();
  std::list<tap_entry_ptr> dropped;  // freed after the lock is released
  std::lock_guard guard(lock_);
  dropped.swap(queue_);
  counts_.clear();
  full_.clear();
  open_ = false;
}

void tap_queue_sweep_at(uint64_t now_tick) {
  std::list<tap_entry_ptr> dropped;
  {
    std::lock_guard guard(lock_);
    sweep_locked(now_tick, dropped);
  }
  count_expired(dropped);
}

bool tap_queue_is_open() { return open_.load(); }

tap_entry_ptr tap_entry_build(const std::string& reader_name, const std::string& serial_number,
                              const std::string& hardware_serial, const std::optional<std::string>& payload,
                              const char* tag_type, const char* tag_uid) {
  auto entry = std::make_unique<tap_entry>();
  uint32_t timeout = settings_read_uint(reader_name, "TapPollTimeout", 1000);
  entry->reader_name = reader_name;
  entry->serial_number = serial_number;
  entry->hardware_serial = hardware_serial;
  entry->payload = payload;
  entry->tag_type = tag_type ? tag_type : "";
  if (tag_uid) entry->tag_uid = tag_uid;
  entry->expiry_tick = timeout ? tick_ms() + timeout : 0;
  entry->tap_time = calendar_seconds();
  return entry;
}

void tap_queue_push(tap_entry_ptr entry) {
  if (!entry) return;
  const size_t max = std::clamp<uint32_t>(
      settings_read_uint(entry->reader_name, "TapQueueMax", tap_queue_max_default), 1, tap_queue_max_limit);
  const std::string reader = entry->reader_name;
  std::list<tap_entry_ptr> dropped;  // freed after the lock is released
  bool tell_full = false;
  {
    std::lock_guard guard(lock_);
    // A tap that arrives after the teardown would outlive the agent pass it belongs to.
    if (!open_.load()) return;
    // Nobody polls this reader: its oldest taps make room, so the queue cannot grow without bound.
    size_t& count = counts_[reader];
    for (auto it = queue_.begin(); count >= max && it != queue_.end();) {
      auto next = std::next(it);
      if ((*it)->reader_name == reader) unlink_into(dropped, it);
      it = next;
    }
    bool& full = full_[reader];
    tell_full = !dropped.empty() && !full;
    if (!dropped.empty())
      full = true;
    else if (count + 1 < max)
      full = false;
    bool wake = entry->expiry_tick != 0;
    queue_.push_back(std::move(entry));
    ++count;
    if (wake) wake_.notify_all();  // the sweeper may be waiting beyond this entry's expiry
  }
  for (size_t i = 0; i < dropped.size(); ++i) metrics_tap_queue_dropped(reader, "full");
  if (tell_full)
    agent_log("Tap queue of \"%s\" full (%u taps): oldest taps dropped", reader.c_str(), unsigned(max));
}

tap_entry_ptr tap_queue_take(std::string_view filter, bool latest_only) {
  return tap_queue_take_at(filter, latest_only, tick_ms());
}

tap_entry_ptr tap_queue_take_at(std::string_view filter, bool latest_only, uint64_t now_tick) {
  if (!open_.load()) return nullptr;
  tap_entry_ptr kept;
  std::list<tap_entry_ptr> dropped, expired;  // freed after the lock is released
  {
    std::lock_guard guard(lock_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto next = std::next(it);
      tap_entry& entry = **it;
      if (entry.expiry_tick != 0 && now_tick > entry.expiry_tick) {
        unlink_into(expired, it);
      } else if (filter.empty() || equals_nocase(filter, entry.reader_name)) {
        if (kept) dropped.push_back(std::move(kept));
        std::list<tap_entry_ptr> taken;
        unlink_into(taken, it);
        kept = std::move(taken.front());
        if (!latest_only) break;
      }
      it = next;
    }
  }
  count_expired(expired);
  return kept;
}

void tap_entry_free(tap_entry_ptr entry) { entry.reset(); }

size_t tap_queue_size() {
  std::lock_guard guard(lock_);
  return queue_.size();
}

namespace {
// The members of one tap object, in the order clients know.
void fill_tap_object(cJSON* tap, const tap_entry& entry) {
  cJSON_AddStringToObject(tap, "name", entry.reader_name.c_str());
  cJSON_AddStringToObject(tap, "serialno", entry.serial_number.c_str());
  cJSON_AddStringToObject(tap, "uid", entry.hardware_serial.c_str());
  if (entry.payload) cJSON_AddStringToObject(tap, "payload", entry.payload->c_str());
  cJSON_AddStringToObject(tap, "passtype", entry.tag_type.c_str());
  if (entry.tag_uid) cJSON_AddStringToObject(tap, "passuid", entry.tag_uid->c_str());
  std::string format =
      settings_read_string(entry.reader_name, "TimestampFormat", "%Y-%m-%d %H:%M:%S", timestamp_max_chars + 1);
  if (!format.empty()) {
    std::string stamp = cut(local_time_text(entry.tap_time, format), timestamp_max_chars);
    cJSON_AddStringToObject(tap, "timestamp", stamp.c_str());
  }
}
}  // namespace

std::string tap_entry_json(const tap_entry& entry) {
  cjson_ptr tap(cJSON_CreateObject());
  if (!tap) return {};
  fill_tap_object(tap.get(), entry);
  return cjson_line(tap.get()).value_or("");
}

std::optional<std::string> taps_to_json(std::string_view filter, bool latest_only, bool as_array) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return std::nullopt;
  cJSON* array = nullptr;
  if (as_array) {
    array = cJSON_AddArrayToObject(root.get(), "Taps");
    if (!array) return std::nullopt;
  }
  while (tap_entry_ptr entry = tap_queue_take(filter, latest_only)) {
    cJSON* tap = cJSON_CreateObject();
    if (tap) {
      if (as_array) {
        cJSON_AddItemToArray(array, tap);
      } else {
        cJSON_AddItemToObject(root.get(), "Tap", tap);
      }
      fill_tap_object(tap, *entry);
    }
    if (!as_array) break;
  }
  // Formatted (tab-indented), as clients of the poll routes know it.
  return cjson_text(root.get());
}
