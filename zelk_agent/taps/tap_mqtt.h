#pragma once
// Taps to the MQTT broker: one QoS 1 publish per tap on "<TopicPrefix>/<reader serial>/tap".
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "cloud/cloud.h"

// The topic of a reader's taps; the serial number is made a single, wildcard-free topic level.
std::string tap_mqtt_topic(const std::string& serial);
// The message: the custom URL's JSON body with the tap's ID, on one line.
std::optional<std::string> tap_mqtt_payload(const std::string& section, const tap_delivery& tap);
// One attempt; stop ends its waits (cancelled).
tap_send send_tap_to_mqtt(reader_instance& inst, const tap_delivery& tap, std::stop_token stop);
