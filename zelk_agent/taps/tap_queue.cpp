#include "taps/tap_queue.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include <cjson/cJSON.h>

#include "host/clock.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/local_time.h"

namespace {
struct cjson_deleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

std::mutex lock_;
std::atomic<bool> open_{false};
// Oldest first. A list keeps unlinking in the middle cheap and leaves the other entries in order.
std::list<tap_entry_ptr> queue_;

constexpr size_t timestamp_max_chars = 63;
}  // namespace

void tap_queue_open() { open_ = true; }

void tap_queue_close() {
  std::list<tap_entry_ptr> dropped;  // freed after the lock is released
  std::lock_guard guard(lock_);
  dropped.swap(queue_);
  open_ = false;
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
  std::lock_guard guard(lock_);
  // A tap that arrives after the teardown would outlive the agent pass it belongs to.
  if (!open_.load()) return;
  queue_.push_back(std::move(entry));
}

tap_entry_ptr tap_queue_take(std::string_view filter, bool latest_only) {
  return tap_queue_take_at(filter, latest_only, tick_ms());
}

tap_entry_ptr tap_queue_take_at(std::string_view filter, bool latest_only, uint64_t now_tick) {
  if (!open_.load()) return nullptr;
  tap_entry_ptr kept;
  std::list<tap_entry_ptr> dropped;  // freed after the lock is released
  {
    std::lock_guard guard(lock_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto next = std::next(it);
      tap_entry& entry = **it;
      if (entry.expiry_tick != 0 && now_tick > entry.expiry_tick) {
        dropped.splice(dropped.end(), queue_, it);
      } else if (filter.empty() || equals_nocase(filter, entry.reader_name)) {
        if (kept) dropped.push_back(std::move(kept));
        kept = std::move(*it);
        queue_.erase(it);
        if (!latest_only) break;
      }
      it = next;
    }
  }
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
  char* text = cJSON_PrintUnformatted(tap.get());
  if (!text) return {};
  std::string out = text;
  cJSON_free(text);
  return out;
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
  char* text = cJSON_Print(root.get());
  if (!text) return std::nullopt;
  std::string out = text;
  cJSON_free(text);
  return out;
}
