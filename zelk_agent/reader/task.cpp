/*
 * Runs the loop of one reader: reader_task connects, then repeats poll, pause and queued requests
 * until a stop is asked for. A poll talks to the device over a text or an OSDP path, routes a tag
 * found on the text path, then refreshes the status LED and checks the device's event bits. Pacing
 * rests on tick fields in the instance, which are compared with task_now. The port lock is
 * recursive, so a poll holds it while the functions it calls take it again. Status events only
 * change flags and reset a tick; the LED is redrawn later by reader_status_led.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "host/watchdog.h"
#include "reader/reader.h"
#include "reader/reader_file.h"
#include "reader/reader_internal.h"

namespace {
uint64_t task_now(const reader_instance& inst) { return inst.clock ? inst.clock() : tick_ms(); }


using port_guard = std::unique_lock<std::recursive_timed_mutex>;
using std::chrono::milliseconds;

// Leading hex digits as a number (0 when none).
uint32_t parse_hex_prefix(std::string_view text) { return static_cast<uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 16)); }

template <class... Fns>
struct overloaded : Fns... {
  using Fns::operator()...;
};
template <class... Fns>
overloaded(Fns...) -> overloaded<Fns...>;  // clang 16 does not deduce aggregates by itself

void execute_request(reader_instance& inst, reader_request& request) {
  std::visit(overloaded{
                 [](std::monostate) {},
                 [&](reader_write_file_request& r) { reader_write_file(inst, r.name, r.hash, r.timestamp, r.data); },
                 [&](reader_reboot_request&) { reader_reboot(inst); },
                 [&](reader_tap_request& r) {
                   // An absent type or UID goes on as null, not as an empty text; the pointers
                   // live only as long as the request.
                   reader_route_tap(inst, r.payload, r.type ? r.type->c_str() : nullptr,
                                    r.uid ? r.uid->c_str() : nullptr);
                 },
                 [&](reader_feedback_request& r) {
                   for (const auto& action : r.actions) reader_feedback(inst, action.kind, action.command);
                 },
             },
             request);
}

}  // namespace

// Splits "colour,on,off,count:parameter@parameter2" after an optional "?" and "led ". "?led
// FF0000,200,100,3:a@b" gives the colour, 200, 100, 3, fields 4, parameter "a" and parameter2 "b".
// A missing part leaves its member as led_pattern sets it up.
led_pattern led_pattern_parse(const std::string& input) {
  led_pattern p;
  std::string_view text(input);
  if (!text.empty() && text[0] == '?') text.remove_prefix(1);
  if (text.size() >= 3 && equals_nocase(text.substr(0, 3), "led") && (text.size() == 3 || text[3] == ' '))
    text.remove_prefix(text.size() == 3 ? 3 : 4);
  size_t colon = text.find(':');
  std::string_view values = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view params = text.substr(colon + 1);
    size_t at = params.find('@');
    p.parameter = std::string(params.substr(0, at));
    if (at != std::string_view::npos) p.parameter2 = std::string(params.substr(at + 1));
  }
  // colour[,on[,off[,count]]]; the fields count up to the first one that is missing or not a number.
  uint32_t* targets[] = {&p.colour, &p.on, &p.off, &p.count};
  for (int i = 0; i < 4; ++i) {
    size_t comma = values.find(',');
    std::string field = trim_blanks(values.substr(0, comma));
    unsigned char first = field.empty() ? 0 : static_cast<unsigned char>(field[0]);
    // Only the first character is tested, which turns away an empty field or a sign; "FF0000,,100"
    // stops at the empty second field with fields at 1.
    if (i == 0 ? !std::isxdigit(first) : !std::isdigit(first)) break;
    *targets[i] = i == 0 ? parse_hex_prefix(field) : parse_uint_text(field);
    p.fields = i + 1;
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  return p;
}

// With any timing the text is like "LED FF0000,3000,3000,5"; with on, off and count all 0 it is
// just "LED FF0000". The mask keeps the colour at six digits, and parameter2 is dropped when there
// is no parameter.
std::string reader_led_command(uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint8_t count,
                               const char* parameter, const char* parameter2) {
  char buf[64];
  if (on_ms || off_ms || count)
    std::snprintf(buf, sizeof buf, "LED %06X,%d,%d,%d", colour & 0xFFFFFFu, on_ms, off_ms, count);
  else
    std::snprintf(buf, sizeof buf, "LED %06X", colour & 0xFFFFFFu);
  std::string command = buf;
  if (parameter) {
    command += ":";
    command += parameter;
    if (parameter2) {
      command += "@";
      command += parameter2;
    }
  }
  return cut(command, 99);
}

void reader_led(reader_instance& inst, uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint8_t count,
                const char* parameter, const char* parameter2) {
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!reader_port_lock(inst, lock, 1000)) return;
  if (inst.osdp_mode) {
    auto binding = reader_osdp_binding_get();
    if (binding.led) binding.led(inst, colour, on_ms, off_ms, count, parameter, parameter2);
    return;
  }
  reader_command(inst.port, reader_led_command(colour, on_ms, off_ms, count, parameter, parameter2), nullptr);
}

void reader_status_event(reader_instance& inst, int event) {
  // The old flags are kept so that an event that repeats the present state, such as network_up
  // with 0x08 already set, does not restart a running pattern.
  uint32_t before = inst.status_flags.load();
  switch (event) {
    case network_up:
      inst.status_flags.fetch_or(0x08);
      break;
    case network_down:
      inst.status_flags.fetch_and(~0x38u);
      break;
    case heartbeat_ok:
      inst.status_flags.fetch_or(0x78);
      break;
    case heartbeat_failed:
      inst.status_flags.fetch_and(~0x30u);
      break;
    case cloud_on:
      inst.status_flags.fetch_or(0x40);
      inst.status_flags.fetch_and(~0x80u);
      break;
    case cloud_off:
      inst.status_flags.fetch_or(0x80);
      inst.status_flags.fetch_and(~0x78u);
      break;
    default:
      return;
  }
  // Tick 0 makes the pattern due, so reader_status_led redraws it even after tick_never.
  if (inst.status_flags.load() != before) inst.status_led_tick = 0;
}

void reader_status_led(reader_instance& inst) {
  uint64_t now = task_now(inst);
  // Until this tick the status pattern holds back, so it does not overwrite feedback.
  if (now < inst.feedback_until_tick) return;
  inst.feedback_until_tick = 0;
  if (now < inst.status_led_tick) return;
  uint32_t flags = inst.status_flags.load();
  if (!(flags & (reader_status_led_active | reader_status_led_off))) {
    bool changed;
    {
      std::lock_guard<std::mutex> guard(inst.data_lock);
      changed = inst.cloud_status != 1;
      inst.cloud_status = 1;
      // Nothing is shown in this state, so no redraw is due until reader_status_event sets the
      // tick back to 0.
      inst.status_led_tick = tick_never;
    }
    if (changed) reader_notify_change(inst, reader_change_cloud);
    return;
  }
  port_guard lock(inst.port_lock, std::defer_lock);
  // status_led_tick is left as it is here, so the next call tries again.
  if (!reader_port_lock(inst, lock, 1000)) return;

  uint8_t cloud_status;
  if (flags & reader_status_led_off) {
    inst.status_flags.fetch_and(~reader_status_led_off);
    reader_led(inst, 0, 0, 0, 0);
    cloud_status = 1;
    inst.status_led_tick = tick_never;
  } else {
    enum { heartbeat, online, no_cloud, no_network } which;
    if ((flags & reader_status_cloud_online) && (flags & reader_status_heartbeat_show)) {
      which = heartbeat;
      // The heartbeat pattern is shown once: with this bit gone, the redraw after its period picks
      // online, unless the bit has been set again. With the default pattern that period is (500 +
      // 0) * 1 = 500.
      inst.status_flags.fetch_and(~reader_status_heartbeat_show);
    } else if (flags & reader_status_cloud_online) {
      which = online;
    } else if (flags & reader_status_network_up) {
      which = no_cloud;
    } else {
      which = no_network;
    }
    // Both tables are indexed by which, so their order must match the enum above.
    static const char* const keys[] = {"LEDHeartbeat", "LEDOnline", "LEDNoCloud", "LEDNoNetwork"};
    static const char* const defaults[] = {"000000,500,0,1", "1EBBCF", "FF0000,3000,3000,5", "FF0000,1000,1000,15"};
    std::string serial;
    {
      std::lock_guard<std::mutex> guard(inst.data_lock);
      serial = inst.serial_number;
    }
    std::string text = cut(reader_cloud_value(serial, "status", keys[which], keys[which], defaults[which]), 99);
    led_pattern p = led_pattern_parse(text);
    if (p.fields == 0) {
      // No colour at all: the built-in pattern of this status.
      led_pattern d = led_pattern_parse(which == heartbeat ? "000000,500,0,1" : defaults[which]);
      p.colour = d.colour;
      p.on = d.on;
      p.off = d.off;
      p.count = d.count;
    } else {
      // Timing the text left out is filled in here: "FF0000" gives a steady colour, "FF0000,200"
      // gives 200 on, 0 off, once.
      if (p.fields < 2) p.on = 0, p.off = 0, p.count = 0;
      else {
        if (p.fields < 3) p.off = 0;
        if (p.fields < 4) p.count = 1;
      }
    }
    const char* param = p.parameter ? p.parameter->c_str() : nullptr;
    const char* param2 = p.parameter2 ? p.parameter2->c_str() : nullptr;
    uint64_t period;
    if (which == online) {
      // Steady colour: timing fields are ignored.
      reader_led(inst, p.colour, 0, 0, 0, param, param2);
      period = 0;
    } else {
      uint16_t on = static_cast<uint16_t>(p.on), off = static_cast<uint16_t>(p.off);
      uint8_t count = static_cast<uint8_t>(p.count);
      if (off != 0) reader_led(inst, 0, 0, 0, 0);
      reader_led(inst, p.colour, on, off, count, param, param2);
      // Time the pattern takes: "FF0000,3000,3000,5" gives (3000 + 3000) * 5 = 30000, after which
      // a redraw is due. Period 0 means the LED stays as set until a status event.
      period = (static_cast<uint64_t>(on) + off) * count;
    }
    inst.status_led_tick = period ? task_now(inst) + period : tick_never;
    cloud_status = which == heartbeat || which == online ? 2 : which == no_cloud ? 1 : 0;
  }
  // Gives up only this function's hold; when reader_poll is the caller, the recursive lock stays
  // with this thread during the notification.
  lock.unlock();
  bool changed;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    changed = inst.cloud_status != cloud_status;
    inst.cloud_status = cloud_status;
  }
  if (changed) reader_notify_change(inst, reader_change_cloud);
}

void reader_check_events(reader_instance& inst) {
  if (task_now(inst) < inst.events_tick) return;
  uint32_t bits = 0;
  bool have = false;
  if (inst.osdp_mode) {
    port_guard lock(inst.port_lock, std::defer_lock);
    if (!reader_port_lock(inst, lock, 5000)) {
      // The OSDP path waits a full 5000 before the next try; the text path below leaves
      // events_tick alone and tries again at the next poll.
      inst.events_tick = task_now(inst) + 5000;
      return;
    }
    auto binding = reader_osdp_binding_get();
    have = binding.events && binding.events(inst, bits);
  } else {
    port_guard lock(inst.port_lock, std::defer_lock);
    if (!reader_port_lock(inst, lock, 1000)) return;
    std::string reply;
    if (reader_command(inst.port, "events", &reply, 100) && !equals_nocase(reply, "FAIL")) {
      // The reply is hex text: "5" sets bits 4 and 1, so the reader is reconnected and the change
      // is logged.
      bits = parse_hex_prefix(reply);
      have = true;
    }
  }
  if (have && (bits & 4)) {
    reader_disconnect(inst);
    reader_connect(inst);
  }
  if (have && (bits & 1)) agent_log("ZELK config changed");
  inst.events_tick = task_now(inst) + 5000;
}

// The port is held for the whole round, so no other thread that takes this lock gets between a
// tag's payload, type and UID.
void reader_poll(reader_instance& inst) {
  port_guard lock(inst.port_lock, std::defer_lock);
  // next_poll_tick is not moved on this way out, so the poll is still due in the task's next turn.
  if (!reader_port_lock(inst, lock, 1000)) return;
  if (reader_connect(inst)) {
    if (inst.osdp_mode) {
      port_guard inner(inst.port_lock, std::defer_lock);
      bool online = false;
      if (reader_port_lock(inst, inner, 5000)) {
        auto binding = reader_osdp_binding_get();
        online = binding.refresh_online && binding.refresh_online(inst);
        inner.unlock();
        if (online) {
          reader_status_led(inst);
          reader_check_events(inst);
        } else {
          reader_disconnect(inst);
        }
      } else {
        reader_disconnect(inst);
      }
    } else {
      std::string payload;
      inst.poll_answered = reader_command(inst.port, "r", &payload, 100);
      // An empty reply or "OK" brings no tag to route; poll_answered still records that the device
      // replied.
      if (inst.poll_answered && !payload.empty() && !equals_nocase(payload, "OK")) {
        std::string type;
        if (inst.type_query_supported) {
          // A failure turns TYPE off for later polls too, and this poll falls through to "t", so
          // the tag at hand is still asked for its type.
          if (!reader_command(inst.port, "TYPE", &type, 16) || equals_nocase(type, "FAIL")) {
            inst.type_query_supported = false;
            type.clear();
          }
        }
        if (!inst.type_query_supported) reader_command(inst.port, "t", &type, 16);
        std::string uid;
        if (inst.info.api_level > 3) reader_command(inst.port, "uid", &uid, 32);
        reader_route_tap(inst, payload, type.c_str(), uid.c_str());
      }
      reader_status_led(inst);
      reader_check_events(inst);
    }
  }
  lock.unlock();
  // Counted from the end of the poll, so a slow one moves the next back instead of making polls
  // pile up.
  inst.next_poll_tick = task_now(inst) + (inst.osdp_mode ? 50 : reader_poll_ms(inst));
}

uint32_t reader_poll_ms(reader_instance& inst) {
  // Looked up once a second, not at every poll: each look-up asks the file system whether the settings
  // file changed, which at short intervals is a good part of an idle poll's cost.
  const uint64_t now = task_now(inst);
  if (inst.poll_ms != 0 && now >= inst.poll_ms_tick && now - inst.poll_ms_tick < 1000) return inst.poll_ms;
  uint32_t ms = settings_read_uint(inst.name, "PollMs", reader_poll_ms_default);
  // 0 is what an empty or unreadable value gives: the default, not the fastest rhythm.
  uint32_t kept = ms == 0 ? reader_poll_ms_default : std::clamp(ms, reader_poll_ms_min, reader_poll_ms_max);
  // Told once per value, not at every poll.
  if (kept != ms && inst.poll_ms_refused != ms)
    agent_log("PollMs=%u of %s is outside %u..%u; using %u", ms, inst.name.c_str(), reader_poll_ms_min,
              reader_poll_ms_max, kept);
  // -1 equals no uint32_t value, so an accepted setting clears the memory and the same refused
  // value is logged again if it returns.
  inst.poll_ms_refused = kept != ms ? int64_t(ms) : -1;
  inst.poll_ms = kept;
  inst.poll_ms_tick = now;
  return kept;
}

uint32_t reader_task_pause(const reader_instance& inst) {
  if (inst.osdp_mode) return 25;
  // A text reader sleeps until its next poll: requests and the stop wake it (task_wake), so there is
  // nothing to look at in between. The bound only guards against a clock that jumps.
  uint64_t now = task_now(inst);
  // Next poll at 10250 and now 10000 gives 250, held to reader_poll_ms_max; a poll already due
  // gives 1, never 0.
  return inst.next_poll_tick > now
             ? static_cast<uint32_t>(std::min<uint64_t>(reader_poll_ms_max, inst.next_poll_tick - now))
             : 1;
}

void reader_task(reader_instance& inst) {
  watchdog_slot watched("the reader task of " + inst.name);
  agent_log("Start ZELK task");
  {
    port_guard lock(inst.port_lock, std::defer_lock);
    if (reader_port_lock(inst, lock, 1000) && reader_connect(inst)) reader_status_led(inst);
  }
  // Set even when the lock or the connection failed, so a waiter is not held up; the polls below
  // keep trying to connect.
  inst.task_started.set();
  // A text reader's pause also watches its port (see com_port_pause); the event's set() ends it. The waker
  // holds the pause: a set() on another thread may still be calling it after this task has returned.
  auto pause = std::make_shared<com_port_pause>();
  auto pause_waker = inst.task_wake.also_wake([pause] { pause->wake(); });
  while (!inst.stop.stop_requested()) {
    watchdog_beat();
    if (task_now(inst) >= inst.next_poll_tick) reader_poll(inst);
    // The pause ends at once on a request or the stop. Reset before the queue is emptied, so a push
    // that comes meanwhile leaves the event set for the next pause.
    const uint32_t pause_ms = reader_task_pause(inst);
    if (inst.osdp_mode) inst.task_wake.wait_ms(pause_ms);
    else if (!inst.task_wake.is_set()) pause->sleep(inst.port, pause_ms);
    inst.task_wake.reset();
    reader_request request;
    // The queue is emptied before the stop is looked at again, so requests already queued when the
    // stop ends the pause still run.
    while (reader_request_pop(inst, request)) {
      execute_request(inst, request);
      request = reader_request{};
    }
  }
}
