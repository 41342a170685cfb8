// The agent program with a simulated reader and the cloud simulator (which also serves the custom
// URL): tap deliveries through endpoints that fail in the ways real ones do, restarts with taps
// waiting in the outbox, and stops in the middle of it all.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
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

std::string body_member(const std::string& body, const char* name) {
  cJSON* root = cJSON_Parse(body.c_str());
  cJSON* item = cJSON_GetObjectItem(root, name);
  std::string value = cJSON_IsString(item) ? item->valuestring : "";
  cJSON_Delete(root);
  return value;
}
std::string body_payload(const std::string& body) { return body_member(body, "payload"); }

// Every temporary file of an atomic write below the folder.
std::vector<std::string> temp_files_below(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
  return out;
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
  // Delivered taps with the repeats a receiver drops by ID folded: a reply slower than the agent's receive
  // limit (a loaded machine) has a tap sent again with the same ID. The same tap under two IDs stays two.
  std::vector<std::string> delivered_by_id(const std::string& endpoint, const std::string& prefix) {
    std::vector<std::string> out;
    std::map<std::string, std::string> id_of;  // payload -> ID of its first delivery
    for (const auto& r : cloud.requests(endpoint)) {
      std::string p = body_payload(r.body);
      if (!r.fault.empty() || p.rfind(prefix, 0) != 0) continue;
      std::string id = body_member(r.body, "id");
      auto [first, fresh] = id_of.emplace(p, id);
      if (!fresh && !id.empty() && first->second == id) continue;
      out.push_back(p);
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

  // The endpoint answers again: the waiting taps go out in order, each once (by its ID).
  ASSERT_TRUE(cloud.ok(std::string("fault ") + row.endpoint + " none"));
  EXPECT_TRUE(eventually([&] { return delivered(row.endpoint, "tap-").size() >= taps.size(); }, 30000, 50));
  // An empty outbox means nothing is left to send again: only then is the list complete.
  EXPECT_TRUE(eventually([&] { return outbox_files() == 0; }, 5000, 50));
  EXPECT_EQ(delivered_by_id(row.endpoint, "tap-"), taps);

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
  // The log file is written by the agent's log thread: wait for the line.
  EXPECT_TRUE(eventually([&] { return log_text().find("Outbox of \"Front\": 3 taps waiting from before") != std::string::npos; },
                         10000, 50)) << log_text();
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
           log.find("Outbox of \"Front\" full (2 taps): tap of ") != std::string::npos &&
           log.find("Outbox of \"Front\": unreadable record set aside") != std::string::npos;
  }, 10000, 100)) << log_text();
  EXPECT_TRUE(fs::exists(outbox_folder() + "/0000000000000002.tap.bad"));
  // "full" is logged before the newest tap's file is written: the count settles just after.
  EXPECT_TRUE(eventually([&] { return outbox_files() == 2u; }, 5000, 20)) << outbox_files() << " files";
  EXPECT_TRUE(agent.stop());
}

