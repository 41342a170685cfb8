#include "taps/tap_outbox.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include <cjson/cJSON.h>

#include "cloud/cloud.h"
#include "host/clock.h"
#include "host/json.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/system.h"
#include "reader/reader.h"
#include "taps/tap_mqtt.h"

namespace {
namespace fs = std::filesystem;

std::atomic<uint32_t> backoff_first_ms{1000}, backoff_max_ms{60000};
constexpr uint32_t stop_slice_ms = 250;
// An empty outbox has nothing due: it sleeps until a tap or the stop wakes it (bounded all the same).
constexpr uint32_t empty_wait_ms = 60000;
// Taps kept in memory (the disk was full) are tried again this often, and at a stop for this long.
constexpr uint32_t save_retry_ms = 1000;
constexpr uint32_t save_at_stop_ms = 3000;
// A tap from an earlier boot whose wall time lies this far ahead was stamped by a clock set wrong.
constexpr int64_t future_slack_s = 300;

struct record {
  uint64_t seq = 0;
  uint32_t pending = 0;  // outbox_to_* bits still to deliver
  bool on_disk = false;
  bool feedback_given = false;
  tap_delivery tap;
  // Where the tap was born on the boot clock, so that its age never follows the wall clock.
  std::string boot;
  uint64_t boot_ms = 0;
  // Age in this run: age_base_ms when the run met the tap, plus the monotonic time since since_tick.
  uint64_t age_base_ms = 0;
  uint64_t since_tick = 0;
};

uint64_t age_ms(const record& r, uint64_t now_tick) {
  return r.age_base_ms + (now_tick > r.since_tick ? now_tick - r.since_tick : 0);
}

// One destination: its taps go out in order, the head one until it is taken.
struct lane {
  uint32_t bit = 0;
  const char* name = "";
  uint32_t failures = 0;  // failed attempts in a row
  uint32_t pause_ms = 0;
  uint64_t next_tick = 0;
  bool failing = false;  // the retry count is spent: new taps get their error feedback at once
};

struct outbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::string folder;
  std::deque<record> records;  // oldest first; only taps that still wait for a destination
  uint64_t next_seq = 1;
  bool loaded = false;
  lane lanes[3] = {{outbox_to_url, "custom URL"}, {outbox_to_cloud, "cloud"}, {outbox_to_mqtt, "MQTT broker"}};
  uint64_t age_checked_tick = 0;
  uint64_t save_tick = 0;  // next try of the taps kept in memory
};

std::mutex boxes_mutex;
std::map<std::string, std::shared_ptr<outbox>> boxes;  // by folder: a test's data folder is a box of its own

std::string encode_name(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    c = static_cast<unsigned char>(std::tolower(c));
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string time_text(int64_t time) { return local_time_text(time, "%Y-%m-%d %H:%M:%S"); }

std::string record_path(const outbox& box, uint64_t seq) {
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx.tap", static_cast<unsigned long long>(seq));
  return box.folder + name;
}

std::string record_json(const record& r) {
  cjson_ptr owner(cJSON_CreateObject());
  cJSON* root = owner.get();
  if (!root) return {};
  cJSON_AddNumberToObject(root, "seq", static_cast<double>(r.seq));
  cJSON_AddNumberToObject(root, "to", r.pending);
  cJSON_AddNumberToObject(root, "time", static_cast<double>(r.tap.time));
  cJSON_AddStringToObject(root, "payload", r.tap.payload.c_str());
  cJSON_AddStringToObject(root, "type", r.tap.type.c_str());
  if (r.tap.uid) cJSON_AddStringToObject(root, "passuid", r.tap.uid->c_str());
  cJSON_AddStringToObject(root, "serialno", r.tap.serial.c_str());
  cJSON_AddStringToObject(root, "uid", r.tap.hardware_serial.c_str());
  cJSON_AddStringToObject(root, "id", r.tap.id.c_str());
  if (!r.boot.empty()) {
    cJSON_AddStringToObject(root, "boot", r.boot.c_str());
    cJSON_AddNumberToObject(root, "boot_ms", static_cast<double>(r.boot_ms));
  }
  auto text = cjson_line(root);
  return text ? *text + "\n" : std::string();
}

bool record_parse(const std::string& text, record& out) {
  cjson_ptr owner(cJSON_Parse(text.c_str()));
  cJSON* root = owner.get();
  if (!root) return false;
  auto number = [&](const char* name, double& v) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!cJSON_IsNumber(item)) return false;
    v = item->valuedouble;
    return true;
  };
  auto string = [&](const char* name) -> const char* {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
  };
  double seq, to, time;
  const char *payload = string("payload"), *type = string("type"), *serial = string("serialno"),
             *hardware = string("uid");
  bool ok = number("seq", seq) && number("to", to) && number("time", time) && payload && type && serial && hardware &&
            seq >= 1 && to >= 1 && to <= outbox_to_all;
  if (ok) {
    out.seq = static_cast<uint64_t>(seq);
    out.pending = static_cast<uint32_t>(to);
    out.tap.time = static_cast<int64_t>(time);
    out.tap.payload = payload;
    out.tap.type = type;
    if (const char* uid = string("passuid")) out.tap.uid = uid;
    out.tap.serial = serial;
    out.tap.hardware_serial = hardware;
    if (const char* id = string("id")) out.tap.id = id;
    double boot_ms;
    if (const char* boot = string("boot"); boot && number("boot_ms", boot_ms) && boot_ms >= 0) {
      out.boot = boot;
      out.boot_ms = static_cast<uint64_t>(boot_ms);
    }
    out.on_disk = true;
  }
  return ok;
}

