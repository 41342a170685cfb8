// Broker URLs and topic levels: what an operator or a reader can put into them.
#include <gtest/gtest.h>

#include "net/mqtt_client.h"

namespace {

struct url_row {
  const char* url;
  bool ok;
  bool tls;
  const char* host;
  uint16_t port;
};

TEST(MqttBrokerUrl, Table) {
  const url_row rows[] = {
      {"mqtt://127.0.0.1", true, false, "127.0.0.1", 1883},
      {"mqtts://broker.example:9883/", true, true, "broker.example", 9883},
      {"mqtts://broker.example", true, true, "broker.example", 8883},
      {"mqtt://[::1]:1884", true, false, "::1", 1884},
      {"mqtt://[::1]", true, false, "::1", 1883},
      {"http://127.0.0.1:1883", false, false, "", 0},
      {"mqtt://user:pw@127.0.0.1:1883", false, false, "", 0},  // credentials never ride in the URL
      {"mqtt://127.0.0.1:0", false, false, "", 0},
      {"mqtt://127.0.0.1:65536", false, false, "", 0},
      {"mqtt://127.0.0.1:18x3", false, false, "", 0},
      {"mqtt://127.0.0.1:", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://host/topic", false, false, "", 0},
      {"mqtt://ho st:1883", false, false, "", 0},
      {"mqtt://[::1:1883", false, false, "", 0},
  };
  for (const auto& row : rows) {
    mqtt_broker b;
    std::string why;
    EXPECT_EQ(mqtt_parse_broker(row.url, b, &why), row.ok) << row.url;
    if (!row.ok) {
      EXPECT_FALSE(why.empty()) << row.url;
      continue;
    }
    EXPECT_EQ(b.tls, row.tls) << row.url;
    EXPECT_EQ(b.host, row.host) << row.url;
    EXPECT_EQ(b.port, row.port) << row.url;
  }
}

TEST(MqttTopicLevel, ReaderTextCannotWidenOrLeaveItsLevel) {
  EXPECT_EQ(mqtt_topic_level("SIM00001"), "SIM00001");
  EXPECT_EQ(mqtt_topic_level("a/b+c#d"), "a_b_c_d");
  EXPECT_EQ(mqtt_topic_level(std::string("x\ny\0z", 5)), "x_y_z");
  EXPECT_EQ(mqtt_topic_level(""), "_");
}

}  // namespace