// The outbox on a tiny file system of its own (a mount namespace of this test process, which the agent
// inherits), filled up and then freed: taps written while it is full wait in memory, reach the disk as
// soon as there is room again, and are delivered once each; at a stop, what memory alone holds is counted.
TEST_F(OutboxFaults, FullDiskKeepsTapsUntilThereIsRoomAndCountsWhatAStopLoses) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs the privilege to mount a small file system";
  fs::create_directories(outbox_folder());
  ASSERT_EQ(::mount("tmpfs", outbox_folder().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  struct unmount {
    std::string path;
    ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount_at_end{outbox_folder()};
  const std::string filler = outbox_folder() + "/filler";
  auto fill = [&] {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  };
  fill();
  settings_write_uint("Front", "TapToUrl", 1);
  ASSERT_TRUE(cloud.ok("fault custom down"));
  auto count = [&](const std::string& text) {
    std::string log = log_text();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };

  testenv::console_agent agent;
  ASSERT_TRUE(reader_up(false));
  const std::vector<std::string> taps = {"full-1", "full-2", "full-3"};
  tap_and_poll(taps);
  EXPECT_TRUE(eventually([&] { return count("kept in memory only") == 3; }, 10000, 50)) << log_text();
  EXPECT_EQ(outbox_files(), 0u);
  EXPECT_NE(webtest::get(web_port, "/metrics").body.find("zelk_tap_outbox_depth{reader=\"Front\"} 3"),
            std::string::npos);

  fs::remove(filler);  // room again: the taps reach the disk without any further tap
  EXPECT_TRUE(eventually([&] { return outbox_files() == 3; }, 10000, 50)) << log_text();
  ASSERT_TRUE(cloud.ok("fault custom none"));
  EXPECT_TRUE(eventually([&] { return delivered("custom", "full-").size() >= taps.size(); }, 30000, 50));
  EXPECT_TRUE(eventually([&] { return outbox_files() == 0; }, 5000, 50));

  // Full again and the endpoint down: a stop keeps trying for a while, then says what is lost.
  ASSERT_TRUE(cloud.ok("fault custom down"));
  fill();
  tap_and_poll({"lost-1", "lost-2"});
  EXPECT_TRUE(eventually([&] { return count("kept in memory only") == 5; }, 10000, 50)) << log_text();
  double seconds = 0;
  EXPECT_TRUE(stop_within_10s(agent, seconds)) << seconds << " s";
  EXPECT_EQ(count("Outbox of \"Front\": 2 taps could not be saved to \"" + outbox_folder() +
                  "\" and are lost when the agent ends"),
            1u)
      << log_text();
  EXPECT_EQ(delivered("custom", "full-"), taps);  // each once
}

// kill -9 in the middle of settings writes and of a delivery: the settings always parse with each
// request applied whole or not at all, the next start removes what the killed writers left, and a tap
// sent again after the crash carries the ID of its first try, in the body and in the URL.
TEST_F(OutboxFaults, KilledMidWayLeavesNoHalfRequestNoLeftoversAndRepeatsTheTapId) {
  settings_write_string("Front", "TapUrl", base + "/custom/t?id=%(id)");
  settings_write_uint("Front", "TapToUrl", 1);
  const std::string pad(3000, 'p');
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    testenv::console_agent agent;
    ASSERT_TRUE(eventually([&] { return webtest::get(web_port, "/getstatus").status == 200; }, 15000, 20));
    std::atomic<int> answered{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int k = 0; !done; ++k) {
        std::string v = "r" + std::to_string(round) + "-" + std::to_string(k);
        std::string body = R"({"Crash":{"a":")" + v + R"(","b":")" + v + R"(","pad":")" + pad + v +
                           R"("},"Crash2":{"c":")" + v + R"("}})";
        if (webtest::post(web_port, "/config_set", body).status != 200) break;
        ++answered;
      }
    });
    ASSERT_TRUE(eventually([&] { return answered >= 2 + round % 5; }, 15000, 1));
    agent.stop(1000, SIGKILL);
    done = true;
    writer.join();
    std::string a = settings_read_string("Crash", "a", ""), c = settings_read_string("Crash2", "c", "");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(settings_read_string("Crash", "b", ""), a);
    EXPECT_EQ(settings_read_string("Crash", "pad", ""), pad + a);
    EXPECT_EQ(c, a);
  }
  // Left by writers that died: of this program, of a process id that no longer runs.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::create_directories(outbox_folder());
  for (const std::string& f : {data.settings() + ".tmp" + std::to_string(gone) + "_4",
                               data.path() + "/state/agent-state.ini.tmp" + std::to_string(gone) + "_0",
                               outbox_folder() + "/0000000000000009.tap.tmp" + std::to_string(gone) + "_2"})
    testenv::write_file(f, "half");

  // A delivery that hangs when the agent is killed: sent again by the next run with the same ID.
  ASSERT_TRUE(cloud.ok("fault custom hang"));
  {
    testenv::console_agent agent;
    ASSERT_TRUE(reader_up(false));
    EXPECT_TRUE(eventually([&] { return temp_files_below(data.path()).empty(); }, 5000, 20));
    EXPECT_NE(log_text().find("Removed "), std::string::npos);
    tap_and_poll({"crash-1"});
    ASSERT_TRUE(eventually([&] { return faulty("custom") >= 1; }, 10000, 20));
    agent.stop(1000, SIGKILL);
  }
  ASSERT_TRUE(cloud.ok("fault custom none"));
  testenv::console_agent agent;
  ASSERT_TRUE(eventually([&] { return delivered("custom", "crash-").size() == 1; }, 20000, 50));
  std::vector<std::string> ids, query_ids;
  for (const auto& r : cloud.requests("custom")) {
    if (body_payload(r.body) != "crash-1") continue;
    ids.push_back(body_member(r.body, "id"));
    query_ids.push_back(r.path.substr(r.path.find("id=") + 3));
  }
  ASSERT_GE(ids.size(), 2u);  // the try cut by the kill, and the delivery after the restart
  EXPECT_EQ(ids[0].size(), 36u);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(query_ids, ids);
  EXPECT_TRUE(agent.stop());
  EXPECT_TRUE(temp_files_below(data.path()).empty()) << temp_files_below(data.path()).front();
}

