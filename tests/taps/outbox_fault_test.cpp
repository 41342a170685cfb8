// The agent program with a simulated reader and the cloud simulator (which also serves the custom
// URL): tap deliveries through endpoints that fail in the ways real ones do, restarts with taps
// waiting in the outbox, and stops in the middle of it all.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_sim_client.h"
#include "host/settings.h"
#include "platform/local_time.h"
#include "reader_sim_client.h"
#include "support/temp_env.h"
#include "web/http_test_client.h"

namespace fs = std::filesystem;
using testenv::eventually;

namespace {

std::string body_payload(const std::string& body) {
  cJSON* root = cJSON_Parse(body.c_str());
  cJSON* item = cJSON_GetObjectItem(root, "payload");
  std::string value = cJSON_IsString(item) ? item->valuestring : "";
  cJSON_Delete(root);
  return value;
}

class OutboxFaults : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(testenv::agent_executable())) GTEST_SKIP() << "the agent program is not built";
    ASSERT_TRUE(cloud_test::pki().ok);
    ASSERT_TRUE(cloud.started());
    ASSERT_TRUE(reader.started());
    base = cloud.base();
    web_port = testenv::free_port();
    testenv::write_file(data.settings(),
                        "[Cloud]\nCertBundleFile=" + cloud_test::pki().bundle + "\nDiscoveryURL=" + base +
                            "/discovery\nFileURL=" + base + "/v1/config\nHeartbeatURL=" + base +
                            "/v1/heartbeat\nAuthURL=" + base + "/v1/auth\nTapURL=" + base + "/v1/tap\nConnTestUrl=" +
                            base + "/conntest\nTapRetries=0\nTapErrorBeep=?beep 77\n[Net]\nConnectTimeout=1000\nRecvTimeout=1000\n" +
                            "[Log]\nFileName=" + log_path() + "\n[Update]\nAgentVersionURL=http://127.0.0.1:9/v.txt\n" +
                            "AgentInstallerURL=http://127.0.0.1:9/a.msi\n[WebServers]\nDefaultWebServer=WebServer\n" +
                            "[WebServer]\nPort=" + std::to_string(web_port) + "\nTapServer=1\n[ZELKs]\n1=Front\n" +
                            "[Front]\nPort=" + reader.port() + "\nTapToServer=1\nTapPollTimeout=0\nTapUrl=" + base +
                            "/custom/t\n");
    ASSERT_TRUE(cloud.ok("hang 1.5"));
  }

  std::string log_path() const { return data.path() + "/agent.log"; }
  std::string log_text() const { return testenv::read_file(log_path()); }
  std::string outbox_folder() const { return data.path() + "/state/outbox/front"; }
  size_t outbox_files() const {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(outbox_folder(), ec))
      if (e.path().extension() == ".tap") ++n;
    return n;
  }

  // Deliveries to the custom URL, or to the cloud, that were answered normally: their payloads in order.
  std::vector<std::string> delivered(const std::string& endpoint, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests(endpoint)) {
      std::string p = body_payload(r.body);
      if (r.fault.empty() && p.rfind(prefix, 0) == 0) out.push_back(p);
    }
    return out;
  }
  size_t faulty(const std::string& endpoint) {
    auto all = cloud.requests(endpoint);
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return !r.fault.empty(); });
  }

  bool reader_up(bool cloud_online) {
    return eventually([&] {
      std::string s = webtest::get(web_port, "/getstatus").body;
      return s.find("\"SerialNumber\"") != std::string::npos &&
             (!cloud_online || s.find("\"Online\"") != std::string::npos);
    }, 20000, 100);
  }

  // Every tap reaches the poll queue at once, whatever the deliveries are doing.
  void tap_and_poll(const std::vector<std::string>& payloads) {
    std::vector<std::string> polled;
    for (const auto& p : payloads) {
      ASSERT_TRUE(reader.tap(p, "T", "04A1"));
      ASSERT_TRUE(eventually([&] {
        std::string body = webtest::get(web_port, "/polltap").body;
        return body.find(p) != std::string::npos;
      }, 5000, 50)) << p;
    }
  }

  // Types "q" (or sends `signal`); true when the agent ended cleanly within 10 s.
  bool stop_within_10s(testenv::console_agent& agent, double& seconds, int signal = 0) {
    auto start = std::chrono::steady_clock::now();
    bool ok = agent.stop(10000, signal);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok;
  }

  testenv::data_folder data;
  cloud_test::cloud_sim cloud;
  reader_sim reader;
  std::string base;
  uint16_t web_port = 0;
};

