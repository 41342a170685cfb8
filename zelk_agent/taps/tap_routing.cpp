#include "taps/tap_routing.h"

#include "cloud/cloud.h"
#include "host/settings.h"
#include "host/text.h"
#include "host/metrics.h"
#include "reader/reader.h"
#include "taps/live_events.h"
#include "taps/tap_queue.h"

namespace {
std::string feedback_text(const std::string& serial, const char* state_key, const char* cloud_key) {
  std::string text;
  if (!serial.empty()) text = state_read_string(serial, "Tap", state_key, "", 128);
  if (text.empty()) text = settings_read_string("Cloud", cloud_key, "", 128);
  return text;
}
}  // namespace

void tap_destinations(reader_instance& inst, const std::string& payload, const char* type, const char* uid) {
  uint32_t flags = inst.status_flags.load();
  std::string serial, hardware_serial;
  {
    std::lock_guard guard(inst.data_lock);
    serial = inst.serial_number;
    hardware_serial = inst.info.hardware_serial;
  }

  // Live listeners get every tap; tap streams and the queue those of readers that serve clients.
  bool to_clients = settings_read_uint(inst.name, "TapToServer", 0) != 0;
  tap_entry_ptr entry = tap_entry_build(inst.name, serial, hardware_serial, payload, type, uid);
  if (entry) live_publish_tap(inst.name, tap_entry_json(*entry), to_clients);
  if (to_clients) metrics_tap_delivery(inst.name, "server", entry && tap_queue_is_open());
  if (to_clients && tap_queue_is_open()) tap_queue_push(std::move(entry));

  bool failed = false;
  if (settings_read_uint(inst.name, "TapToUrl", 0) != 0 &&
      !send_tap_to_url(inst, type ? type : "", payload.c_str(), uid))
    failed = true;
  if ((flags & reader_status_led_active) && settings_read_uint(inst.name, "TapToCloud", 0) != 0 &&
      !send_tap_to_cloud(inst, type ? type : "", payload.c_str(), uid))
    failed = true;
  if (!failed) return;

  struct {
    int kind;
    const char* state_key;
    const char* cloud_key;
  } const kinds[] = {{0, "ErrorLED", "TapErrorLED"}, {1, "ErrorBeep", "TapErrorBeep"}, {2, "ErrorOutput", "TapErrorOutput"}};
  for (const auto& k : kinds) {
    std::string text = feedback_text(serial, k.state_key, k.cloud_key);
    if (!text.empty()) reader_feedback(inst, k.kind, text);
  }
}

void taps_install() {
  reader_set_tap_destinations(tap_destinations);
  live_events_install();
}