// The agent under libfaketime: its wall clock follows a file that the test rewrites while it runs,
// its monotonic and boot clocks run on, and file times stay the real ones (as after a clock change).
class faked_clock {
public:
  explicit faked_clock(const std::string& folder) : file_(folder + "/faketime.rc") { set("+0"); }
  static std::string library() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"})
      if (fs::exists(p)) return p;
    return {};
  }
  void set(const std::string& offset) { testenv::write_file(file_, offset + "\n"); }
  // Starts the agent with the faked clock; the test process keeps its own environment.
  std::unique_ptr<testenv::console_agent> start() {
    const char* names[] = {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE", "FAKETIME_DONT_FAKE_MONOTONIC",
                           "NO_FAKE_STAT", "ASAN_OPTIONS"};
    const char* asan_now = std::getenv("ASAN_OPTIONS");
    std::string asan = asan_now ? asan_now : "";
    std::string values[] = {library(), file_, "1", "1", "1",
                            (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (size_t i = 0; i < std::size(names); ++i) {
      const char* old = std::getenv(names[i]);
      saved.emplace_back(names[i], old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(names[i], values[i].c_str(), 1);
    }
    auto agent = std::make_unique<testenv::console_agent>();
    for (const auto& [name, value] : saved)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    return agent;
  }

private:
  std::string file_;
};

std::string utc_text(int64_t t, const char* format) {
  std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// A year forward, while taps wait and across a restart: none is taken for older than OutboxMaxAge.
TEST_F(OutboxFaults, WallClockAYearForwardDropsNoWaitingTap) {
  if (faked_clock::library().empty()) GTEST_SKIP() << "libfaketime is not installed";
  faked_clock clock(data.root());
  settings_write_uint("Front", "TapToUrl", 1);
  ASSERT_TRUE(cloud.ok("fault custom down"));
  const std::vector<std::string> taps = {"jump-1", "jump-2", "jump-3"};
  // 360 days: the test server's certificate is valid for 365.
  const std::string jumped_to = local_time_text(std::time(nullptr) + 360 * 86400, "%Y-%m-%d");
  {
    auto agent = clock.start();
    ASSERT_TRUE(reader_up(false));
    tap_and_poll(taps);
    ASSERT_TRUE(eventually([&] { return faulty("custom") >= 1; }, 10000, 20));
    clock.set("+360d");
    // Seen once the log is dated a year on; two more tries later the outbox has looked at the ages again.
    ASSERT_TRUE(eventually([&] { return log_text().find("\n" + jumped_to) != std::string::npos; }, 10000, 20));
    size_t tries = faulty("custom");
    ASSERT_TRUE(eventually([&] { return faulty("custom") >= tries + 2; }, 30000, 50)) << log_text();
    EXPECT_EQ(outbox_files(), 3u);
    EXPECT_TRUE(agent->stop());
  }
  // Restarted with the clock a year on: the waiting taps' ages come off the boot clock, not their wall time.
  ASSERT_TRUE(cloud.ok("fault custom none"));
  auto agent = clock.start();
  EXPECT_TRUE(eventually([&] { return delivered("custom", "jump-").size() >= taps.size(); }, 20000, 50));
  EXPECT_EQ(delivered("custom", "jump-"), taps);
  EXPECT_EQ(log_text().find("older than"), std::string::npos) << log_text();
  EXPECT_TRUE(agent->stop());
}

// A day back: the settings files' times lie ahead of the clock and LastCheck lies ahead of it too.
// The settings cache still serves reads without opening the files, and update checks are not held off.
TEST_F(OutboxFaults, WallClockADayBackKeepsTheCacheAndTheUpdateSchedule) {
  if (faked_clock::library().empty()) GTEST_SKIP() << "libfaketime is not installed";
  faked_clock clock(data.root());
  clock.set("-1d");
  const int64_t ahead = std::time(nullptr) + 3600;
  state_write_string("agent-state", "Update", "LastCheck", utc_text(ahead, "%Y-%m-%d %H:%M UTC"));
  auto agent = clock.start();
  ASSERT_TRUE(reader_up(false));
  EXPECT_TRUE(eventually([&] { return log_text().find("lies ahead of the clock; counted as now") != std::string::npos; },
                         10000, 50)) << log_text();
  // Now on the agent's clock: a day before the real time.
  const std::string day_before = utc_text(std::time(nullptr) - 86400 - 60, "%Y-%m-%d");
  std::string last_check = state_read_string("agent-state", "Update", "LastCheck", "");
  EXPECT_TRUE(last_check.rfind(day_before, 0) == 0 ||
              last_check.rfind(utc_text(std::time(nullptr) - 86400, "%Y-%m-%d"), 0) == 0)
      << last_check;

  auto file_reads = [&] {
    std::string text = webtest::get(web_port, "/metrics").body;
    size_t at = text.find("\nzelk_settings_file_reads_total ");
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + 32));
  };
  // A batch of requests, each reading the settings: served from the cache once it has settled.
  uint64_t opened = ~0ull;
  EXPECT_TRUE(eventually([&] {
    uint64_t before = file_reads();
    for (int i = 0; i < 50; ++i) webtest::get(web_port, "/getstatus");
    opened = file_reads() - before;
    return opened <= 5;
  }, 20000, 100)) << opened << " file reads for 50 requests";
  EXPECT_TRUE(agent->stop());
}

}  // namespace