struct fault_row {
  const char* name;
  const char* endpoint;  // custom URL or cloud tap API
  const char* fault;
};

class OutboxFaultRows : public OutboxFaults, public ::testing::WithParamInterface<fault_row> {};

TEST_P(OutboxFaultRows, NeverHoldTheReaderAndEveryTapArrivesOnce) {
  const fault_row& row = GetParam();
  const bool to_cloud = std::string(row.endpoint) == "tap";
  settings_write_uint("Front", "TapToUrl", to_cloud ? 0 : 1);
  settings_write_uint("Front", "TapToCloud", to_cloud ? 1 : 0);
  settings_write_uint("Front", "CloudSync", to_cloud ? 1 : 0);
  ASSERT_TRUE(cloud.ok(std::string("fault ") + row.endpoint + " " + row.fault));
  const std::vector<std::string> taps = {"tap-1", "tap-2", "tap-3"};

  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(reader_up(to_cloud));
  tap_and_poll(taps);
  EXPECT_TRUE(eventually([&] { return faulty(row.endpoint) >= 1; }, 15000, 50));
  EXPECT_TRUE(delivered(row.endpoint, "tap-").empty());
  // The failure shows on the reader: played by its reader task, not by the delivering thread.
  EXPECT_TRUE(eventually([&] {
    auto lines = reader.lines();
    return std::find(lines.begin(), lines.end(), "?beep 77") != lines.end();
  }, 10000, 50));

  // The endpoint answers again: the waiting taps go out in order, each once.
  ASSERT_TRUE(cloud.ok(std::string("fault ") + row.endpoint + " none"));
  EXPECT_TRUE(eventually([&] { return delivered(row.endpoint, "tap-").size() >= taps.size(); }, 30000, 50));
  // An empty outbox means nothing is left to send again: only then is the list complete.
  EXPECT_TRUE(eventually([&] { return outbox_files() == 0; }, 5000, 50));
  EXPECT_EQ(delivered(row.endpoint, "tap-"), taps);

  // A stop in the middle of a failing delivery.
  ASSERT_TRUE(cloud.ok(std::string("fault ") + row.endpoint + " " + row.fault));
  size_t before = faulty(row.endpoint);
  ASSERT_TRUE(reader.tap("stop-1", "T", "04A1"));
  EXPECT_TRUE(eventually([&] { return faulty(row.endpoint) > before; }, 10000, 20));
  double seconds = 0;
  EXPECT_TRUE(stop_within_10s(agent, seconds)) << seconds << " s";
  std::printf("[ figures  ] %s: stop took %.2f s\n", row.name, seconds);
  EXPECT_EQ(outbox_files(), 1u);  // the undelivered tap waits on disk
}

INSTANTIATE_TEST_SUITE_P(Table, OutboxFaultRows,
                         ::testing::Values(fault_row{"custom URL hangs", "custom", "hang"},
                                           fault_row{"custom URL drips its reply", "custom", "drip"},
                                           fault_row{"custom URL answers 500", "custom", "500"},
                                           fault_row{"cloud down, then back", "tap", "down"}),
                         [](const auto& info) { return std::string(info.param.endpoint) + "_" + info.param.fault; });

TEST_F(OutboxFaults, TapsWaitingAtARestartAreSentOnceInOrder) {
  settings_write_uint("Front", "TapToUrl", 1);
  ASSERT_TRUE(cloud.ok("fault custom down"));
  const std::vector<std::string> taps = {"restart-1", "restart-2", "restart-3"};
  {
    testenv::console_agent agent;
    ASSERT_TRUE(reader_up(false));
    tap_and_poll(taps);
    EXPECT_TRUE(eventually([&] { return faulty("custom") >= 1; }, 10000, 50));
    double seconds = 0;
    EXPECT_TRUE(stop_within_10s(agent, seconds)) << seconds << " s";
  }
  EXPECT_EQ(outbox_files(), taps.size());
  EXPECT_TRUE(delivered("custom", "restart-").empty());

  ASSERT_TRUE(cloud.ok("fault custom none"));
  testenv::console_agent agent;
  EXPECT_TRUE(eventually([&] { return delivered("custom", "restart-").size() >= taps.size(); }, 20000, 100));
  EXPECT_TRUE(eventually([&] { return outbox_files() == 0; }, 5000, 50));
  EXPECT_EQ(delivered("custom", "restart-"), taps);
  EXPECT_NE(log_text().find("Outbox of \"Front\": 3 taps waiting from before"), std::string::npos);
  EXPECT_TRUE(agent.stop());
}