bool ensure_folder(const std::string& folder) {
  if (is_directory(folder)) return true;
  for (const std::string& f : {data_folder_path(), state_folder_path(), state_folder_path() + "/outbox", folder})
    make_directory(f);
  return is_directory(folder);
}

// Reads the taps left on disk by an earlier run, in order. Unreadable files are set aside, never deleted.
void load(outbox& box, const std::string& reader) {
  box.loaded = true;
  std::error_code ec;
  if (!is_directory(box.folder)) return;
  std::vector<record> found;
  for (const auto& entry : fs::directory_iterator(box.folder, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() != ".tap") continue;
    std::string text;
    record r;
    if (file_read_all(p.string(), text) && record_parse(text, r)) {
      found.push_back(std::move(r));
      continue;
    }
    std::string aside = p.string() + ".bad";
    fs::rename(p, aside, ec);
    agent_log("Outbox of \"%s\": unreadable record set aside as \"%s\"", reader.c_str(), aside.c_str());
  }
  std::sort(found.begin(), found.end(), [](const record& a, const record& b) { return a.seq < b.seq; });
  const std::string boot = boot_session_id();
  const uint64_t boot_now = boot_clock_ms(), tick_now = tick_ms();
  const int64_t wall_now = calendar_seconds();
  for (auto& r : found) {
    box.next_seq = std::max(box.next_seq, r.seq + 1);
    r.age_base_ms = tap_outbox_age_at_load(r.tap.time, r.boot, r.boot_ms, wall_now, boot, boot_now);
    r.since_tick = tick_now;
    // A record of an older version has no ID yet: given now and kept, so later tries repeat it.
    if (r.tap.id.empty()) {
      r.tap.id = tap_id_new();
      file_write_atomic(record_path(box, r.seq), record_json(r));
    }
    box.records.push_back(std::move(r));
  }
  if (!box.records.empty())
    agent_log("Outbox of \"%s\": %u taps waiting from before", reader.c_str(),
              static_cast<unsigned>(box.records.size()));
}

std::shared_ptr<outbox> box_of(const std::string& reader, bool create) {
  std::string folder = tap_outbox_folder(reader);
  std::lock_guard guard(boxes_mutex);
  auto it = boxes.find(folder);
  if (it != boxes.end()) return it->second;
  if (!create) return nullptr;
  auto box = std::make_shared<outbox>();
  box->folder = folder;
  boxes.emplace(folder, box);
  return box;
}

void forget_record(outbox& box, const record& r) {
  if (!r.on_disk) return;
  std::error_code ec;
  fs::remove(record_path(box, r.seq), ec);
}

