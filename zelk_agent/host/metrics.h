#pragma once
// Counters of what the agent did since it started, for GET /metrics (Prometheus text format 0.0.4).
// Callers add with one line; nothing here holds a payload, only names, results and counts.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

void metrics_tap(const std::string& reader);
// destination: "server" (the poll queue), "url", "cloud" or "mqtt".
void metrics_tap_delivery(const std::string& reader, const char* destination, bool ok);
// One QoS 1 publish of a tap to the MQTT broker: acknowledged, or not.
void metrics_mqtt_publish(bool ok);
// A tap that left the poll queue unpolled; reason "expired" or "full".
void metrics_tap_queue_dropped(const std::string& reader, const char* reason);
void metrics_heartbeat(const std::string& reader, bool ok);
void metrics_http_request(const std::string& route, int code);
void metrics_log_line();

// Calendar seconds at which this process started.
int64_t metrics_process_start_time();

// A family of samples measured at the moment of the scrape (gauges such as a reader's connection).
struct metrics_family {
  std::string name, help, type = "gauge";
  std::vector<std::string> label_names;
  std::vector<std::pair<std::vector<std::string>, double>> samples;  // label values, value
};
// The whole text: the counters above, then the given families.
std::string metrics_render(const std::vector<metrics_family>& measured);

// Label value and help text as the text format wants them escaped.
std::string metrics_escape_label(const std::string& value);
std::string metrics_escape_help(const std::string& text);
