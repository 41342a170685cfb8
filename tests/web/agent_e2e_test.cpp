// The agent's run loop, readers and web server together, with a simulated reader and real HTTP clients.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/agent.h"
#include "host/log.h"
#include "support/log_capture.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "http_test_client.h"
#include "reader/reader.h"
#include "reader_sim_client.h"
#include "support/temp_env.h"
#include "web/http_server.h"
#include "web/rest_api.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"
#include "taps/tap_routing.h"
#include "web/web_hooks.h"
#include "support/json_doc.h"

namespace fs = std::filesystem;
using namespace webtest;

using testenv::eventually;
using testenv::free_port;

namespace {


using testenv::json_doc;

const char* member(cJSON* object, const char* name) {
  cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

class AgentWithReader : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sim.started());
    port = free_port();
    // The update check stays on this machine: a closed local port, never the maker's site.
    settings_write_string("Update", "AgentVersionURL", "http://127.0.0.1:9/ZELKAgent.txt");
    settings_write_string("Update", "AgentInstallerURL", "http://127.0.0.1:9/ZELKAgent.msi");
    settings_write_string("WebServers", "DefaultWebServer", "WebServer");
    settings_write_uint("WebServer", "Port", port);
    settings_write_uint("WebServer", "ConfigServer", 1);
    settings_write_uint("WebServer", "TapServer", 1);
    settings_write_string("ZELKs", "1", "Front");
    settings_write_string("Front", "Port", sim.port());
    settings_write_uint("Front", "TapToServer", 1);
    settings_write_uint("Front", "TapPollTimeout", 0);

    // A fake device tree whose one USB reader is the simulator's port.
    sysfs = testenv::make_temp_dir("zelk-sys");
    fs::path usb = fs::path(sysfs) / "devices/usb1/1-1";
    fs::create_directories(usb / "1-1:1.0");
    testenv::write_file((usb / "idVendor").string(), "303a\n");
    testenv::write_file((usb / "idProduct").string(), "8001\n");
    fs::create_directories(fs::path(sysfs) / "class/tty/ttyACM0");
    testenv::write_file(sysfs + "/class/tty/ttyACM0/uevent", "DEVNAME=" + sim.port() + "\n");
    fs::create_symlink(usb / "1-1:1.0", fs::path(sysfs) / "class/tty/ttyACM0/device");
    rest_set_sysfs_root(sysfs);

    // Wired as the agent executable wires the subsystems.
    agent_hooks hooks;
    hooks.start_readers = [] { reader_start_all(false); };
    hooks.stop_readers = [] { reader_stop_all(false); };
    taps_install();
    web_install_hooks(hooks);
    agent_set_hooks(hooks);
    runner = std::thread([] {
      char arg0[] = "zelk_agent", arg1[] = "appmode";
      char* argv[] = {arg0, arg1, nullptr};
      agent_main(2, argv);
    });
  }
  void TearDown() override {
    agent_request_stop();
    if (runner.joinable()) runner.join();
    reader_set_tap_destinations(nullptr);
    rest_set_sysfs_root("");
    std::error_code ec;
    fs::remove_all(sysfs, ec);
  }
  bool connected() {
    json_doc s(get(port, "/getstatus").body);
    cJSON* first = cJSON_GetArrayItem(s["ZELKs"], 0);
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(first, "Connected"));
  }
  size_t log_count(const std::string& text) { return log.count(text); }

  testenv::data_folder data;
  reader_sim sim;
  uint16_t port = 0;
  std::string sysfs;
  std::thread runner;
  testenv::log_capture log;
};

