/*
 * Counts events in memory and renders them as Prometheus text, together with values the caller has
 * measured. The recording functions turn their arguments into label values, and one helper raises
 * the matching map entry under a mutex shared by the labelled families. Log lines go through an
 * atomic instead, so counting them never waits for a render. Rendering prints the labelled
 * counters under the mutex, then the unlabelled figures, then the caller's families.
 */
#include "host/metrics.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "host/clock.h"
#include "host/ini.h"

namespace {
// Read once during static initialisation and constant afterwards, so a later clock change does not
// move the reported start.
const int64_t process_start = calendar_seconds();

struct counter_family {
  const char* name;
  const char* help;
  std::vector<std::string> label_names;
  // Keyed by label values in the order of label_names. A combination has no entry until its first
  // event, and the map's ordering keeps the output sorted.
  std::map<std::vector<std::string>, uint64_t> values;
};

std::mutex counters_mutex;
counter_family taps{"zelk_taps_total", "Taps read from each reader.", {"reader"}, {}};
counter_family deliveries{"zelk_tap_deliveries_total",
                          "Tap deliveries by reader, destination (server, url, cloud, mqtt) and result (ok, failed).",
                          {"reader", "destination", "result"},
                          {}};
counter_family queue_drops{"zelk_tap_queue_dropped_total",
                           "Taps dropped from the poll queue unpolled, by reader and reason (expired, full).",
                           {"reader", "reason"},
                           {}};
counter_family heartbeats{"zelk_cloud_heartbeats_total", "Cloud heartbeats by reader and result (ok, failed).",
                          {"reader", "result"},
                          {}};
counter_family requests{"zelk_http_requests_total", "Requests answered by the local servers, by route and status code.",
                        {"route", "code"},
                        {}};
counter_family mqtt_publishes{"zelk_mqtt_publishes_total",
                              "QoS 1 publishes of taps to the MQTT broker by result (ok: acknowledged, failed).",
                              {"result"},
                              {}};
std::atomic<uint64_t> log_lines{0};

// A new combination starts at 0 and is raised to 1 here. A failed delivery from reader "door" to
// "url" counts under {"door", "url", "failed"}.
void add(counter_family& family, std::vector<std::string> labels) {
  std::lock_guard<std::mutex> guard(counters_mutex);
  ++family.values[std::move(labels)];
}

std::string number_text(double v) {
  // Handled first because printf would spell these values "nan" and "inf", not the way the text
  // format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole values print without a fraction or exponent, so 3.0 gives "3"; the bound keeps the cast
  // well inside int64_t.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(int64_t(v));
  char buf[32];
  // 17 significant digits let a double be read back exactly, at the price of 0.1 showing as
  // 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void render_head(std::string& out, const std::string& name, const std::string& help, const std::string& type) {
  out += "# HELP " + name + " " + metrics_escape_help(help) + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

// Without label names the braces are left out; with them, pairing stops at the shorter list.
void render_sample(std::string& out, const std::string& name, const std::vector<std::string>& label_names,
                   const std::vector<std::string>& values, const std::string& value) {
  out += name;
  if (!label_names.empty()) {
    out += "{";
    for (size_t i = 0; i < label_names.size() && i < values.size(); ++i) {
      if (i) out += ",";
      out += label_names[i] + "=\"" + metrics_escape_label(values[i]) + "\"";
    }
    out += "}";
  }
  out += " " + value + "\n";
}

void render_counters(std::string& out, const counter_family& family) {
  render_head(out, family.name, family.help, "counter");
  for (const auto& [labels, count] : family.values)
    render_sample(out, family.name, family.label_names, labels, std::to_string(count));
}
}  // namespace

void metrics_tap(const std::string& reader) { add(taps, {reader}); }

void metrics_tap_delivery(const std::string& reader, const char* destination, bool ok) {
  add(deliveries, {reader, destination, ok ? "ok" : "failed"});
}

void metrics_mqtt_publish(bool ok) { add(mqtt_publishes, {ok ? "ok" : "failed"}); }
void metrics_tap_queue_dropped(const std::string& reader, const char* reason) { add(queue_drops, {reader, reason}); }

void metrics_heartbeat(const std::string& reader, bool ok) { add(heartbeats, {reader, ok ? "ok" : "failed"}); }

void metrics_http_request(const std::string& route, int code) { add(requests, {route, std::to_string(code)}); }

// Relaxed order is enough because no other data is published through this count.
void metrics_log_line() { log_lines.fetch_add(1, std::memory_order_relaxed); }

int64_t metrics_process_start_time() { return process_start; }

// One pass over the input, so the backslashes it adds are not escaped again: a"b becomes a\"b.
std::string metrics_escape_label(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Quotes stay as they are, since help text is not quoted in the output.
std::string metrics_escape_help(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string metrics_render(const std::vector<metrics_family>& measured) {
  std::string out;
  {
    // One lock across the loop gives a single consistent view of the labelled families; events
    // recorded meanwhile wait.
    std::lock_guard<std::mutex> guard(counters_mutex);
    for (const counter_family* f : {&taps, &deliveries, &queue_drops, &heartbeats, &requests, &mqtt_publishes})
      render_counters(out, *f);
  }
  // Read after the lock is released, so this figure may be slightly newer than the counters above.
  render_head(out, "zelk_log_lines_total", "Lines written to the agent log.", "counter");
  render_sample(out, "zelk_log_lines_total", {}, {}, std::to_string(log_lines.load()));
  render_head(out, "zelk_settings_file_reads_total",
              "Settings and state files read whole from disk rather than served from the cache.", "counter");
  render_sample(out, "zelk_settings_file_reads_total", {}, {}, std::to_string(ini_file_reads()));
  render_head(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
  render_sample(out, "process_start_time_seconds", {}, {}, std::to_string(process_start));
  for (const auto& f : measured) {
    render_head(out, f.name, f.help, f.type);
    for (const auto& [labels, value] : f.samples) render_sample(out, f.name, f.label_names, labels, number_text(value));
  }
  return out;
}
