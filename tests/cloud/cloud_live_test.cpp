// A real reader instance (the simulated reader on a pseudo-terminal) against the simulated cloud over
// HTTPS on 127.0.0.1, trusted through a bundle made from a throw-away test CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "cloud_sim_client.h"
#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "reader/reader.h"
#include "reader/sync_files.h"
#include "reader_sim_client.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "update/update.h"

namespace {

using testenv::log_capture;


// The serial number the simulated reader reports. instance() checks it, and the tests use it both
// as the state section and in URL paths.
constexpr const char* serial = "SIM00001";

// Gives each test its own simulated cloud, simulated reader, data folder and log capture. SetUp
// points the settings at them, and instance() connects a reader without starting threads, so most
// tests call the cloud functions directly and then inspect three places: the requests the cloud
// received, the requests queued for the reader, and the log.
class CloudLive : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // simulator that did not start.
    ASSERT_TRUE(cloud_test::pki().ok);
    ASSERT_TRUE(cloud.started());
    ASSERT_TRUE(reader.started());
    base = cloud.base();
    // Written before an instance exists, since the code under test reads its settings from this
    // file. The short receive timeout keeps the test with a silent server from taking long.
    testenv::write_file(data.settings(), "[Cloud]\nCertBundleFile=" + cloud_test::pki().bundle +
                                             "\nDiscoveryURL=" + base + "/discovery\nFileURL=" + base +
                                             "/v1/config\nHeartbeatURL=" + base + "/v1/heartbeat\nAuthURL=" + base +
                                             "/v1/auth\nTapURL=" + base + "/v1/tap\nConnTestUrl=" + base +
                                             "/conntest\n[Net]\nConnectTimeout=2000\nRecvTimeout=1500\n[ZELK]\nPort=" +
                                             reader.port() + "\n");
  }
  void TearDown() override {
    // Tests that never call instance() leave inst null and have nothing to disconnect.
    if (inst) reader_disconnect(*inst);
  }

  // A connected instance, made as the registry makes one but without its threads.
  reader_instance& instance() {
    inst = std::make_shared<reader_instance>();
    inst->name = "ZELK";
    inst->port_name = reader.port();
    // The endpoints are filled in by hand, because these tests bypass the registry and most of
    // them run no discovery.
    cloud_link& endpoints = cloud_link_of(*inst);
    endpoints.file_url = base + "/v1/config";
    endpoints.heartbeat_url = base + "/v1/heartbeat";
    endpoints.auth_url = base + "/v1/auth";
    endpoints.tap_url = base + "/v1/tap";
    inst->sync_files = std::make_shared<sync_file_list>();
    sync_files_init(*inst->sync_files);
    EXPECT_TRUE(reader_connect(*inst));
    EXPECT_EQ(inst->serial_number, serial);
    return *inst;
  }

  // Offers a file; the simulator's SHA-256 of it.
  std::string offer(const std::string& name, const std::string& content, const std::string& modified = "") {
    // The content goes as base64, so binary data and line breaks fit into a one-line control
    // command. The answer is "OK " followed by the digest, hence the cut after three characters.
    std::string answer = cloud.control("file " + std::string(serial) + " " + name + " " + base64_encode(content) +
                                       (modified.empty() ? "" : " " + modified));
    EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    return answer.size() > 3 ? answer.substr(3) : "";
  }

  // Empties the queue, so a second call finds only what was added since. It can be exact because
  // no reader task is running to take requests away.
  std::vector<reader_request> drain_requests() {
    std::vector<reader_request> out;
    reader_request r;
    while (reader_request_pop(*inst, r)) out.push_back(std::move(r));
    return out;
  }

  cloud_link& link() { return cloud_link_of(*inst); }
  std::optional<std::string> session() {
    // The token is copied under the link's mutex, so the caller holds a value that later changes
    // cannot touch.
    std::lock_guard<std::mutex> g(link().mutex);
    return link().session_token;
  }
  uint64_t heartbeat_failures() {
    std::lock_guard<std::mutex> g(link().mutex);
    return link().heartbeat_failures;
  }

  // One delivery attempt of a tap taken now, as the outbox makes it.
  // The ID the outbox gives every tap, repeated on every try.
  const std::string tap_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // Makes one attempt and returns its outcome, without any retry. A null uid leaves the optional
  // member unset, which lets tests check that it is then left out of the request.
  tap_send deliver(bool to_cloud, const char* type, const char* payload, const char* uid) {
    tap_delivery tap;
    tap.time = calendar_seconds();
    tap.id = tap_id;
    tap.type = type;
    tap.payload = payload;
    if (uid) tap.uid = uid;
    {
      // The lock covers just the copying of the serial numbers and is released before the network
      // exchange starts.
      std::lock_guard<std::mutex> g(inst->data_lock);
      tap.serial = inst->serial_number;
      tap.hardware_serial = inst->info.hardware_serial;
    }
    http_conn conn;
    return to_cloud ? send_tap_to_cloud(*inst, tap, conn) : send_tap_to_url(*inst, tap, conn);
  }
  // The feedback commands handed to the reader task, in order.
  std::vector<std::string> queued_feedback() {
    std::vector<std::string> out;
    // Drains the whole queue, so requests of other kinds are thrown away too.
    for (const auto& r : drain_requests())
      if (auto* feedback = std::get_if<reader_feedback_request>(&r))
        for (const auto& action : feedback->actions) out.push_back(action.command);
    return out;
  }

  // Every line the agent logged is free of the live session token.
  void expect_token_unlogged() {
    auto token = session();
    // Without a token the search below would prove nothing, so its absence ends the check.
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(log.contains_anywhere(*token));
  }

  // Members are destroyed in reverse order, so inst lets go of the reader instance while the
  // simulators, the log capture and the data folder still exist.
  testenv::data_folder data;
  log_capture log;
  cloud_test::cloud_sim cloud;
  reader_sim reader;
  std::string base;
  std::shared_ptr<reader_instance> inst;
};

