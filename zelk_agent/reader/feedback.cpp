// Feedback commands: the reader's LED, its buzzer and its outputs, as the cloud or a failed tap asks.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/clock.h"
#include "host/log.h"
#include "host/text.h"
#include "reader/reader.h"
#include "reader/reader_internal.h"

namespace {
using port_guard = std::unique_lock<std::recursive_timed_mutex>;

uint64_t task_now(const reader_instance& inst) { return inst.clock ? inst.clock() : tick_ms(); }

bool starts_nocase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_nocase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Each runs with port_lock held; `binding` is the OSDP binding of a reader in OSDP mode, else null.

void feedback_led(reader_instance& inst, const reader_osdp_binding* binding, const std::string& text) {
  if (!starts_nocase(text, "?led")) return;
  led_pattern p = led_pattern_parse(text.size() > 5 ? text.substr(5) : std::string());
  if (p.fields < 2) p.on = p.off = p.count = 0;
  else {
    if (p.fields < 3) p.off = 0;
    if (p.fields < 4) p.count = 1;
  }
  uint16_t on = static_cast<uint16_t>(p.on), off = static_cast<uint16_t>(p.off);
  uint8_t count = static_cast<uint8_t>(p.count);
  bool sent;
  if (binding) {
    port_guard inner(inst.port_lock, std::defer_lock);
    sent = binding->led && reader_port_lock(inst, inner, 5000) &&
           binding->led(inst, p.colour, on, off, count, p.parameter ? p.parameter->c_str() : nullptr,
                        p.parameter2 ? p.parameter2->c_str() : nullptr);
  } else {
    com_port_write(inst.port, text + "\n");
    sent = true;
  }
  // The status LED stays off the reader while the pattern shows.
  if (sent) inst.feedback_until_tick = task_now(inst) + (static_cast<uint64_t>(on) + off) * count;
}

void feedback_beep(reader_instance& inst, const reader_osdp_binding* binding, const std::string& text) {
  if (!starts_nocase(text, "?beep")) return;
  if (!binding) {
    com_port_write(inst.port, text + "\n");
    return;
  }
  beep_pattern b = beep_pattern_parse(text);
  port_guard inner(inst.port_lock, std::defer_lock);
  if (binding->buzzer && reader_port_lock(inst, inner, 5000))
    binding->buzzer(inst, static_cast<uint16_t>(b.on), static_cast<uint16_t>(b.off), static_cast<uint8_t>(b.count),
                    static_cast<uint8_t>(b.extra));
}

void feedback_output(reader_instance& inst, const reader_osdp_binding* binding, const std::string& text) {
  if (text[0] != '>') return;
  if (!binding) {
    com_port_write(inst.port, text + "\n");
    // Newer firmware answers; left queued, the answer would be read as a tap.
    if (inst.info.firmware_version[0] >= 2) {
      std::string line;
      com_port_read_line(inst.port, line, 80, static_cast<uint32_t>(10 * text.size() + 50));
    }
    return;
  }
  // ">first:second:data": the first character of each of the first two fields, then the data.
  std::string body = text.substr(1);
  size_t c1 = body.find(':');
  std::string part1 = body.substr(0, c1);
  std::string rest = c1 == std::string::npos ? std::string() : body.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string part2 = rest.substr(0, c2);
  std::string part3 = c2 == std::string::npos ? std::string() : rest.substr(c2 + 1);
  if (binding->output)
    binding->output(inst, part1.empty() ? '\0' : part1[0], part2.empty() ? '\0' : part2[0], cut(part3, 252));
}

}  // namespace

beep_pattern beep_pattern_parse(const std::string& input) {
  std::string_view rest(input);
  if (!rest.empty() && rest[0] == '?') rest.remove_prefix(1);
  if (rest.size() >= 5 && equals_nocase(rest.substr(0, 5), "beep ")) rest.remove_prefix(5);
  // on (ended by a blank or a comma), then off, count and a fourth value separated by commas.
  std::string s(rest);
  size_t first_end = s.find_first_of(" ,");
  beep_pattern b;
  b.on = parse_uint_text(s.substr(0, first_end));
  b.off = b.on;
  uint32_t* targets[] = {&b.off, &b.count, &b.extra};
  std::string tail = first_end == std::string::npos ? std::string() : s.substr(first_end + 1);
  for (int i = 0; i < 3 && !tail.empty(); ++i) {
    size_t comma = tail.find(',');
    std::string field = trim_blanks(tail.substr(0, comma));
    if (!field.empty()) *targets[i] = parse_uint_text(field);
    tail = comma == std::string::npos ? std::string() : tail.substr(comma + 1);
  }
  return b;
}

bool reader_queue_feedback(reader_instance& inst, const feedback_actions& actions) {
  reader_feedback_request request;
  for (const auto& action : actions) {
    // reader_feedback refuses these anyway; left out, they take no place in the queue.
    if (action.command.empty() || action.command.find_first_of("\r\n") != std::string::npos) continue;
    request.actions.push_back(action);
  }
  if (request.actions.empty()) return true;
  if (reader_request_push(inst, std::move(request))) return true;
  agent_log("Request queue of \"%s\" full: feedback not given", inst.name.c_str());
  return false;
}

void reader_feedback(reader_instance& inst, feedback_kind kind, const std::string& text) {
  // Written raw: a line end inside would start a further reader command.
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) return;
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!reader_port_lock(inst, lock, 1000)) return;
  const bool osdp = inst.osdp_mode;
  auto binding = osdp ? reader_osdp_binding_get() : reader_osdp_binding{};
  const reader_osdp_binding* to = osdp ? &binding : nullptr;
  switch (kind) {
    case feedback_kind::led:
      feedback_led(inst, to, text);
      break;
    case feedback_kind::beep:
      feedback_beep(inst, to, text);
      break;
    case feedback_kind::output:
      feedback_output(inst, to, text);
      break;
    default:
      break;
  }
}