// However the operator stops or restarts the agent, a delivery that the peer never answers, with the
// agent's own time-outs far off, ends with it: the stop ends the wait, not a time-out.
TEST_F(OutboxFaults, EveryWayOfStoppingEndsAHangingDeliveryWithinTenSeconds) {
  settings_write_uint("Front", "TapToUrl", 1);
  settings_write_uint("Net", "RecvTimeout", 120000);
  ASSERT_TRUE(cloud.ok("hang 120"));
  ASSERT_TRUE(cloud.ok("fault custom hang"));
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  struct way {
    const char* name;
    int signal;
    bool restart;
  };
  for (const way& w : {way{"q", 0, false}, way{"SIGTERM", SIGTERM, false}, way{"restart", 0, true}}) {
    SCOPED_TRACE(w.name);
    // The taps of the earlier rounds wait in front of this one, so the first delivery of the run hangs.
    size_t before = faulty("custom");
    testenv::console_agent agent;
    ASSERT_TRUE(reader_up(false));
    tap_and_poll({std::string("hang-") + w.name});
    ASSERT_TRUE(eventually([&] { return faulty("custom") > before; }, 10000, 20));
    double seconds = 0;
    if (!w.restart) {
      EXPECT_TRUE(stop_within_10s(agent, seconds, w.signal)) << seconds << " s";
    } else {
      size_t starts = count(log_text(), "Starting agent\n");
      before = faulty("custom");
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(webtest::get(web_port, "/restart").status, 200);
      // Restarted: the old run has torn down and the new one serves again.
      EXPECT_TRUE(eventually([&] {
        return count(log_text(), "Starting agent\n") > starts &&
               webtest::get(web_port, "/getstatus").status == 200;
      }, 10000, 20)) << log_text();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The waiting taps are tried again by the new run, and hang again; the stop still ends them.
      ASSERT_TRUE(eventually([&] { return faulty("custom") > before; }, 10000, 20));
      double stop_seconds = 0;
      EXPECT_TRUE(stop_within_10s(agent, stop_seconds)) << stop_seconds << " s";
    }
    std::printf("[ figures  ] %s in a hanging delivery took %.2f s\n", w.name, seconds);
  }
  EXPECT_EQ(outbox_files(), 3u) << log_text();  // none of them delivered, none lost
}

TEST_F(OutboxFaults, BoundsDropTapsWithALogLine) {
  settings_write_uint("Front", "TapToUrl", 1);
  settings_write_uint("Front", "OutboxMaxTaps", 2);
  ASSERT_TRUE(cloud.ok("fault custom down"));
  // Left by an earlier run: a tap eight days old, and a record that cannot be read.
  fs::create_directories(outbox_folder());
  int64_t old_time = static_cast<int64_t>(std::time(nullptr)) - 8 * 86400;
  testenv::write_file(outbox_folder() + "/0000000000000001.tap",
                      R"({"seq":1,"to":1,"time":)" + std::to_string(old_time) +
                          R"(,"payload":"old","type":"T","serialno":"S","uid":""})" + "\n");
  testenv::write_file(outbox_folder() + "/0000000000000002.tap", "{\"seq\":2,\"to\":1,\"ti");

  testenv::console_agent agent;
  ASSERT_TRUE(reader_up(false));
  tap_and_poll({"bound-1", "bound-2", "bound-3"});
  std::string old_text = local_time_text(old_time, "%Y-%m-%d %H:%M:%S");
  EXPECT_TRUE(eventually([&] {
    std::string log = log_text();
    return log.find("Outbox of \"Front\": tap of " + old_text + " older than 604800 s dropped") != std::string::npos &&
           log.find("Outbox of \"Front\" full (2 taps): tap of ") != std::string::npos;
  }, 10000, 100)) << log_text();
  EXPECT_NE(log_text().find("Outbox of \"Front\": unreadable record set aside"), std::string::npos);
  EXPECT_TRUE(fs::exists(outbox_folder() + "/0000000000000002.tap.bad"));
  EXPECT_EQ(outbox_files(), 2u);
  EXPECT_TRUE(agent.stop());
}

}  // namespace