// Returns a marker for an absent member and another for one that is not a string, so tests can
// assert that something was left out. A body that is not JSON reads as absent, because cJSON
// accepts a null root.
std::string body_member(const std::string& body, const char* name) {
  cJSON* root = cJSON_Parse(body.c_str());
  cJSON* item = cJSON_GetObjectItem(root, name);
  // The text is copied here because cJSON_Delete frees the string it came from.
  std::string value = cJSON_IsString(item) ? item->valuestring : (item ? "<non-string>" : "<absent>");
  cJSON_Delete(root);
  return value;
}

// Follows one reader through three polls: opening the session, running with it, and switching to
// another keyboard map.
TEST_F(CloudLive, PollOpensSessionWithReaderSignatureAndQueuesChangedFiles) {
  reader_instance& r = instance();
  std::string config_sha = offer("config.txt", "!ZELKConfig\r\nKBMap=de@kbmap.txt\r\n");
  // The explicit length keeps the zero byte; a plain literal would end after "FW".
  std::string firmware_sha = offer("firmware.dat", std::string("FW\0\x01\x02", 5), "2026-11-01");
  offer("kbmap.txt", "map");
  offer("other.bin", "never asked for");

  cloud_poll(r);

  auto heartbeats = cloud.requests("heartbeat");
  // The first heartbeat offers the public key without a session, the authentication follows, and
  // the second heartbeat carries the new session.
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_NE(body_member(heartbeats[0].body, "public_key"), "<absent>");
  EXPECT_EQ(body_member(heartbeats[0].body, "session"), "<absent>");
  EXPECT_EQ(heartbeats[0].user, "zelk");
  EXPECT_EQ(heartbeats[0].header("user-agent"), "zelkonecloud");
  auto auths = cloud.requests("auth");
  ASSERT_EQ(auths.size(), 1u);
  // The agent adds "/do" to the configured authentication URL.
  EXPECT_EQ(auths[0].path, "/v1/auth/do");
  EXPECT_EQ(body_member(auths[0].body, "serialno"), serial);
  ASSERT_TRUE(session().has_value());
  EXPECT_EQ(body_member(heartbeats[1].body, "session"), *session());
  EXPECT_EQ(body_member(heartbeats[1].body, "public_key"), "<absent>");
  EXPECT_EQ(log.count("Authentication successful"), 1u);
  EXPECT_EQ(log.count("Heartbeat sent succesfully"), 2u);
  expect_token_unlogged();

  // Only listed files of the sync list; the keyboard map named by config.txt joins it for later polls.
  auto files = cloud.requests("files");
  // Four files are offered but two are fetched: kbmap.txt is not on the list yet when the poll
  // begins, and other.bin never is.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, std::string("/v1/config/") + serial + "/config.txt");
  EXPECT_EQ(files[1].path, std::string("/v1/config/") + serial + "/firmware.dat");
  EXPECT_EQ(files[0].header("x-session"), *session());
  EXPECT_EQ(files[0].user, "zelk");

  auto queued = drain_requests();
  // Two file writes, then one reboot, which has to come last so that the files are written before
  // the reader restarts.
  ASSERT_EQ(queued.size(), 3u);
  auto* config_write = std::get_if<reader_write_file_request>(&queued[0]);
  auto* firmware_write = std::get_if<reader_write_file_request>(&queued[1]);
  ASSERT_TRUE(config_write && firmware_write);
  EXPECT_EQ(config_write->name, "config.txt");
  EXPECT_EQ(config_write->hash, config_sha);
  // This file was offered without a modification mark, so the request carries none; the firmware's
  // mark is passed on unchanged.
  EXPECT_FALSE(config_write->timestamp.has_value());
  EXPECT_EQ(firmware_write->name, "firmware.dat");
  EXPECT_EQ(firmware_write->timestamp, "2026-11-01");
  EXPECT_EQ(std::string(firmware_write->data.begin(), firmware_write->data.end()), std::string("FW\0\x01\x02", 5));
  EXPECT_TRUE(std::holds_alternative<reader_reboot_request>(queued[2]));
  EXPECT_EQ(state_read_string(serial, "ZELK", "KBMapFile", ""), "kbmap.txt");
  // Reader files record their digest only once written onto the reader.
  EXPECT_EQ(state_read_string(serial, "config.txt", "hash", ""), "");
  EXPECT_EQ(heartbeat_failures(), 0u);
  {
    std::lock_guard<std::mutex> g(r.data_lock);
    EXPECT_GT(r.last_heartbeat_time, 0);
  }
  (void)firmware_sha;

  // Next poll: the session holds, pending files are left alone, the keyboard map is fetched.
  cloud.ok("clear");
  // Clearing both the cloud's record and the log makes the counts below belong to this poll alone.
  log.clear();
  cloud_poll(r);
  heartbeats = cloud.requests("heartbeat");
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_NE(body_member(heartbeats[0].body, "session"), "<absent>");
  // Draining the queue took the write requests but did not end their pending state, so the poll
  // must not fetch these files again.
  EXPECT_EQ(log.count("File \"config.txt\" is already pending ZELK update"), 1u);
  files = cloud.requests("files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, std::string("/v1/config/") + serial + "/kbmap.txt");

  // config.txt names another map while other files change too: the previous map leaves the list.
  drain_requests();
  // No reader task runs here to finish the writes, so the test ends the pending state itself.
  for (const char* name : {"config.txt", "firmware.dat", "kbmap.txt"}) sync_files_clear_pending(*r.sync_files, name);
  offer("config.txt", "!ZELKConfig\r\nKBMap=fr@kbfr.txt\r\n");
  offer("firmware.dat", "FW2");
  offer("appkey1.txt", "K1");
  cloud_poll(r);
  EXPECT_EQ(state_read_string(serial, "ZELK", "KBMapFile", ""), "kbfr.txt");
  std::vector<std::string> names;
  sync_entry e;
  // The walk ends at the first index without an entry, so it needs no separate count.
  for (size_t i = 0; sync_files_entry_at(*r.sync_files, i, e); ++i) names.push_back(e.name);
  EXPECT_EQ(std::find(names.begin(), names.end(), "kbmap.txt"), names.end());
  // config.txt, firmware.dat, appkey1.txt, the old map (still listed during this walk), reboot.
  EXPECT_EQ(drain_requests().size(), 5u);
}

// Shows when a file is fetched and when it is queued, for each way of comparing it with the stored
// state. One file goes through all the rows, so each row sets up its full state again.
TEST_F(CloudLive, FileComparisonModesAndDownloadFaults) {
  reader_instance& r = instance();
  // With the session already open, the polls below need no authentication of their own.
  cloud_poll(r);  // opens the session
  ASSERT_TRUE(session().has_value());
  drain_requests();

  struct {
    const char* name;
    const char* sync;            // heartbeat "sync" member, or ""
    const char* stored_hash;     // "=" for the cloud's own digest
    const char* stored_mark;
    const char* cloud_mark;
    const char* fault;           // files fault, or ""
    bool requested, queued;
    const char* log_line;
  } const cases[] = {
      {"same digest", "", "=", "", "", "", false, false, nullptr},
      {"other digest", "", "0000", "", "", "", true, true, nullptr},
      {"always", "always", "=", "", "", "", true, true, nullptr},
      {"timestamp, same mark and digest", "timestamp", "=", "m1", "m1", "", false, false, nullptr},
      {"timestamp, same mark, other digest", "timestamp", "0000", "m1", "m1", "", true, true, nullptr},
      {"timestamp, other mark", "timestamp", "=", "m0", "m1", "", true, true, nullptr},
      {"marks ignored without timestamp sync", "", "=", "m0", "m1", "", false, false, nullptr},
      {"wrong digest", "", "0000", "", "", "wrongdigest", true, false, "File hash invalid"},
      {"server error", "", "0000", "", "", "500", true, false, "Status = 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the content, so each row gets its own digest and cannot match one
    // left by an earlier row.
    std::string sha = offer("appkey3.txt", std::string("key for ") + c.name, c.cloud_mark);
    // The "=" rows store the digest in upper case, the form in which the agent records it.
    std::string stored = std::string(c.stored_hash) == "=" ? to_upper_ascii(sha) : c.stored_hash;
    state_write_string(serial, "appkey3.txt", "hash", stored);
    state_write_string(serial, "appkey3.txt", "timestamp", c.stored_mark);
    // An explicit {} replaces the previous row's answer, so its sync mode does not leak into this
    // one.
    ASSERT_TRUE(cloud.ok(std::string("heartbeat ") + (*c.sync ? std::string("{\"sync\":\"") + c.sync + "\"}" : "{}")));
    ASSERT_TRUE(cloud.ok(std::string("fault files ") + (*c.fault ? c.fault : "none")));
    cloud.ok("clear");
    log.clear();
    cloud_poll(r);

    size_t requested = 0;
    // Counts this file alone, so requests for other files cannot disturb the result.
    for (const auto& q : cloud.requests("files")) requested += q.path.find("appkey3.txt") != std::string::npos;
    EXPECT_EQ(requested, c.requested ? 1u : 0u);
    auto queued = drain_requests();
    size_t writes = 0;
    for (const auto& q : queued) {
      auto* write = std::get_if<reader_write_file_request>(&q);
      writes += write && write->name == "appkey3.txt";
    }
    EXPECT_EQ(writes, c.queued ? 1u : 0u);
    if (c.log_line) {
      EXPECT_EQ(log.count(c.log_line), 1u);
      EXPECT_EQ(log.count("File download failed"), 1u);
    }
    EXPECT_EQ(state_read_string(serial, "appkey3.txt", "hash", ""), stored);  // never stored at download
    // A file left pending would be skipped by the next row's poll, and that row would fail for the
    // wrong reason.
    sync_files_clear_pending(*r.sync_files, "appkey3.txt");
  }

  // A full request queue: the file stays out of date and is not left pending.
  ASSERT_TRUE(cloud.ok("fault files none"));
  state_write_string(serial, "appkey3.txt", "hash", "0000");
  // The queue is empty at this point, so filling every slot makes the poll's own push fail.
  for (size_t i = 0; i < reader_request_queue::slot_count; ++i)
    ASSERT_TRUE(reader_request_push(r, reader_reboot_request{}));
  log.clear();
  cloud_poll(r);
  EXPECT_EQ(log.count("Failed to schedule file update"), 1u);
  sync_entry e;
  for (size_t i = 0; sync_files_entry_at(*r.sync_files, i, e); ++i)
    if (e.name == "appkey3.txt") {
      // If the flag stayed set after the failed push, later polls would pass over the file and it
      // would never be updated.
      EXPECT_FALSE(e.flags & sync_pending);
    }
  EXPECT_EQ(state_read_string(serial, "appkey3.txt", "hash", ""), "0000");
}

// These three files are handled by the agent itself: config.ini goes into the reader's state,
// ZELKAgent.ini into the settings, and ZELKAgent.msi to the installer.
TEST_F(CloudLive, ConfigurationFilesReachStateSettingsAndInstaller) {
  reader_instance& r = instance();
  // Left over from an earlier configuration. Both values must disappear, because the new
  // config.ini has no Tap section.
  state_write_string(serial, "Tap", "Retries", "4");
  state_write_string(serial, "Tap", "ErrorLED", "?led FF0000");
  // The content starts with a UTF-8 byte order mark, which must not hide the first section name.
  offer("config.ini", "\xEF\xBB\xBF[status]\r\nLEDOnline=00FF00\r\n[poll]\r\nInterval=0\r\n");
  // Orphan stands before any section, so it belongs nowhere and must not reach the settings.
  std::string agent_ini_sha = offer("ZELKAgent.ini", "Orphan=1\n[Cloud]\nPollInterval=17\n");
  offer("ZELKAgent.msi", "MSI-BYTES");
  std::string installed;
  // Replaces the real installer, which must not run in a test, with one that keeps the bytes it
  // was given.
  cloud_set_agent_installer([&](std::string_view content) {
    installed = std::string(content);
    return true;
  });

  // Without file sync only the heartbeat runs.
  settings_write_uint("Debug", "NoFileSync", 1);
  cloud_poll(r);
  // Two, because this first poll also opens the session: one heartbeat before the authentication
  // and one after.
  EXPECT_EQ(cloud.requests("heartbeat").size(), 2u);
  EXPECT_EQ(cloud.requests("files").size(), 0u);
  EXPECT_TRUE(drain_requests().empty());

  settings_write_uint("Debug", "NoFileSync", 0);
  cloud_poll(r);
  cloud_set_agent_installer(install_update);
  EXPECT_EQ(state_read_string(serial, "status", "LEDOnline", ""), "00FF00");
  EXPECT_EQ(state_read_string(serial, "poll", "Interval", "-"), "0");
  EXPECT_EQ(state_read_string(serial, "Tap", "Retries", "absent"), "absent");  // no Tap section in config.ini
  EXPECT_EQ(state_read_string(serial, "Tap", "ErrorLED", "absent"), "absent");
  // Offering the same bytes again is just a way to get their digest for the comparison.
  EXPECT_EQ(state_read_string(serial, "config.ini", "hash", ""), to_upper_ascii(offer("config.ini",
      "\xEF\xBB\xBF[status]\r\nLEDOnline=00FF00\r\n[poll]\r\nInterval=0\r\n")));
  EXPECT_EQ(settings_read_string("Cloud", "PollInterval", ""), "17");
  EXPECT_EQ(settings_read_string("Cloud", "Orphan", "none"), "none");
  // Digests of the agent's own files are kept under agent-state rather than under a reader's
  // serial number.
  EXPECT_EQ(state_read_string("agent-state", "ZELKAgent.ini", "hash", ""), to_upper_ascii(agent_ini_sha));
  EXPECT_EQ(installed, "MSI-BYTES");
  EXPECT_EQ(log.count("Update received from cloud"), 1u);
  // The installer step records the package's digest, not the download.
  EXPECT_EQ(state_read_string("agent-state", "ZELKAgent.msi", "hash", ""), "");
  // Interval 0 counts as one second.
  EXPECT_GE(log.count("Next poll in 1 seconds"), 1u);
}

TEST_F(CloudLive, ReconnectedReaderStartsWithPublicKeyAgain) {
  reader_instance& r = instance();
  cloud_poll(r);
  ASSERT_TRUE(session().has_value());
  cloud.ok("clear");
  // Imitates a reader that came back. The poll must drop the old session, start over with the
  // public key and reset this flag itself.
  r.reconnected = true;
  cloud_poll(r);
  auto heartbeats = cloud.requests("heartbeat");
  ASSERT_GE(heartbeats.size(), 1u);
  EXPECT_NE(body_member(heartbeats[0].body, "public_key"), "<absent>");
  EXPECT_EQ(body_member(heartbeats[0].body, "session"), "<absent>");
  EXPECT_FALSE(r.reconnected);
}

// Separates three things a heartbeat reports: whether it succeeded, whether the connection itself
// failed, and whether authentication is wanted.
TEST_F(CloudLive, HeartbeatOutcomes) {
  reader_instance& r = instance();
  cloud_poll(r);
  ASSERT_TRUE(session().has_value());
  std::string public_key = reader.public_key();

  struct {
    const char* name;
    const char* fault;
    const char* error_body;
    bool ok, comms;
  } const cases[] = {
      {"status 500 with code 0 is success", "500", R"({"code":0})", true, false},
      {"status 500 without code", "500", R"({"error":"x"})", false, false},
      {"not JSON", "garbage", "", false, false},
      {"empty body", "empty", "", false, false},
      {"connection dropped", "down", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.ok(std::string("errorbody ") + c.error_body);
    cloud.ok(std::string("fault heartbeat ") + c.fault + " 1");
    // The count carries over from row to row, so a failure is checked as one more than before, and
    // a success as back to zero.
    uint64_t failures_before = heartbeat_failures();
    http_conn conn;
    // Starts with one entry, so an empty list afterwards proves that a failed heartbeat clears
    // what the caller passed in.
    cloud_file_list files{cloud_file_entry{}};
    exchange_flags flags = 0;
    EXPECT_EQ(send_heartbeat(r, serial, public_key, r.info, conn, files, flags), c.ok);
    EXPECT_EQ((flags & flag_comms_error) != 0, c.comms);
    if (c.ok) {
      EXPECT_EQ(heartbeat_failures(), 0u);
      EXPECT_TRUE(r.status_flags & reader_status_cloud_online);
    } else {
      EXPECT_EQ(heartbeat_failures(), failures_before + 1);
      EXPECT_TRUE(files.empty());
      EXPECT_FALSE(r.status_flags & reader_status_cloud_online);
    }
  }

  // Code 111 without challenge while a session exists: success, with auth_required.
  cloud.ok("expire " + std::string(serial));
  http_conn conn;
  cloud_file_list files;
  exchange_flags flags = 0;
  // Success alone does not mean the session is good; the caller has to look at the flag as well.
  EXPECT_TRUE(send_heartbeat(r, serial, public_key, r.info, conn, files, flags));
  EXPECT_TRUE(flags & flag_auth_required);
}

// Each failure must also remove the session that was there before, so no later request can go on
// using it.
TEST_F(CloudLive, AuthenticationFailuresLeaveNoSession) {
  reader_instance& r = instance();
  struct {
    const char* name;
    const char* reply;  // authentication reply, or "" for the real check (which this challenge fails)
  } const cases[] = {
      {"bad signature", ""},
      {"empty session", R"({"code":0,"session":""})"},
      {"code not 0", R"({"code":3,"session":"abc"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without a reply leaves the simulator's real signature check in place, and the
    // made-up challenge fails it.
    if (*c.reply) {
      ASSERT_TRUE(cloud.ok(std::string("authreply ") + c.reply));
    }
    {
      std::lock_guard<std::mutex> g(link().mutex);
      // A planted token, so that its absence afterwards shows it was removed and not just never
      // set.
      link().session_token = "previous";
    }
    log.clear();
    http_conn conn;
    EXPECT_FALSE(authenticate_session(r, conn, "a challenge the cloud never issued"));
    EXPECT_FALSE(session().has_value());
    EXPECT_EQ(log.count("Authentication failed"), 1u);
  }
  // Without a serial number nothing is sent.
  cloud.ok("clear");
  {
    std::lock_guard<std::mutex> g(r.data_lock);
    // Both calls below need the serial number, so they must give up before opening a connection.
    r.serial_number.clear();
  }
  http_conn conn;
  EXPECT_FALSE(authenticate_session(r, conn, "c"));
  EXPECT_FALSE(discover_cloud_urls(r));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudLive, DiscoveryReplacesOnlyWhatItMay) {
  reader_instance& r = instance();
  const std::string other = "https://127.0.0.1:1/elsewhere";
  // The body's code decides, not the HTTP status: a 404 with code 0 counts as success. Member
  // names match in any letter case. An empty or overlong URL is passed over without making the
  // whole discovery fail.
  struct {
    const char* name;
    std::string reply;
    int status;
    bool ok;
    bool heartbeat_replaced;
  } const cases[] = {
      {"code 0, heartbeat only", R"({"code":0,"heartbeat":")" + other + R"("})", 200, true, true},
      {"status 404 does not matter", R"({"Code":0,"HEARTBEAT":")" + other + R"("})", 404, true, true},
      {"code 1", R"({"code":1,"heartbeat":")" + other + R"("})", 200, false, false},
      {"no code", R"({"heartbeat":")" + other + R"("})", 200, false, false},
      {"empty member", R"({"code":0,"heartbeat":""})", 200, true, false},
      {"too long for the field", R"({"code":0,"heartbeat":"https://127.0.0.1/)" + std::string(130, 'x') + R"("})",
       200, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted row replaces this URL, so it is set back before each one.
    link().heartbeat_url = base + "/v1/heartbeat";
    ASSERT_TRUE(cloud.ok("discovery " + c.reply));
    ASSERT_TRUE(cloud.ok("discoverystatus " + std::to_string(c.status)));
    cloud.ok("clear");
    EXPECT_EQ(discover_cloud_urls(r), c.ok);
    EXPECT_EQ(link().heartbeat_url, c.heartbeat_replaced ? other : base + "/v1/heartbeat");
    // No reply names a tap URL, so it has to keep its configured value throughout.
    EXPECT_EQ(link().tap_url, base + "/v1/tap");
    auto requests = cloud.requests("discovery");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, std::string("/discovery/") + serial);
    // Discovery goes out without a user name, unlike the heartbeat, file and tap requests.
    EXPECT_EQ(requests[0].user, "");
  }
}

TEST_F(CloudLive, TapToCloudAuthenticatesAndPlaysActions) {
  instance();
  // One reply with three kinds of action, to check that they are queued as LED, beep and then the
  // outputs in their listed order.
  ASSERT_TRUE(cloud.ok(R"(tapreply {"code":0,"action":{"led":"?led 00FF00,100,0,1","beep":"?beep 50","outputs":[{"output":">o1"},{"output":">o2"}]}})"));
  drain_requests();
  // No poll has run, so there is no session yet and the delivery has to authenticate by itself
  // first.
  EXPECT_EQ(deliver(true, "T2", "payload-1", "04AABB"), tap_send::delivered);
  EXPECT_EQ(log.count("Authenticating for tap"), 1u);
  EXPECT_EQ(cloud.requests("auth").size(), 1u);
  auto taps = cloud.requests("tap");
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(body_member(taps[0].body, "session"), *session());
  EXPECT_EQ(body_member(taps[0].body, "payload"), "payload-1");
  EXPECT_EQ(body_member(taps[0].body, "passuid"), "04AABB");
  EXPECT_EQ(body_member(taps[0].body, "uid"), "<absent>");
  EXPECT_EQ(body_member(taps[0].body, "id"), "<absent>");  // the cloud's tap format has no ID
  EXPECT_EQ(taps[0].user, "zelk");
  expect_token_unlogged();
  // The actions go to the reader task's queue in order: the delivering thread never waits for the port.
  EXPECT_EQ(queued_feedback(), (std::vector<std::string>{"?led 00FF00,100,0,1", "?beep 50", ">o1", ">o2"}));

  // A reply asking for authentication: heartbeat, new session, the tap again; its actions are not played.
  ASSERT_TRUE(cloud.ok(R"(tapreply [{"code":111,"action":{"led":"?led FF0000"}},{"code":0}])"));
  cloud.ok("clear");
  // Kept so that the second delivery can be shown to have replaced the session.
  std::string first_session = *session();
  EXPECT_EQ(deliver(true, "T2", "payload-2", nullptr), tap_send::delivered);
  // The first try is answered with code 111, the second with code 0, so one delivery makes two tap
  // requests with a heartbeat in between.
  EXPECT_EQ(cloud.requests("tap").size(), 2u);
  EXPECT_EQ(cloud.requests("heartbeat").size(), 1u);
  EXPECT_NE(*session(), first_session);
  EXPECT_EQ(body_member(cloud.requests("tap")[1].body, "passuid"), "<absent>");
  // The red LED action came with the reply that asked for authentication, so it must not reach the
  // reader.
  for (const auto& l : queued_feedback()) EXPECT_EQ(l.find("FF0000"), std::string::npos) << l;
}

TEST_F(CloudLive, TapToCloudTellsRetryFromRefusal) {
  instance();
  // Opens the session beforehand, so each row below sends one tap request and nothing else.
  ASSERT_EQ(deliver(true, "T", "open the session", nullptr), tap_send::delivered);
  // Trouble with the connection is worth another try later, while an answer that is not JSON is
  // final. A 500 with a JSON body counts as a reply here, whereas a custom URL treats it as a
  // reason to retry.
  struct {
    const char* name;
    const char* fault;
    tap_send result;
    bool non_comms_line;
  } const cases[] = {
      {"dropped connection is retried later", "down", tap_send::retry, false},
      {"silent server times out, retried later", "hang", tap_send::retry, false},
      {"garbage is refused", "garbage", tap_send::refused, true},
      {"status 500 with a JSON body is a reply", "500", tap_send::delivered, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.ok(std::string("fault tap ") + c.fault);
    cloud.ok("clear");
    log.clear();
    EXPECT_EQ(deliver(true, "T", "p", nullptr), c.result);
    // One request even for the retry results: trying again is left to the caller, not done inside
    // the call.
    EXPECT_EQ(cloud.requests("tap").size(), 1u);
    EXPECT_EQ(log.count("Non-comms error, not retrying"), c.non_comms_line ? 1u : 0u);
  }
}

TEST_F(CloudLive, TapRetryCountIsCapped) {
  // The rows sit on both sides of the limit of 10, and the last is the largest 32-bit value, which
  // must be capped and not wrap around.
  struct {
    const char* value;
    uint32_t count;
  } const rows[] = {{"0", 0}, {"3", 3}, {"10", 10}, {"11", 10}, {"4294967295", 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    state_write_string(serial, "Tap", "Retries", row.value);
    EXPECT_EQ(tap_retry_count(serial), row.count);
  }
  // Told once per value, not at every tap.
  log.clear();
  state_write_string(serial, "Tap", "Retries", "1000");
  // Three calls with the same value, but one log line, as the count below shows.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tap_retry_count(serial), tap_retries_max);
  EXPECT_EQ(log.count("Tap retry count 1000 is above 10; using 10"), 1u);
}

TEST_F(CloudLive, TapToCustomUrl) {
  reader_instance& r = instance();
  // POST needs both a good status and a JSON reply to count as delivered, while GET needs only the
  // status. An unknown method is refused before anything is sent, hence its zero requests.
  struct {
    const char* name;
    const char* method;
    int status;
    const char* body;
    tap_send result;
    size_t requests;
    const char* log_line;
  } const cases[] = {
      {"POST with a reply", "POST", 200, R"({"code":0,"action":{"beep":"?beep 2"}})", tap_send::delivered, 1, nullptr},
      {"POST with an empty reply is retried later", "post", 200, "", tap_send::retry, 1, nullptr},
      {"POST answered 500 without JSON is retried later", "POST", 500, "oops", tap_send::retry, 1, nullptr},
      {"POST answered 500 with JSON is retried later", "POST", 500, "{\"code\":0}", tap_send::retry, 1, nullptr},
      {"GET answered 200 is delivered", "GET", 200, "", tap_send::delivered, 1, nullptr},
      {"GET answered 500 is retried later", "GET", 500, "", tap_send::retry, 1, nullptr},
      {"unknown method is refused", "put", 200, "{}", tap_send::refused, 0, "Unknown TapUrlMethod \"put\""},
  };
  // The placeholders are filled in per tap, and the data is percent-encoded: the payload "a b/c"
  // becomes a%20b%2fc, and %t becomes the type T2.
  settings_write_string("ZELK", "TapUrl", base + "/custom/t?id=%(data)&t=%t");
  // Names the settings section whose keys are used as header names and whose values may hold
  // placeholders too.
  settings_write_string("ZELK", "TapUrlHeaders", "TapHeaders");
  settings_write_string("TapHeaders", "X-Reader", "%r");
  settings_write_string("TapHeaders", "X-Tap-Id", "%(id)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_write_string("ZELK", "TapUrlMethod", c.method);
    ASSERT_TRUE(cloud.ok("custom " + std::to_string(c.status) + " " + c.body));
    cloud.ok("clear");
    drain_requests();
    log.clear();
    EXPECT_EQ(deliver(false, "T2", "a b/c", nullptr), c.result);
    auto requests = cloud.requests("custom");
    ASSERT_EQ(requests.size(), c.requests);
    if (c.log_line) {
      EXPECT_EQ(log.count(c.log_line), 1u);
    }
    // The refused row sent nothing, so there is no request left to examine.
    if (requests.empty()) continue;
    EXPECT_EQ(requests[0].path, "/custom/t?id=a%20b%2fc&t=T2");
    EXPECT_EQ(requests[0].header("x-reader"), serial);
    EXPECT_EQ(requests[0].header("x-tap-id"), tap_id);
    // The cloud's user name must not be sent to somebody else's server.
    EXPECT_EQ(requests[0].header("authorization"), "");
    if (equals_nocase(c.method, "POST")) {
      if (c.result == tap_send::delivered) {
        EXPECT_EQ(queued_feedback(), std::vector<std::string>{"?beep 2"});
      }
      EXPECT_EQ(requests[0].method, "POST");
      // In this format uid is the reader's hardware serial, whereas the cloud's tap body has no
      // such member. The payload travels unencoded in the body, and the tap ID is included.
      EXPECT_EQ(body_member(requests[0].body, "uid"), r.info.hardware_serial);
      EXPECT_EQ(body_member(requests[0].body, "session"), "<absent>");
      EXPECT_EQ(body_member(requests[0].body, "payload"), "a b/c");
      EXPECT_EQ(body_member(requests[0].body, "id"), tap_id);
    } else {
      EXPECT_EQ(requests[0].method, "GET");
    }
  }
  settings_write_string("ZELK", "TapUrl", "");
  cloud.ok("clear");
  log.clear();
  // An empty URL is refused, not retried, because waiting would not change the result.
  EXPECT_EQ(deliver(false, "T2", "p", nullptr), tap_send::refused);
  EXPECT_EQ(log.count("No TagUrl"), 1u);
  EXPECT_TRUE(cloud.requests().empty());
}

// Runs cloud_task on a thread of its own, so the checks wait for log lines and status flags
// instead of a return value.
TEST_F(CloudLive, CloudTaskRediscoversAfterFiveFailuresAndStopsWhenSyncIsOff) {
  reader_instance& r = instance();
  settings_write_uint("Cloud", "PollInterval", 0);  // one second
  settings_write_uint("ZELK", "CloudSync", 1);
  ASSERT_TRUE(cloud.ok("fault heartbeat 500"));
  {
    std::lock_guard<std::mutex> g(link().mutex);
    // Starts one short of the limit, so a single failed heartbeat is enough to trigger the
    // rediscovery.
    link().heartbeat_failures = 4;
  }
  r.task_started.set();
  std::thread task([&] { cloud_task(r); });
  auto wait_log = [&](const std::string& text, size_t times) {
    // Looks every 50 ms, up to 100 times, so it gives up after about five seconds instead of
    // hanging.
    for (int i = 0; i < 100 && log.count(text) < times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return log.count(text) >= times;
  };
  // Start: connectivity test and discovery; the fifth failure comes with the first poll, and the
  // next poll is preceded by a discovery.
  EXPECT_TRUE(wait_log("Cloud poll end", 2));
  EXPECT_EQ(log.count("Re-discovering API URLs because of too manye heartbeat failures"), 1u);
  // One discovery at the start and one after the fifth failure.
  EXPECT_EQ(cloud.requests("discovery").size(), 2u);
  EXPECT_TRUE(r.status_flags & reader_status_led_active);

  settings_write_uint("ZELK", "CloudSync", 0);
  // Waits for the sign that the task has noticed the change; clearing the record earlier could let
  // a poll still under way appear in it.
  EXPECT_TRUE(testenv::eventually([&] { return (r.status_flags & reader_status_led_off) != 0; }));
  cloud.ok("clear");
  // Nothing to wait for when nothing should be asked: a poll interval later the cloud has still heard nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(cloud.requests().empty());

  // The task must end before the fixture disconnects the reader it uses, and destroying a thread
  // that was not joined would terminate the program.
  r.stop.request_stop();
  task.join();
}

// The whole road through the registry: the cloud thread waits while sync is off, then discovers,
// authenticates, and the reader task writes the cloud's config.txt onto the reader by ZMODEM.
TEST_F(CloudLive, CloudThreadBringsFileOntoReader) {
  // This test does not call instance(): the registry creates and connects the reader itself, from
  // the port in the settings.
  std::string content = "!ZELKConfig\r\nBeep=1\r\n";
  std::string sha = offer("config.txt", content);
  settings_write_uint("Cloud", "PollInterval", 1);
  // Set before reader_start, so that the registry has the cloud task when it starts the reader's
  // threads.
  reader_set_cloud_task(cloud_task);
  ASSERT_TRUE(reader_start("ZELK", false));
  auto running = reader_find("ZELK");
  ASSERT_TRUE(running);

  // Longer than the one-second poll interval, so a task that ignored the switch would have
  // contacted the cloud by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(cloud.requests().empty()) << "CloudSync is off";

  settings_write_uint("ZELK", "CloudSync", 1);
  std::string recorded;
  // The digest is recorded only once the file is on the reader, so its appearance marks the end of
  // the whole transfer. The loop waits about 20 seconds at most.
  for (int i = 0; i < 200 && recorded.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    recorded = state_read_string(serial, "config.txt", "hash", "");
  }
  // The stored digest is in upper case, so the comparison ignores letter case.
  EXPECT_TRUE(equals_nocase(recorded, sha)) << recorded;
  EXPECT_EQ(testenv::read_file(reader.files_dir() + "/config.txt"), content);
  EXPECT_GE(cloud.requests("discovery").size(), 1u);
  EXPECT_GE(cloud.requests("conntest").size(), 1u);
  EXPECT_TRUE(running->status_flags & reader_status_network_up);
  EXPECT_TRUE(running->status_flags & reader_status_led_active);
  EXPECT_EQ(log.count("Start cloud task"), 1u);
  // Stops the registry's threads before the task is unset and the simulators go away. TearDown
  // would not do it, since inst is null here.
  reader_stop_all(false);
  reader_set_cloud_task(nullptr);
}

}  // namespace