// The destination `bit` is done with the tap (taken, or given up); the record goes once none is left.
void finish(outbox& box, uint64_t seq, uint32_t bit) {
  auto it = std::find_if(box.records.begin(), box.records.end(), [&](const record& r) { return r.seq == seq; });
  if (it == box.records.end()) return;  // dropped meanwhile
  it->pending &= ~bit;
  if (it->pending == 0) {
    forget_record(box, *it);
    box.records.erase(it);
  } else if (it->on_disk) {
    // Rewritten whole: a crash leaves the old record or the new one, never a mix.
    it->on_disk = file_write_atomic(record_path(box, it->seq), record_json(*it));
  }
}

// Ages count on the monotonic clock: a jump of the wall clock neither drops waiting taps nor keeps old ones.
void drop_too_old(outbox& box, const std::string& reader) {
  uint32_t max_age = std::max(settings_read_uint(reader, "OutboxMaxAge", outbox_max_age_default), outbox_max_age_min);
  const uint64_t now = tick_ms();
  while (!box.records.empty() && age_ms(box.records.front(), now) > uint64_t(max_age) * 1000) {
    const record& r = box.records.front();
    agent_log("Outbox of \"%s\": tap of %s older than %u s dropped", reader.c_str(), time_text(r.tap.time).c_str(),
              max_age);
    forget_record(box, r);
    box.records.pop_front();
  }
}

// Writes the taps that only memory holds (an earlier write failed); true when none is left unsaved.
bool save_unsaved(outbox& box, const std::string& reader) {
  unsigned saved = 0, left = 0;
  bool folder = false, tried = false;
  for (record& r : box.records) {
    if (r.on_disk) continue;
    if (!tried) {
      folder = ensure_folder(box.folder);
      tried = true;
    }
    if (folder && file_write_atomic(record_path(box, r.seq), record_json(r))) {
      r.on_disk = true;
      ++saved;
    } else {
      ++left;
    }
  }
  if (saved)
    agent_log("Outbox of \"%s\": %u taps kept in memory saved to \"%s\"", reader.c_str(), saved, box.folder.c_str());
  return left == 0;
}

size_t unsaved_count(const outbox& box) {
  return size_t(std::count_if(box.records.begin(), box.records.end(), [](const record& r) { return !r.on_disk; }));
}

std::string feedback_text(const std::string& serial, const char* state_key, const char* cloud_key) {
  std::string text;
  if (state_name_usable(serial)) text = state_read_string(serial, "Tap", state_key, "", 128);
  if (text.empty()) text = settings_read_string("Cloud", cloud_key, "", 128);
  return text;
}

// The reader's error indication for a tap that could not be delivered, played by its reader task.
void error_feedback(reader_instance& inst) {
  std::string serial;
  {
    std::lock_guard guard(inst.data_lock);
    serial = inst.serial_number;
  }
  struct {
    feedback_kind kind;
    const char* state_key;
    const char* cloud_key;
  } const kinds[] = {{feedback_kind::led, "ErrorLED", "TapErrorLED"},
                     {feedback_kind::beep, "ErrorBeep", "TapErrorBeep"},
                     {feedback_kind::output, "ErrorOutput", "TapErrorOutput"}};
  feedback_actions list;
  for (const auto& k : kinds)
    if (std::string text = feedback_text(serial, k.state_key, k.cloud_key); !text.empty())
      list.push_back({k.kind, text});
  reader_queue_feedback(inst, list);
}
}  // namespace