TEST_F(AgentWithReader, TapsStatusPortsAndSuspension) {
  ASSERT_TRUE(eventually([&] { return connected(); })) << get(port, "/getstatus").body;

  // A tap typed into the reader comes out of /polltap, read by curl.
  ASSERT_TRUE(sim.tap("hello-tap", "MIFARE", "04A1B2"));
  std::string polled;
  ASSERT_TRUE(eventually([&] {
    polled = run("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/polltap");
    return polled.find("hello-tap") != std::string::npos;
  }));
  json_doc tap(polled);
  cJSON* t = tap["Tap"];
  EXPECT_STREQ(member(t, "name"), "Front");
  EXPECT_STREQ(member(t, "payload"), "hello-tap");
  EXPECT_STREQ(member(t, "passtype"), "MIFARE");
  EXPECT_STREQ(member(t, "passuid"), "04A1B2");
  EXPECT_STRNE(member(t, "serialno"), "");
  EXPECT_STRNE(member(t, "uid"), "");
  const std::string hardware_serial = member(t, "uid");

  ASSERT_TRUE(sim.tap("second", "NTAG", "0455"));
  ASSERT_TRUE(eventually([&] { return tap_queue_size() == 1; }));
  EXPECT_EQ(get(port, "/pollcard").body, "OK,second,,"+ hardware_serial + ",NTAG,0455");
  ASSERT_TRUE(sim.tap("third", "NTAG", "0456"));
  ASSERT_TRUE(eventually([&] { return tap_queue_size() == 1; }));
  json_doc taps(get(port, "/polltaps").body);
  ASSERT_EQ(cJSON_GetArraySize(taps["Taps"]), 1);
  EXPECT_STREQ(member(cJSON_GetArrayItem(taps["Taps"], 0), "payload"), "third");

  EXPECT_EQ(get(port, "/getconnected").body, "OK," + sim.port() + " (" + hardware_serial + ")");
  json_doc status(get(port, "/getstatus").body);
  cJSON* front = cJSON_GetArrayItem(status["ZELKs"], 0);
  EXPECT_STREQ(member(front, "Name"), "Front");
  EXPECT_STREQ(member(front, "HardwareSerial"), hardware_serial.c_str());
  EXPECT_STREQ(member(front, "LastTapPayload"), "third");
  EXPECT_STREQ(member(front, "LastTapType"), "NTAG");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(front, "CloudStatus"), nullptr);  // CloudSync is off

  // With authentication on, a client elsewhere on the network sees no card contents; this machine and
  // whoever signs in do. The machine's own network address stands in for another host.
  std::string lan;
  for (std::string word : split_blanks(run("hostname -I")))
    if (lan.empty() && word.find('.') != std::string::npos && word.rfind("127.", 0) != 0) lan = word;
  if (!lan.empty()) {
    settings_write_uint("WebServer", "AuthEnable", 1);
    settings_write_string("WebServer", "AuthPassword", credential_hash("pw"));
    std::string url = "http://" + lan + ":" + std::to_string(port) + "/getstatus";
    std::string remote = run("curl -s --max-time 5 " + url);
    EXPECT_NE(remote.find(hardware_serial), std::string::npos) << remote;
    for (const char* hidden : {"third", "0456", "LastTapPayload", "LastTapUid"})
      EXPECT_EQ(remote.find(hidden), std::string::npos) << hidden << " in " << remote;
    EXPECT_NE(run("curl -s --max-time 5 -u any:pw " + url).find("\"third\""), std::string::npos);
    EXPECT_NE(get(port, "/getstatus").body.find("\"third\""), std::string::npos);
    settings_write_uint("WebServer", "AuthEnable", 0);
  }

  // The running reader's port is listed with its instance, without opening the port again.
  json_doc ports(get(port, "/getports").body);
  cJSON* listed = cJSON_GetArrayItem(ports["Ports"], 0);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(listed, "IsUSBZelk")));
  EXPECT_STREQ(member(listed, "ZELKInstanceName"), "Front");
  EXPECT_STRNE(member(listed, "ZELKSerialNumber"), "");

  // Suspension by name survives a restart; resuming by port brings the reader back.
  EXPECT_EQ(get(port, "/suspend?name=Front").status, 200);
  EXPECT_EQ(get(port, "/getconnected").body, "ERROR,No ZELKs found");
  json_doc suspended(get(port, "/getstatus").body);
  cJSON* entry = cJSON_GetArrayItem(suspended["ZELKs"], 0);
  EXPECT_EQ(cJSON_GetArraySize(entry), 2);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(entry, "Suspended")));

  reply restart = get(port, "/restart");
  EXPECT_EQ(restart.status_line, "HTTP/1.1 200 OK");
  ASSERT_TRUE(eventually([&] { return log_count("Starting agent") >= 2 && get(port, "/getstatus").status == 200; }));
  EXPECT_GE(log_count("Not starting suspnded ZELK instance \"Front\""), 1u);
  EXPECT_EQ(get(port, "/getconnected").body, "ERROR,No ZELKs found");

  EXPECT_EQ(get(port, "/resume?port=" + sim.port()).status, 200);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  ASSERT_TRUE(sim.tap("after-resume", "MIFARE", "01"));
  ASSERT_TRUE(eventually([&] { return get(port, "/polltap").body.find("after-resume") != std::string::npos; }));

  // Suspending and resuming every reader at once.
  EXPECT_EQ(get(port, "/suspend").status, 200);
  EXPECT_EQ(state_read_uint("agent-state", "Suspend", "Front", 0), 1u);
  EXPECT_EQ(get(port, "/resume").status, 200);
  EXPECT_EQ(state_read_uint("agent-state", "Suspend", "Front", 0), 0u);
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

