/*
 * Turns reader changes, log lines, taps and settings changes into one-line JSON events for the
 * hub. Once live_events_install has registered the two callbacks, reader changes and log lines
 * arrive through them, while taps and settings changes come from direct calls. All of them end in
 * events_publish, which picks the listeners by kind bits and reader name.
 */
#include "taps/live_events.h"

#include <memory>

#include <cjson/cJSON.h>

#include "host/json.h"
#include "host/log.h"
#include "reader/reader.h"
#include "taps/event_hub.h"

namespace {
std::string one_line(const cJSON* item) { return cjson_line(item).value_or(""); }

const char* cloud_status_text(uint8_t status) {
  return status == 2 ? "Online" : status == 1 ? "Offline" : "No internet";
}

void on_reader_change(reader_instance& inst, reader_change change) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return;
  cJSON_AddStringToObject(root.get(), "name", inst.name.c_str());
  if (change == reader_change_cloud) {
    // The status is copied under data_lock, which is released before the JSON is built and
    // published.
    uint8_t status;
    {
      std::lock_guard guard(inst.data_lock);
      status = inst.cloud_status;
    }
    cJSON_AddStringToObject(root.get(), "status", cloud_status_text(status));
    events_publish(event_cloud, inst.name, "cloud", one_line(root.get()));
  } else {
    cJSON_AddBoolToObject(root.get(), "connected", change == reader_change_connected);
    events_publish(event_reader, inst.name, "reader", one_line(root.get()));
  }
}

void on_log_line(const std::string& line) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return;
  cJSON_AddStringToObject(root.get(), "line", line.c_str());
  events_publish(event_log, "", "log", one_line(root.get()));
}
}  // namespace

void live_events_install() {
  reader_set_change_observer(on_reader_change);
  agent_log_set_listener(on_log_line);
}

void live_publish_tap(const std::string& reader, const std::string& tap_json, bool to_clients) {
  if (tap_json.empty()) return;
  // Both bits go out in one publish, so a listener that asked for both kinds gets the tap once.
  // Without to_clients the mask is 2, and a listener of event_tap alone (1) is passed over, since
  // 2 & 1 is 0.
  events_publish(to_clients ? (event_tap | event_tap_any) : event_tap_any, reader, "tap", tap_json);
}

void live_publish_config_changed() { events_publish(event_config, "", "config", "{\"changed\":true}"); }
