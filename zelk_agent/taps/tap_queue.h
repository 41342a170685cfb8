#pragma once
// The queue of taps waiting to be polled by client programs (/polltap, /polltaps).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct tap_entry {
  std::string reader_name;
  std::string serial_number;
  std::string hardware_serial;
  std::optional<std::string> payload;
  std::string tag_type;
  std::optional<std::string> tag_uid;
  uint64_t expiry_tick = 0;  // monotonic ms after which the entry is dropped; 0 = never
  int64_t tap_time = 0;      // calendar seconds at queueing
};
using tap_entry_ptr = std::unique_ptr<tap_entry>;

// Reader-section setting TapQueueMax: at most this many taps of one reader wait in the queue; a new
// tap beyond it drops that reader's oldest (counted in /metrics, the first drop logged).
constexpr uint32_t tap_queue_max_default = 10000, tap_queue_max_limit = 1000000;

// The queue takes taps only while open: from the start of the web servers to their teardown. While
// open, a thread drops expired taps when they expire, whether or not anybody polls.
void tap_queue_open();
// Frees every queued tap and refuses new ones until opened again.
void tap_queue_close();
bool tap_queue_is_open();

// Builds an entry for a tap of `reader_name`, with the expiry from the reader's TapPollTimeout.
tap_entry_ptr tap_entry_build(const std::string& reader_name, const std::string& serial_number,
                              const std::string& hardware_serial, const std::optional<std::string>& payload,
                              const char* tag_type, const char* tag_uid);
// Appends at the tail (newest); the queue owns the entry. Dropped while the queue is closed.
void tap_queue_push(tap_entry_ptr entry);
// Oldest matching entry, or with latest_only the newest one (older matches are discarded). Expired
// entries met on the walk are dropped. An empty filter matches every reader (name compared without case).
tap_entry_ptr tap_queue_take(std::string_view filter, bool latest_only);
tap_entry_ptr tap_queue_take_at(std::string_view filter, bool latest_only, uint64_t now_tick);
void tap_entry_free(tap_entry_ptr entry);
// Drops every entry expired at now_tick (what the queue's thread does on its own).
void tap_queue_sweep_at(uint64_t now_tick);
size_t tap_queue_size();

// {"Tap": {...}} (or {}) without as_array; {"Taps": [...]} with it. Formatted JSON text; none when
// the document cannot be built. The taps put into the answer leave the queue.
std::optional<std::string> taps_to_json(std::string_view filter, bool latest_only, bool as_array);
// The tap object of a poll answer as one line of JSON (live streams); empty when it cannot be built.
std::string tap_entry_json(const tap_entry& entry);