std::string tap_id_new() {
  // 122 random bits in the form of a version 4 UUID, which receivers' databases know how to store.
  static std::mutex mutex;
  static std::random_device device;
  uint8_t b[16];
  {
    std::lock_guard guard(mutex);
    for (size_t i = 0; i < sizeof b; i += 4) {
      uint32_t v = device();
      for (size_t k = 0; k < 4; ++k) b[i + k] = uint8_t(v >> (8 * k));
    }
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

uint64_t tap_outbox_age_at_load(int64_t tap_time, const std::string& tap_boot, uint64_t tap_boot_ms, int64_t wall_now,
                                const std::string& boot_now, uint64_t boot_ms_now) {
  // Same boot: the boot clock tells the true age, whatever the wall clock did meanwhile.
  if (!tap_boot.empty() && tap_boot == boot_now && tap_boot_ms <= boot_ms_now) return boot_ms_now - tap_boot_ms;
  // Another boot: only the wall clock is left. A tap stamped in the future met a clock set wrong at
  // one of the two moments; it starts its age afresh rather than being dropped or kept for ever.
  if (tap_time > wall_now + future_slack_s) return 0;
  return wall_now > tap_time ? uint64_t(wall_now - tap_time) * 1000 : 0;
}

std::string tap_outbox_folder(const std::string& reader_name) {
  return state_folder_path() + "/outbox/" + encode_name(reader_name);
}

void tap_outbox_set_backoff(uint32_t first_ms, uint32_t max_ms) {
  backoff_first_ms = std::max<uint32_t>(first_ms, 1);
  backoff_max_ms = std::max(max_ms, backoff_first_ms.load());
}

bool tap_outbox_add(reader_instance& inst, uint32_t destinations, const tap_delivery& tap) {
  destinations &= outbox_to_all;
  if (!destinations) return true;
  uint32_t max_taps = std::clamp(settings_read_uint(inst.name, "OutboxMaxTaps", outbox_max_taps_default), 1u,
                                 outbox_max_taps_limit);
  std::shared_ptr<outbox> box = box_of(inst.name, true);
  bool written, feedback = false;
  {
    std::lock_guard guard(box->mutex);
    if (!box->loaded) load(*box, inst.name);
    while (box->records.size() >= max_taps) {
      const record& oldest = box->records.front();
      agent_log("Outbox of \"%s\" full (%u taps): tap of %s dropped", inst.name.c_str(), max_taps,
                time_text(oldest.tap.time).c_str());
      forget_record(*box, oldest);
      box->records.pop_front();
    }
    record r;
    r.seq = box->next_seq++;
    r.pending = destinations;
    r.tap = tap;
    if (r.tap.id.empty()) r.tap.id = tap_id_new();
    r.boot = boot_session_id();
    r.boot_ms = boot_clock_ms();
    r.since_tick = tick_ms();
    written = ensure_folder(box->folder) && file_write_atomic(record_path(*box, r.seq), record_json(r));
    r.on_disk = written;
    if (!written)
      agent_log("Outbox of \"%s\": tap of %s could not be written to \"%s\"; kept in memory only", inst.name.c_str(),
                time_text(tap.time).c_str(), box->folder.c_str());
    // While a destination is known to fail, the tapper learns it now rather than after the back-off.
    for (const lane& l : box->lanes)
      if ((destinations & l.bit) && l.failing) feedback = true;
    r.feedback_given = feedback;
    box->records.push_back(std::move(r));
    // Space is back: the taps that only memory held go to disk too, before anything else can lose them.
    if (written && unsaved_count(*box)) save_unsaved(*box, inst.name);
  }
  box->wake.notify_all();
  if (feedback) error_feedback(inst);
  return written;
}

size_t tap_outbox_depth(const reader_instance& inst) {
  std::shared_ptr<outbox> box = box_of(inst.name, false);
  if (!box) return 0;
  std::lock_guard guard(box->mutex);
  return box->records.size();
}

namespace {

// Old taps dropped (checked once a second) and taps that only memory holds saved again (at the retry pace).
void housekeeping(outbox& box, const std::string& name, uint64_t now) {
  if (!box.records.empty() && (now - box.age_checked_tick >= 1000 || box.age_checked_tick == 0)) {
    box.age_checked_tick = now;
    drop_too_old(box, name);
  }
  if (now >= box.save_tick && unsaved_count(box)) {
    box.save_tick = now + save_retry_ms;
    save_unsaved(box, name);
  }
}

// The next due destination and its oldest pending tap, taking turns when both are due; otherwise null, and
// next_tick is lowered to when the first waiting destination is due again.
lane* next_due_lane(outbox& box, size_t& turn, uint64_t now, const record*& head, uint64_t& next_tick) {
  constexpr size_t lane_count = sizeof box.lanes / sizeof box.lanes[0];
  for (size_t i = 0; i < lane_count; ++i) {
    lane& l = box.lanes[(turn + i) % lane_count];
    auto it = std::find_if(box.records.begin(), box.records.end(), [&](const record& r) { return r.pending & l.bit; });
    if (it == box.records.end()) continue;
    if (l.next_tick <= now) {
      head = &*it;
      turn = (turn + i + 1) % lane_count;
      return &l;
    }
    next_tick = std::min(next_tick, l.next_tick);
  }
  return nullptr;
}

}  // namespace

void tap_outbox_task(reader_instance& inst) {
  std::shared_ptr<outbox> box = box_of(inst.name, true);
  // One connection per destination, kept open between taps; the instance's stop ends any wait.
  http_conn conns[2];
  for (auto& c : conns) c.stop = inst.stop.get_token();
  size_t turn = 0;
  // The stop wakes the wait below at once, so an idle outbox costs no wake-ups.
  auto stop_wake = inst.stop_event.also_wake([box] {
    std::lock_guard hold(box->mutex);
    box->wake.notify_all();
  });
  std::unique_lock lock(box->mutex);
  if (!box->loaded) load(*box, inst.name);
  for (lane& l : box->lanes) l = lane{l.bit, l.name};
  while (!inst.stop.stop_requested()) {
    uint64_t now = tick_ms();
    housekeeping(*box, inst.name, now);
    const record* head = nullptr;
    uint64_t next_tick = now + (box->records.empty() ? empty_wait_ms : stop_slice_ms);
    lane* due = next_due_lane(*box, turn, now, head, next_tick);
    if (!due) {
      box->wake.wait_for(lock, std::chrono::milliseconds(next_tick - now));
      continue;
    }
    const uint64_t seq = head->seq;
    const uint32_t bit = due->bit;
    const tap_delivery tap = head->tap;
    lock.unlock();

    http_conn& conn = conns[bit == outbox_to_url ? 0 : 1];
    tap_send result = bit == outbox_to_url     ? send_tap_to_url(inst, tap, conn)
                      : bit == outbox_to_cloud ? send_tap_to_cloud(inst, tap, conn)
                                               : send_tap_to_mqtt(inst, tap, conn.stop);
    if (result != tap_send::cancelled)
      metrics_tap_delivery(inst.name, bit == outbox_to_url ? "url" : bit == outbox_to_cloud ? "cloud" : "mqtt",
                           result == tap_send::delivered);
    uint32_t retries = result == tap_send::retry ? tap_retry_count(tap.serial) : 0;
    bool feedback = false;

    lock.lock();
    auto it = std::find_if(box->records.begin(), box->records.end(), [&](const record& r) { return r.seq == seq; });
    record* r = it == box->records.end() ? nullptr : &*it;
    switch (result) {
      case tap_send::cancelled:
        break;
      case tap_send::delivered:
        due->failures = due->pause_ms = 0;
        due->next_tick = 0;
        due->failing = false;
        finish(*box, seq, bit);
        break;
      case tap_send::refused:
        agent_log("Outbox of \"%s\": tap of %s refused for the %s, dropped", inst.name.c_str(),
                  time_text(tap.time).c_str(), due->name);
        if (r && !r->feedback_given) feedback = r->feedback_given = true;
        finish(*box, seq, bit);
        break;
      case tap_send::retry:
        ++due->failures;
        due->pause_ms = due->pause_ms ? std::min(due->pause_ms * 2, backoff_max_ms.load()) : backoff_first_ms.load();
        due->next_tick = tick_ms() + due->pause_ms;
        agent_log("Failed to send tap (retries=%u)", due->failures > retries ? 0 : retries + 1 - due->failures);
        if (due->failures > retries) {
          due->failing = true;
          if (r && !r->feedback_given) feedback = r->feedback_given = true;
        }
        break;
    }
    if (feedback) {
      lock.unlock();
      error_feedback(inst);
      lock.lock();
    }
  }
  // What only memory holds is lost with the process: keep trying to save it for a while, then say how much.
  const uint64_t save_until = tick_ms() + save_at_stop_ms;
  while (!save_unsaved(*box, inst.name) && tick_ms() < save_until) box->wake.wait_for(lock, std::chrono::milliseconds(100));
  if (size_t left = unsaved_count(*box))
    agent_log("Outbox of \"%s\": %u taps could not be saved to \"%s\" and are lost when the agent ends",
              inst.name.c_str(), unsigned(left), box->folder.c_str());
  lock.unlock();
  for (auto& c : conns) http_conn_close(c);
}
