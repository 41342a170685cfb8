/*
 * Makes one attempt to deliver a tap over MQTT: builds the message and topic, publishes, and
 * translates the outcome into the tap_send value that tap_outbox_task acts on. Nothing is repeated
 * here; the outbox does the back-off and calls again.
 */
#include "taps/tap_mqtt.h"

#include <cjson/cJSON.h>

#include "host/json.h"
#include "host/log.h"
#include "net/mqtt_client.h"

std::string tap_mqtt_topic(const std::string& serial) {
  return mqtt_topic_prefix() + "/" + mqtt_topic_level(serial) + "/tap";
}

std::optional<std::string> tap_mqtt_payload(const std::string& section, const tap_delivery& tap) {
  auto json = build_tap_json(section, tap.serial, tap.hardware_serial, std::nullopt, tap.type, tap.payload,
                             tap.uid ? tap.uid->c_str() : nullptr, tap.time, tap.id);
  if (!json) return std::nullopt;
  // One line: consumers often read messages line by line.
  cjson_ptr root(cJSON_Parse(json->c_str()));
  if (!root) return std::nullopt;
  return cjson_line(root.get());
}

tap_send send_tap_to_mqtt(reader_instance& inst, const tap_delivery& tap, std::stop_token stop) {
  auto payload = tap_mqtt_payload(inst.name, tap);
  // Nothing has been sent yet, so the outbox keeps the tap pending and tries again after its
  // pause.
  if (!payload) {
    agent_log("Error creating JSON string");
    return tap_send::retry;
  }
  std::string topic = tap_mqtt_topic(tap.serial);
  switch (mqtt_publish(topic, *payload, stop)) {
    case mqtt_result::delivered:
      agent_log("Tap published to \"%s\"", topic.c_str());
      return tap_send::delivered;
    // The outbox counts no failure for this and leaves the tap's MQTT bit set.
    case mqtt_result::cancelled:
      return tap_send::cancelled;
    // Refused makes the outbox give up this destination for the tap, so taps don't pile up waiting
    // for a broker that isn't set.
    case mqtt_result::not_configured:
      agent_log("No MQTT broker");
      return tap_send::refused;
    case mqtt_result::failed:
      break;
  }
  agent_log("MQTT publish to \"%s\" failed", topic.c_str());
  return tap_send::retry;
}
