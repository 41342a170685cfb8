#pragma once
// The agent's one connection to an MQTT broker ([Mqtt] Broker): taps go out over it as QoS 1
// publishes, and "<TopicPrefix>/status" says "online" (retained) while it is up and "offline" (the
// will, or our own last word at a stop) when it is not. A thread of its own keeps the connection;
// every wait of it, and of a publish, ends at its bound or at the stop.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

struct mqtt_broker {
  bool tls = false;
  std::string host;  // an IPv6 literal without its brackets
  uint16_t port = 0;
};
// "mqtt://host[:port]" (1883) or "mqtts://host[:port]" (8883), nothing after the port but an
// optional "/". False with the reason in why otherwise (user-info too: credentials go in User and
// Password, never in a URL that gets logged).
bool mqtt_parse_broker(const std::string& url, mqtt_broker& out, std::string* why = nullptr);

// [Mqtt] TopicPrefix, or "zelk/<host name>" when it is empty; trailing "/" removed.
std::string mqtt_topic_prefix();
// One topic level made of text from a reader: the wildcards "+" and "#", "/" and control
// characters become "_", so the text can neither name other topics nor subscribe widely.
std::string mqtt_topic_level(const std::string& text);

// Starts the connection thread (idle while [Mqtt] Broker is empty; settings are read again each
// second, and a change reconnects). Stop publishes "offline", disconnects and joins, within 2 s.
void mqtt_start();
void mqtt_stop();

enum class mqtt_result { delivered, failed, cancelled, not_configured };
// Publishes with QoS 1 and waits for the broker's acknowledgement: at most a few seconds for a
// connection, then at most 10 s for the answer. stop ends the wait (cancelled).
mqtt_result mqtt_publish(const std::string& topic, const std::string& payload, std::stop_token stop);

// Pause between connection attempts: first and ceiling in milliseconds (tests shorten them).
void mqtt_set_reconnect_pause(uint32_t first_ms, uint32_t max_ms);