// /metrics, read the way a Prometheus server reads it: Debian's prometheus_client parser takes the whole
// text, label values that need escaping come back whole, and the route is protected like the others.
TEST_F(AgentWithReader, MetricsParseAndCount) {
  settings_write_uint("Front", "TapToUrl", 1);
  settings_write_string("Front", "TapUrl", "http://127.0.0.1:" + std::to_string(free_port()) + "/t");  // closed
  ASSERT_TRUE(eventually([&] { return connected(); }));
  ASSERT_TRUE(sim.tap("metric-tap", "MIFARE", "04"));
  ASSERT_TRUE(eventually([&] { return get(port, "/polltap").body.find("metric-tap") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return log_count("Tag UID") >= 1; }));
  metrics_heartbeat("Odd \"name\" \\ with\nbreak", false);  // a section name is the reader's name

  std::string dir = testenv::make_temp_dir("metrics");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  std::string head, parsed;
  // The failed delivery to the closed URL is attempted by the reader's outbox thread.
  const std::string url_failed =
      R"(["zelk_tap_deliveries_total", {"destination": "url", "reader": "Front", "result": "failed"}, )";
  ASSERT_TRUE(eventually([&] {
    head = run("curl -s -D - -o " + dir + "/m.txt --max-time 5 " + url);
    // Debian's interpreter, which has Debian's prometheus_client (a python3 of its own on PATH may not).
    parsed = run("/usr/bin/python3 " + std::string(ZELK_SOURCE_DIR) + "/tests/web/parse_metrics.py < " + dir +
                 "/m.txt 2>&1");
    return parsed.find(url_failed) != std::string::npos || parsed.find("rror") != std::string::npos;
  })) << parsed;
  fs::remove_all(dir);
  EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos) << head;
  ASSERT_EQ(parsed.find("rror"), std::string::npos) << parsed;
  for (const char* line : {
           R"(["# TYPE", "zelk_taps", "counter"])",
           R"(["zelk_taps_total", {"reader": "Front"}, )",
           R"(["zelk_tap_deliveries_total", {"destination": "server", "reader": "Front", "result": "ok"}, )",
           R"(["zelk_cloud_heartbeats_total", {"reader": "Odd \"name\" \\ with\nbreak", "result": "failed"}, 1.0])",
           R"(["zelk_reader_connected", {"reader": "Front"}, 1.0])",
           R"(["zelk_tap_outbox_depth", {"reader": "Front"}, )",
           R"(["zelk_http_requests_total", {"code": "200", "route": "/polltap"}, )",
           R"(["# TYPE", "process_start_time_seconds", "gauge"])",
       })
    EXPECT_TRUE(parsed.find(line) != std::string::npos) << line << "\n" << parsed;
  EXPECT_NE(parsed.find(R"({"code": "200", "route": "/getstatus"})"), std::string::npos);
  EXPECT_NE(parsed.find(R"(["zelk_log_lines_total", {}, )"), std::string::npos);
  EXPECT_EQ(parsed.find("metric-tap"), std::string::npos) << "a payload in the metrics";

  // Protected like the other configuration routes: another site's page gets nothing.
  EXPECT_EQ(get(port, "/metrics", "Sec-Fetch-Site: cross-site\r\n").status, 403);
}

}  // namespace
