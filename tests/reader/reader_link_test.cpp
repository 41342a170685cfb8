// Information block, bring-up, identity, polling, events, indicators and feedback against the
// simulated reader on a pseudo-terminal. Instances here are driven by hand (no threads) so every
// exchange is deterministic.
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/clock.h"
#include "host/settings.h"
#include "reader/reader.h"
#include "reader/reader_internal.h"
#include "reader/reader_test_env.h"
#include "support/temp_env.h"
#include "reader_sim_client.h"

namespace {

// Keeps the lines starting with upper-case "?LED" and drops the question mark, so "?LED 000000"
// becomes "LED 000000". The match is case-sensitive: feedback sent as "?led" does not count as a
// status LED line.
std::vector<std::string> led_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("?LED", 0) == 0) out.push_back(l.substr(1));
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// One tap as the destination hook received it. A null type or UID is stored as an empty string,
// with the flag telling it apart from a text that really was empty.
struct tap_seen {
  std::string payload, type, uid;
  bool type_null = false, uid_null = false;
};

// Holds one instance whose clock is a member the test moves by hand, and collects its taps through
// the destination hook. The taps vector has no lock, so it suits tests that poll from their own
// thread; the one that runs the task on a second thread installs its own locked hook.
class ReaderLink : public ::testing::Test {
protected:
  void SetUp() override {
    reader_set_tap_destinations([this](reader_instance&, const std::string& payload, const char* type,
                                       const char* uid) {
      taps.push_back({payload, type ? type : "", uid ? uid : "", !type, !uid});
    });
  }
  // The hooks are set without naming an instance and the tap hook captures this fixture, so they
  // are cleared before it goes away. The simulator is a local of the test body and is already gone
  // when the disconnect runs here. Tests that made no instance leave inst null.
  void TearDown() override {
    reader_set_tap_destinations({});
    reader_set_serial_file_fetch({});
    if (inst) reader_disconnect(*inst);
  }
  // An instance on the simulator's port, brought up unless told otherwise.
  void make_instance(reader_sim& sim, bool connect = true) {
    ASSERT_TRUE(sim.started());
    inst = std::make_shared<reader_instance>();
    inst->name = "ZELK";
    inst->port_name = sim.port();
    // Reads the fixture's time on each call, so adding to now makes a poll or an LED refresh due
    // at once.
    inst->clock = [this] { return now.load(); };
    if (connect) {
      ASSERT_TRUE(reader_connect(*inst));
    }
  }
  // Declared first and so destroyed last: the test environment is still there while the instance
  // is torn down.
  reader_test_env env;
  std::atomic<uint64_t> now{1000000};  // the instance's clock: tests move it instead of sleeping
  std::shared_ptr<reader_instance> inst;
  std::vector<tap_seen> taps;
};

// ---- information block ----

TEST_F(ReaderLink, InformationBlockTable) {
  // Works on a bare port without an instance, so the parser is tested apart from bring-up. The
  // same port serves all rows; the simulator's block is replaced for each.
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  com_port port = no_port;
  ASSERT_TRUE(com_port_open(sim.port(), 115200, port));

  struct row {
    const char* name;
    std::vector<std::string> lines;
    bool ok;
    std::function<void(const reader_info&)> check;
  };
  // Keys match in any letter case and the blank after the colon is optional. Used key slots become
  // bits, slot n being bit n - 1: "1-3-" gives 1 + 4 = 0x0005 and "12345" gives 0x001F. Lines with
  // an unknown key or flag are passed over without failing the block.
  const std::vector<row> rows = {
      {"full block",
       {"ZELK-RDR", "firmware: V1.2.3.4", "hardware: 3.07", "Serial number: 04AABBCCDD", "status: 3",
        "ATCA: 0123456789ABCDEF", "ZELK label: LBL-77", "Expansion: none", "API Level: 5", "VCP enabled",
        "Unknown: value", "random flag"},
       true,
       [](const reader_info& i) {
         EXPECT_EQ(i.ident, "ZELK-RD");  // seven characters kept
         EXPECT_EQ(i.firmware_text, "V1.2.3.4");
         // Each dotted part after the V becomes one number, while the text field keeps the V.
         EXPECT_EQ(std::vector<int>(i.firmware_version, i.firmware_version + 4), (std::vector<int>{1, 2, 3, 4}));
         EXPECT_EQ(i.hardware_text, "3.07");
         EXPECT_EQ(i.hardware_major, 3);
         EXPECT_EQ(i.hardware_minor, 7);
         EXPECT_EQ(i.hardware_serial, "04AABBCCDD");
         EXPECT_EQ(i.status, 3);
         EXPECT_EQ(i.atca, "0123456789ABCDEF");
         EXPECT_EQ(i.label, "LBL-77");
         EXPECT_EQ(i.expansion, "none");
         EXPECT_EQ(i.api_level, 5u);
         EXPECT_TRUE(i.vcp_enabled);
         EXPECT_FALSE(i.locked_hw);
         EXPECT_FALSE(i.osdp_enabled);
       }},
      {"firmware without V parses to zero, text kept",
       {"ZELK", "FIRMWARE:1.2"},
       true,
       [](const reader_info& i) {
         EXPECT_EQ(i.firmware_text, "1.2");
         // Without the leading V no part is parsed, so all four numbers stay 0 although the text
         // is kept and the query still succeeds.
         EXPECT_EQ(i.firmware_version[0] + i.firmware_version[1] + i.firmware_version[2] + i.firmware_version[3], 0);
       }},
      {"key slots 1-3-", {"ZELK", "Key slots used: 1-3-"}, true,
       [](const reader_info& i) { EXPECT_EQ(i.key_slots, 0x0005); }},
      {"key slots 12345", {"ZELK", "key SLOTS used:12345"}, true,
       [](const reader_info& i) { EXPECT_EQ(i.key_slots, 0x001F); }},
      {"OSDP flags and address",
       {"ZELK", "OSDP: Enabled,SecureOnly", "OSDP address: 12", "locked h/w", "LOCKED S/W"},
       true,
       [](const reader_info& i) {
         EXPECT_TRUE(i.osdp_enabled);
         EXPECT_TRUE(i.osdp_secure_only);
         EXPECT_TRUE(i.osdp_address_known);
         EXPECT_EQ(i.osdp_address, 12);
         EXPECT_TRUE(i.locked_hw);
         EXPECT_TRUE(i.locked_sw);
       }},
      {"values cut to their fields",
       {"ZELK", "ZELK label: " + std::string(40, 'L'), "Expansion: " + std::string(40, 'E'),
        "Serial number: " + std::string(90, 'S')},
       true,
       [](const reader_info& i) {
         // The limits differ per field: 24 of the 40 label characters stay, 23 of the 40 for the
         // expansion and 63 of the 90 for the serial number. A longer value is cut, not refused.
         EXPECT_EQ(i.label, std::string(24, 'L'));
         EXPECT_EQ(i.expansion, std::string(23, 'E'));
         EXPECT_EQ(i.hardware_serial, std::string(63, 'S'));
       }},
      {"identification not ZELK", {"HELLO", "firmware: V1.2.3.4"}, false, nullptr},
      {"empty block", {}, false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string json = "[";
    // The JSON is assembled without escaping, so row texts must not contain quotes or backslashes.
    // A row without lines gives "[]", the empty block.
    for (size_t i = 0; i < r.lines.size(); ++i) json += (i ? ",\"" : "\"") + r.lines[i] + "\"";
    json += "]";
    ASSERT_TRUE(sim.ok("info " + json));
    reader_info info;
    EXPECT_EQ(reader_query_info(port, info), r.ok);
    if (r.check) r.check(info);
  }
  // Line ends: a reader that ends lines with LF only parses the same way.
  ASSERT_TRUE(sim.ok("eol lf"));
  ASSERT_TRUE(sim.ok("info [\"ZELK\",\"API Level: 9\"]"));
  reader_info info;
  EXPECT_TRUE(reader_query_info(port, info));
  EXPECT_EQ(info.api_level, 9u);
  com_port_close(port);
}

// The first line must be the tag; then the first line whose text before the equals sign is the key
// gives the value. Tag and key ignore case. Blanks after the equals sign are dropped, but one
// before it makes the key "Serial ", which does not match, and one before a comment stays in the
// value, as in "XYZ ".
TEST(TaggedText, LookupRules) {
  struct row {
    const char* name;
    std::string text;
    const char* key;
    std::optional<std::string> value;
  } rows[] = {
      {"plain", "!ZELKSerial\r\nSerial=ABC\r\n", "Serial", "ABC"},
      {"blank before equals belongs to the key", "!ZELKSerial\nSerial = ABC\n", "Serial", std::nullopt},
      {"byte order mark, blanks, comments, case", "\xEF\xBB\xBF  !zelkserial;first line comment\n\n\t SERIAL=\t XYZ ; note\n",
       "serial", "XYZ "},
      {"first match wins, lines without = skipped", "!ZELKSerial\nnoise\nSerial=1\nSerial=2\n", "Serial", "1"},
      {"empty value", "!ZELKSerial\nSerial=\n", "Serial", ""},
      {"comment part hides an equals sign", "!ZELKSerial\n;Serial=HIDDEN\nSerial=SHOWN", "Serial", "SHOWN"},
      {"wrong tag", "!ZELKConfig\nSerial=ABC\n", "Serial", std::nullopt},
      {"empty first line never matches", "\nSerial=ABC\n", "Serial", std::nullopt},
      {"value cut to 127", "!ZELKSerial\nSerial=" + std::string(200, 'v'), "Serial", std::string(127, 'v')},
  };
  for (const auto& r : rows) {
    // Text goes in as pointer and length, so a value may end where the data ends, without a line
    // end, as the "SHOWN" row does.
    auto got = tagged_text_get(r.text.data(), r.text.size(), "!ZELKSerial", r.key);
    EXPECT_EQ(got, r.value) << r.name;
  }
  std::string config = "!ZELKConfig\nMode=2\n";
  EXPECT_EQ(tagged_text_get(config.data(), config.size(), "!ZELKConfig", "mode"), std::optional<std::string>("2"));
  EXPECT_EQ(tagged_text_get(nullptr, 0, "!ZELKSerial", "Serial"), std::nullopt);
}

// ---- bring-up and identity ----

TEST_F(ReaderLink, BringUpSuccessLogsIdentityAndReadsSerialAndKey) {
  // Slots "1-3-" set bits 0 and 2, which the log shows as 05. The expected "ZELK-SI" is the
  // identification cut to seven characters.
  reader_sim sim({"--firmware", "V2.1.0.5", "--hardware", "1.02", "--key-slots", "1-3-"});
  make_instance(sim);
  EXPECT_TRUE(inst->connected);
  EXPECT_TRUE(inst->reconnected);
  EXPECT_EQ(inst->serial_number, "SIM00001");
  EXPECT_EQ(inst->public_key, sim.public_key());
  EXPECT_EQ(inst->public_key.size(), 88u);
  for (const char* line : {"Init ZELK serial", "Ident      : ZELK-SI", "Firmware   : 2.1.0.5", "Hardware   : 1.02",
                           "UID        : 04E1F2A3B4C5D6", "Status     : 0", "ZELK label : ", "Expansion  : ",
                           "VCP enabled: Yes", "Locked HW  : No", "Locked SW  : No", "Key slots  : 05",
                           "API level  : 4", "Serial num : SIM00001", "Init ZELK OK"})
    EXPECT_TRUE(env.has(line)) << line;
  EXPECT_TRUE(env.has("Public key : " + sim.public_key()));
  auto lines = sim.lines();
  // Fixes the whole bring-up exchange and its order: information block, the answer to "p", the
  // event setup, then serial and key. "?getserial" is among them because this simulator has no
  // label; a label would have made it unnecessary.
  EXPECT_EQ(lines, (std::vector<std::string>{"?b", "?p", "?events 00000004", "?getserial", "?getpublic"}));

  // Already connected: no further exchange.
  ASSERT_TRUE(sim.ok("clear"));
  EXPECT_TRUE(reader_connect(*inst));
  EXPECT_TRUE(sim.lines().empty());

  std::string key;
  EXPECT_TRUE(reader_public_key(*inst, key));
  EXPECT_EQ(key, sim.public_key());

  // Disconnect forgets the identity but keeps the info record.
  inst->type_query_supported = false;
  // The flag was set to false by hand so the check below can show that a disconnect restores it:
  // what one reader refused says nothing about the next one plugged in.
  reader_disconnect(*inst);
  EXPECT_FALSE(inst->connected);
  EXPECT_EQ(inst->port, no_port);
  EXPECT_TRUE(inst->serial_number.empty());
  EXPECT_TRUE(inst->public_key.empty());
  EXPECT_TRUE(inst->type_query_supported);
  EXPECT_EQ(inst->info.firmware_text, "V2.1.0.5");
}

TEST_F(ReaderLink, BringUpFailures) {
  struct row {
    const char* name;
    std::vector<std::string> requests;
  } rows[] = {
      {"silent reader", {"silence on"}},
      {"identification not ZELK", {"info [\"NOTZELK\",\"firmware: V1.0.0.0\"]"}},
      {"no answer to p", {"mute p"}},
      {"garbage answers", {"garbagereply on"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reader_sim sim;
    // The fault is set before the instance is brought up, so the very first connection attempt
    // meets it.
    for (const auto& q : r.requests) ASSERT_TRUE(sim.ok(q));
    make_instance(sim, false);
    env.clear_log();
    EXPECT_FALSE(reader_connect(*inst));
    EXPECT_FALSE(inst->connected);
    EXPECT_TRUE(env.has("Init ZELK failed"));
    EXPECT_FALSE(env.has("Init ZELK OK"));
    // The reader recovers: the next attempt succeeds.
    for (const char* undo : {"silence off", "garbagereply off", "unmute p"}) sim.ok(undo);
    // Needed for the row that replaced the information block: its "NOTZELK" lines would otherwise
    // still be served and the second attempt would fail as well.
    ASSERT_TRUE(sim.ok("info [\"ZELK\",\"API Level: 4\"]"));
    EXPECT_TRUE(reader_connect(*inst));
    reader_disconnect(*inst);
  }
  // A port that does not exist: false, nothing logged.
  inst = std::make_shared<reader_instance>();
  inst->port_name = "/tmp/zelk-no-such-port";
  env.clear_log();
  // The absent port stays quiet in the log, unlike a port that opens but has no proper reader
  // behind it, which logs "Init ZELK failed". Connecting again and again while nothing is plugged
  // in therefore does not fill the log.
  EXPECT_FALSE(reader_connect(*inst));
  EXPECT_TRUE(env.log().empty());
}

TEST_F(ReaderLink, SerialNumberSources) {
  {
    SCOPED_TRACE("label wins without any command");
    reader_sim sim({"--label", "LBL-0042"});
    make_instance(sim);
    // The label is already in the information block, so it costs no extra exchange.
    EXPECT_EQ(inst->serial_number, "LBL-0042");
    EXPECT_FALSE(contains(sim.lines(), "?getserial"));
    reader_disconnect(*inst);
  }
  {
    SCOPED_TRACE("a serial that is no plain file name is refused; the next source is tried");
    // All three sources offer a bad name: the label and the "getserial" answer contain slashes and
    // the file says "..". Each is refused with its own log line, hence the count of 3, and the
    // reader still connects with an empty serial.
    reader_sim sim({"--label", "../../etc/evil", "--getserial", "a/b"});
    reader_set_serial_file_fetch([&](reader_instance&, std::string& contents) {
      contents = "!ZELKSerial\nSerial=..\n";
      return true;
    });
    make_instance(sim);
    EXPECT_EQ(inst->serial_number, "");
    EXPECT_EQ(env.count("refused: not usable as a file name"), 3u);
    reader_disconnect(*inst);
    reader_set_serial_file_fetch({});
  }
  for (const char* refusal : {"FAIL", "<no serial>"}) {
    SCOPED_TRACE(refusal);
    reader_sim sim({"--getserial", refusal});
    // The file path: only a file whose tagged Serial key matches exactly gives a value.
    int fetches = 0;
    std::string file = "!ZELKSerial\r\nSerial=ABC\r\n";
    // Captures the counter and the file text by reference, so changing file below changes what the
    // next connection gets. The hook is removed at the end of the loop body, before these locals
    // go out of scope.
    reader_set_serial_file_fetch([&](reader_instance&, std::string& contents) {
      ++fetches;
      contents = file;
      return true;
    });
    make_instance(sim);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(inst->serial_number, "ABC");
    reader_disconnect(*inst);
    // The blank before the equals sign makes the key "Serial ", so the transfer succeeds but
    // yields no serial. That case logs an empty "Serial num" line, whereas a failed transfer,
    // tested next, logs none.
    file = "!ZELKSerial\r\nSerial = ABC\r\n";
    env.clear_log();
    ASSERT_TRUE(reader_connect(*inst));
    EXPECT_EQ(inst->serial_number, "");
    EXPECT_TRUE(env.has("Serial num : ")) << "logged whenever the transfer succeeded";
    reader_disconnect(*inst);
    // No file either: the reader still comes up, without a serial.
    reader_set_serial_file_fetch([](reader_instance&, std::string&) { return false; });
    env.clear_log();
    ASSERT_TRUE(reader_connect(*inst));
    EXPECT_EQ(inst->serial_number, "");
    EXPECT_FALSE(env.has("Serial num"));
    reader_disconnect(*inst);
    reader_set_serial_file_fetch({});
  }
}

// A missing public key does not stop bring-up: the instance connects with an empty key. Asking for
// the key later queries the reader again, so it fails while the command is muted and succeeds once
// the reader answers.
TEST_F(ReaderLink, PublicKeyMissingIsRetriedOnDemand) {
  reader_sim sim;
  ASSERT_TRUE(sim.ok("mute getpublic"));
  make_instance(sim);
  EXPECT_TRUE(inst->public_key.empty());
  std::string key;
  EXPECT_FALSE(reader_public_key(*inst, key));
  ASSERT_TRUE(sim.ok("unmute getpublic"));
  EXPECT_TRUE(reader_public_key(*inst, key));
  EXPECT_EQ(key, sim.public_key());
}

// ---- poll, type and UID ----

TEST_F(ReaderLink, PollTypeAndUidRules) {
  reader_sim sim;
  make_instance(sim);
  // With no event check due, the exact command lists below hold nothing but what the poll itself
  // sends.
  inst->events_tick = tick_never;  // events have their own test

  ASSERT_TRUE(sim.tap("hello", "MIFARE", "04AABB"));
  ASSERT_TRUE(sim.ok("clear"));
  reader_poll(*inst);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].payload, "hello");
  EXPECT_EQ(taps[0].type, "MIFARE");
  EXPECT_EQ(taps[0].uid, "04AABB");
  // The type and UID are asked for after "?r" has returned a payload, not on every poll.
  EXPECT_EQ(sim.lines(), (std::vector<std::string>{"?r", "?TYPE", "?uid"}));
  EXPECT_TRUE(env.has("Tag data=\"hello\""));
  EXPECT_TRUE(env.has("Tag type=\"MIFARE\""));
  EXPECT_TRUE(env.has("Tag UID =\"04AABB\""));
  EXPECT_EQ(inst->last_tap_payload, std::optional<std::string>("hello"));
  EXPECT_GT(inst->last_tap_time, 0);
  // The default interval is 500 ms and the clock stands still, so the next poll is due at now +
  // 500; the check leaves some room below that.
  EXPECT_GT(inst->next_poll_tick, now.load() + 400);

  // "OK" in any case, and no answer at all, are no tap.
  ASSERT_TRUE(sim.tap("ok"));
  // The first call gets the "ok" and the second finds no tap waiting; neither may reach the
  // destinations, so the count stays at 1.
  reader_poll(*inst);
  reader_poll(*inst);
  EXPECT_EQ(taps.size(), 1u);

  // A reader that refuses TYPE gets "t" for this and every later tap.
  ASSERT_TRUE(sim.ok("typefail on"));
  ASSERT_TRUE(sim.tap("one", "NTAG", "01"));
  ASSERT_TRUE(sim.tap("two", "DESFIRE", "02"));
  ASSERT_TRUE(sim.ok("clear"));
  reader_poll(*inst);
  reader_poll(*inst);
  ASSERT_EQ(taps.size(), 3u);
  EXPECT_EQ(taps[1].type, "NTAG");
  EXPECT_EQ(taps[2].type, "DESFIRE");
  // The first tap tries "?TYPE", is refused and falls back to "?t"; the second goes straight to
  // "?t". The refusal is remembered until the next disconnect, which saves a useless exchange per
  // tap.
  EXPECT_EQ(sim.lines(), (std::vector<std::string>{"?r", "?TYPE", "?t", "?uid", "?r", "?t", "?uid"}));
  EXPECT_FALSE(inst->type_query_supported);
}

// Values outside 20 to 5000 are pulled to the nearer limit, so 5 becomes 20 and 60000 becomes
// 5000, while text that is no number falls back to the default of 500. Both cases are logged; a
// missing setting is not.
TEST_F(ReaderLink, PollMsSetsTheNextPollWithinItsRange) {
  reader_sim sim;
  make_instance(sim);
  inst->events_tick = tick_never;
  struct row {
    const char* setting;  // PollMs line, or "" for none
    uint32_t expected;
    bool logged;
  } rows[] = {
      {"", 500, false}, {"PollMs=50\n", 50, false}, {"PollMs=5000\n", 5000, false},
      {"PollMs=5\n", 20, true}, {"PollMs=60000\n", 5000, true}, {"PollMs=fast\n", 500, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting);
    env.write_settings(std::string("[ZELK]\n") + r.setting);
    env.clear_log();
    now += 1000;  // a changed value is taken within a second
    reader_poll(*inst);
    EXPECT_EQ(inst->next_poll_tick, now + r.expected);
    // The task sleeps right up to the next poll: neither a short nor a long PollMs gets an extra wake.
    EXPECT_EQ(reader_task_pause(*inst), r.expected);
    // Moves the clock exactly onto the poll time. The pause is then 1 ms rather than 0, and the
    // poll that follows must not log the same refused value a second time.
    now += r.expected;
    EXPECT_EQ(reader_task_pause(*inst), 1u) << "a poll that is due is not waited for";
    EXPECT_EQ(env.has("PollMs="), r.logged);
    reader_poll(*inst);
    EXPECT_LE(env.count("PollMs="), 1u) << "a refused value is logged once";
  }
}

// The task sleeps until its next poll, so whatever must not wait for it has to wake it: a request and
// the stop. The clock stands still, so no poll ever falls due while the test runs.
TEST_F(ReaderLink, RequestsAndTheStopWakeTheSleepingTask) {
  reader_sim sim;
  make_instance(sim);
  inst->events_tick = tick_never;
  env.write_settings("[ZELK]\nPollMs=5000\n");
  // The hook runs on the task's thread while the test reads the list from its own, so both sides
  // take this lock.
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  reader_set_tap_destinations([&](reader_instance&, const std::string& payload, const char*, const char*) {
    std::lock_guard hold(seen_mutex);
    seen.push_back(payload);
  });
  auto seen_count = [&] {
    std::lock_guard hold(seen_mutex);
    return seen.size();
  };
  std::thread task([this] { reader_task(*inst); });
  ASSERT_TRUE(inst->task_started.wait_ms(10000));
  // Once "?r" has arrived the task is past its first poll and heading for the 5 s pause, which the
  // requests below have to interrupt.
  ASSERT_TRUE(testenv::eventually([&] { return contains(sim.lines(), "?r"); }, 10000)) << "the first poll";
  // Well inside the 5 s pause: each request is taken as it comes, one after another.
  const char* payloads[] = {"first", "second"};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(reader_request_push(*inst, reader_tap_request{payloads[i], std::nullopt, std::nullopt}));
    // Waits for this tap before pushing the next, so the second request has to wake the task
    // again. The 3 s limit is shorter than the pause, so a request noticed only when the pause ran
    // out would fail here.
    EXPECT_TRUE(testenv::eventually([&] { return seen_count() > i; }, 3000)) << payloads[i];
  }
  // Measured with the real clock, because the instance's own clock does not move in this test.
  uint64_t asked = tick_ms();
  inst->stop.request_stop();
  task.join();
  EXPECT_LT(tick_ms() - asked, 3000u) << "the stop waited for the poll";
  // The hook refers to locals of this test and must go before they do. The task has been joined,
  // so the list can be read without the lock.
  reader_set_tap_destinations({});
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

// Level 3 is below the level at which the UID is asked for; level 4, the simulator's default, does
// send "?uid" in the poll test.
TEST_F(ReaderLink, ApiLevelThreeSendsNoUidQuery) {
  reader_sim sim({"--api-level", "3"});
  make_instance(sim);
  inst->events_tick = tick_never;
  ASSERT_TRUE(sim.tap("card", "MIFARE", "04FF"));
  ASSERT_TRUE(sim.ok("clear"));
  reader_poll(*inst);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].uid, "");
  EXPECT_FALSE(contains(sim.lines(), "?uid"));
}

TEST_F(ReaderLink, EventsReidentifyAndReportConfigChanges) {
  reader_sim sim;
  make_instance(sim);
  ASSERT_EQ(env.count("Init ZELK OK"), 1u);

  // Event value 1 reports a configuration change without a new bring-up. The value 5 used next is
  // 1 + 4: it logs the change and also identifies the reader again, so both counts rise to 2.
  ASSERT_TRUE(sim.ok("events 1"));
  reader_check_events(*inst);
  EXPECT_EQ(env.count("ZELK config changed"), 1u);
  EXPECT_EQ(env.count("Init ZELK OK"), 1u);
  // At most every 5000 ms.
  ASSERT_TRUE(sim.ok("events 5"));
  ASSERT_TRUE(sim.ok("clear"));
  reader_check_events(*inst);
  EXPECT_TRUE(sim.lines().empty());

  // A tick of 0 makes the check due at once. The events set above were not lost while the check
  // was held back; they are picked up now.
  inst->events_tick = 0;
  reader_check_events(*inst);
  EXPECT_EQ(env.count("ZELK config changed"), 2u);
  EXPECT_EQ(env.count("Init ZELK OK"), 2u);
  EXPECT_TRUE(inst->connected);
  EXPECT_EQ(inst->serial_number, "SIM00001");
  auto lines = sim.lines();
  EXPECT_TRUE(contains(lines, "?b"));
  EXPECT_TRUE(contains(lines, "?getpublic"));

  // "FAIL" and garbage are not events.
  inst->events_tick = 0;
  ASSERT_TRUE(sim.ok("mute events"));
  reader_check_events(*inst);
  EXPECT_EQ(env.count("Init ZELK OK"), 2u);
  // The next check is scheduled even though this one got no usable answer, so a reader without
  // events is not asked again on every pass.
  EXPECT_GT(inst->events_tick, now.load() + 4000);
}

// ---- status LED ----

TEST_F(ReaderLink, StatusLedPatterns) {
  reader_sim sim;
  make_instance(sim);

  struct row {
    const char* name;
    std::vector<int> events;     // applied to a cleared status
    std::string settings;        // [Cloud] lines
    std::string state;           // [status] LEDNoCloud of the reader's state file
    std::vector<std::string> leds;
    uint64_t period;             // 0: not refreshed until the status changes
    int cloud_status;
  };
  // A blinking pattern with an off time is preceded by "LED 000000"; steady colours and patterns
  // with off = 0 are not. The period is (on + off) * count: 1000,1000,15 gives 30000 and 100,200,1
  // gives 300. A steady colour needs no refresh and has period 0. A setting with colour and on
  // time alone gets off 0 and count 1.
  const std::vector<row> rows = {
      {"cloud sync off: nothing sent", {}, "", "", {}, 0, 1},
      {"no network", {cloud_on}, "", "", {"LED 000000", "LED FF0000,1000,1000,15"}, 30000, 0},
      {"no cloud", {cloud_on, network_up}, "", "", {"LED 000000", "LED FF0000,3000,3000,5"}, 30000, 1},
      {"heartbeat", {cloud_on, heartbeat_ok}, "", "", {"LED 000000,500,0,1"}, 500, 2},
      {"no cloud colour and on", {cloud_on, network_up}, "LEDNoCloud=00FF00,200\n", "", {"LED 00FF00,200,0,1"}, 200, 1},
      {"no network colour, on and off", {cloud_on}, "LEDNoNetwork=0000FF,100,200\n", "",
       {"LED 000000", "LED 0000FF,100,200,1"}, 300, 0},
      {"no network colour alone is steady", {cloud_on}, "LEDNoNetwork=?led 123456\n", "", {"LED 123456"}, 0, 0},
      {"parameters passed through", {cloud_on, network_up}, "LEDNoCloud=FF00FF,100,100,2:7@9\n", "",
       {"LED 000000", "LED FF00FF,100,100,2:7@9"}, 400, 1},
      {"heartbeat without colour", {cloud_on, heartbeat_ok}, "LEDHeartbeat=?LED\n", "", {"LED 000000,500,0,1"}, 500, 2},
      {"heartbeat colour alone", {cloud_on, heartbeat_ok}, "LEDHeartbeat=00FF00\n", "", {"LED 00FF00"}, 0, 2},
      {"state file wins over settings", {cloud_on, network_up}, "LEDNoCloud=00FF00,200\n", "ABCDEF",
       {"LED ABCDEF"}, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    env.write_settings("[Cloud]\n" + r.settings);
    // The file is named after the simulator's serial number. Removing it keeps a value written by
    // one row from overriding the settings of the next.
    std::remove(state_file_path("SIM00001").c_str());
    if (!r.state.empty()) {
      ASSERT_TRUE(state_write_string("SIM00001", "status", "LEDNoCloud", r.state));
    }
    // Clears what the previous row left, so the events alone decide the status. Their order
    // matters, since each one changes the flags the one before it set.
    inst->status_flags = 0;
    for (int e : r.events) reader_status_event(*inst, e);
    // Makes the refresh due now, whatever time the previous row scheduled.
    inst->status_led_tick = 0;
    ASSERT_TRUE(sim.ok("clear"));
    uint64_t before = now.load();
    reader_status_led(*inst);
    EXPECT_EQ(led_lines(sim.lines()), r.leds);
    if (r.period == 0) {
      EXPECT_EQ(inst->status_led_tick.load(), tick_never);
    } else {
      // Nothing moves the clock within a row, so the two bounds meet and the refresh must be due
      // at exactly now + period.
      EXPECT_GE(inst->status_led_tick.load(), before + r.period);
      EXPECT_LE(inst->status_led_tick.load(), now.load() + r.period);
    }
    EXPECT_EQ(inst->cloud_status, r.cloud_status);
  }
}

TEST_F(ReaderLink, HeartbeatRunsOnceThenOnlineShows) {
  reader_sim sim;
  make_instance(sim);
  reader_status_event(*inst, cloud_on);
  reader_status_event(*inst, heartbeat_ok);
  ASSERT_TRUE(sim.ok("clear"));
  reader_status_led(*inst);
  EXPECT_EQ(led_lines(sim.lines()), std::vector<std::string>{"LED 000000,500,0,1"});
  // Showing the pattern uses up the flag, so one successful heartbeat is shown once and the next
  // refresh can move on to the online colour.
  EXPECT_EQ(inst->status_flags & reader_status_heartbeat_show, 0u);
  EXPECT_EQ(inst->cloud_status, 2);
  ASSERT_TRUE(sim.ok("clear"));
  reader_status_led(*inst);
  EXPECT_TRUE(sim.lines().empty()) << "the heartbeat pattern runs to its end";
  // Steps past the 500 ms of the heartbeat pattern, which makes the next refresh due.
  now += 550;
  reader_status_led(*inst);
  EXPECT_EQ(led_lines(sim.lines()), std::vector<std::string>{"LED 1EBBCF"});
  EXPECT_EQ(inst->status_led_tick.load(), tick_never);
}

TEST_F(ReaderLink, OnlinePatternIsSteadyWithParameter) {
  reader_sim sim;
  make_instance(sim);
  env.write_settings("[Cloud]\nLEDOnline=?LED 00FF00,100,100,3:2\n");
  reader_status_event(*inst, cloud_on);
  reader_status_event(*inst, heartbeat_ok);
  // Drops the pending heartbeat pattern, so the refresh goes directly to the online pattern under
  // test.
  inst->status_flags.fetch_and(~reader_status_heartbeat_show);
  inst->status_led_tick = 0;
  ASSERT_TRUE(sim.ok("clear"));
  reader_status_led(*inst);
  // The online state is steady: the on time, off time and count of the setting are left out, and
  // of "3:2" only the parameter after the colon remains.
  EXPECT_EQ(led_lines(sim.lines()), std::vector<std::string>{"LED 00FF00:2"});
  EXPECT_EQ(inst->status_led_tick.load(), tick_never);
}

TEST_F(ReaderLink, CloudOffSwitchesTheLedOffOnceAndCloudOnShowsItAgain) {
  reader_sim sim;
  make_instance(sim);
  reader_status_event(*inst, cloud_on);
  reader_status_event(*inst, network_up);
  reader_status_led(*inst);
  ASSERT_TRUE(sim.ok("clear"));

  reader_status_event(*inst, cloud_off);
  EXPECT_EQ(inst->status_led_tick.load(), 0u) << "a status change asks for a refresh";
  // The first refresh switches the LED off and clears the flag asking for it. The second call, and
  // the third after the tick is forced to 0, must stay silent, so whoever else sets the LED
  // afterwards is not overruled.
  reader_status_led(*inst);
  reader_status_led(*inst);
  inst->status_led_tick = 0;
  reader_status_led(*inst);
  EXPECT_EQ(led_lines(sim.lines()), std::vector<std::string>{"LED 000000"});
  EXPECT_EQ(inst->status_flags & reader_status_led_off, 0u);

  ASSERT_TRUE(sim.ok("clear"));
  reader_status_event(*inst, cloud_on);
  reader_status_event(*inst, network_up);
  reader_status_led(*inst);
  EXPECT_EQ(led_lines(sim.lines()), (std::vector<std::string>{"LED 000000", "LED FF0000,3000,3000,5"}));

  // An unchanged status does not ask for a refresh.
  inst->status_led_tick = 12345;
  // The network was already up, so no flag changes and the scheduled time stays as it was.
  reader_status_event(*inst, network_up);
  EXPECT_EQ(inst->status_led_tick.load(), 12345u);
}

TEST(StatusEvents, FlagTable) {
  // A successful heartbeat also implies network and cloud, so from 0x00 it sets 0x08, 0x10, 0x20
  // and 0x40, together 0x78. A failed one takes back 0x10 and 0x20, leaving 0x48; losing the
  // network takes 0x08 as well, leaving 0x40. Switching the cloud off replaces everything with
  // 0x80, and an unknown event number changes nothing.
  struct row {
    uint32_t before;
    int event;
    uint32_t after;
  } rows[] = {
      {0x00, network_up, 0x08},   {0x78, network_down, 0x40}, {0x00, heartbeat_ok, 0x78},
      {0x78, heartbeat_failed, 0x48}, {0x80, cloud_on, 0x40}, {0x78, cloud_off, 0x80},
      {0x48, 42, 0x48},
  };
  for (const auto& r : rows) {
    reader_instance inst;
    inst.status_flags = r.before;
    reader_status_event(inst, r.event);
    EXPECT_EQ(inst.status_flags.load(), r.after) << "event " << r.event;
  }
}

// On, off and count are left out when all three are 0, and the parameters follow after ":" and
// "@". The text is limited to 99 characters: in the last case "LED 000000:" takes 11 and 88 of the
// 200 parameter characters remain.
TEST(LedCommand, TextForms) {
  EXPECT_EQ(reader_led_command(0x1EBBCF, 0, 0, 0, nullptr, nullptr), "LED 1EBBCF");
  EXPECT_EQ(reader_led_command(0xFF0000, 100, 100, 3, nullptr, nullptr), "LED FF0000,100,100,3");
  EXPECT_EQ(reader_led_command(0x00FF00, 0, 0, 0, "2", nullptr), "LED 00FF00:2");
  EXPECT_EQ(reader_led_command(0x00FF00, 1, 0, 1, "a", "b"), "LED 00FF00,1,0,1:a@b");
  EXPECT_EQ(reader_led_command(0, 0, 0, 0, std::string(200, 'p').c_str(), nullptr).size(), 99u);
}

// ---- feedback ----

TEST_F(ReaderLink, FeedbackKinds) {
  reader_sim sim;
  make_instance(sim);
  reader_status_event(*inst, cloud_on);
  using enum feedback_kind;
  // The text must begin with the command its kind stands for, "?led" or "?beep" in the rows here
  // and ">" for an output, and is then sent as written, letter case included. LED feedback lasts
  // (on + off) * count, so 100,100,3 gives 600 ms, and an on time of 250 alone gives 250 ms.
  struct row {
    feedback_kind kind;
    std::string text;
    std::vector<std::string> sent;  // lines the reader receives
    uint64_t until;                 // LED feedback duration
  } rows[] = {
      {led, "?led FF0000,100,100,3", {"?led FF0000,100,100,3"}, 600},
      {led, "?LED 00FF00,250", {"?LED 00FF00,250"}, 250},
      {led, "?led 00FF00", {"?led 00FF00"}, 0},
      {led, "LED 00FF00,100,100,3", {}, 0},
      {led, "?beep 100", {}, 0},
      {beep, "?beep 100,50,2", {"?beep 100,50,2"}, 0},
      {beep, "?led FF0000", {}, 0},
      {output, ">1:0:open", {">1:0:open"}, 0},
      {output, "?beep", {}, 0},
      {led, "", {}, 0},
      {led, "?led FF0000\n?x", {}, 0},  // a line end would smuggle in a reboot
      {static_cast<feedback_kind>(7), "?led FF0000", {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(sim.ok("clear"));
    // Reset so that a duration found afterwards comes from this row and not from an earlier one.
    inst->feedback_until_tick = 0;
    reader_feedback(*inst, r.kind, r.text);
    if (r.sent.empty()) {
      // Nothing to wait for when nothing should be sent: a wrong line would have arrived by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(sim.lines(), r.sent);
    } else {
      // The simulator may read the line a little after the call returns, so the check waits for it
      // to arrive.
      EXPECT_TRUE(testenv::eventually([&] { return sim.lines() == r.sent; })) << testing::PrintToString(sim.lines());
    }
    if (r.until) {
      EXPECT_EQ(inst->feedback_until_tick.load(), now + r.until);
    }
  }
  // A showing feedback pattern keeps the status LED off the reader until it has run.
  reader_feedback(*inst, feedback_kind::led, "?led FF0000,100,100,3");
  // The status LED is due at once, but the feedback has 600 ms to run on a clock that stands
  // still, so nothing may be sent. After 650 ms the status pattern appears and the end time is
  // cleared to 0.
  inst->status_led_tick = 0;
  ASSERT_TRUE(sim.ok("clear"));
  reader_status_led(*inst);
  EXPECT_TRUE(led_lines(sim.lines()).empty());
  now += 650;
  reader_status_led(*inst);
  EXPECT_FALSE(led_lines(sim.lines()).empty());
  EXPECT_EQ(inst->feedback_until_tick.load(), 0u);
}

TEST_F(ReaderLink, OutputFeedbackConsumesTheAnswerOfNewFirmware) {
  reader_sim sim({"--firmware", "V2.0.0.0"});
  make_instance(sim);
  inst->events_tick = tick_never;
  reader_feedback(*inst, feedback_kind::output, ">1:1:x");
  // The "OK" of the output command must not remain queued as a tap answer.
  EXPECT_EQ(com_port_queue_count(inst->port), 0u);
  ASSERT_TRUE(sim.tap("after"));
  // The poll takes the next line as the answer to "?r". A leftover "OK" would be read in place of
  // the payload and count as no tap.
  reader_poll(*inst);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].payload, "after");
}

// ---- tap queueing ----

TEST(TapQueue, TypeAndUidSplitAndQueueLimit) {
  reader_instance inst;
  // The text is split at commas: first the type, then the UID, and anything after a second comma
  // is dropped. Without a comma there is a type but no UID, and a null text gives neither.
  const char type_uid[] = "MIFARE,04A1B2C3,extra";
  ASSERT_TRUE(reader_queue_tap(inst, "payload", 7, type_uid, sizeof type_uid - 1));
  // The given length decides, not the end of the string: 2 of the 5 characters are queued.
  ASSERT_TRUE(reader_queue_tap(inst, "p2xyz", 2, "NTAG", 4));
  ASSERT_TRUE(reader_queue_tap(inst, "p3", 2, nullptr, 0));
  reader_request r;
  ASSERT_TRUE(reader_request_pop(inst, r));
  auto* tap = std::get_if<reader_tap_request>(&r);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->payload, "payload");
  EXPECT_EQ(tap->type, std::optional<std::string>("MIFARE"));
  EXPECT_EQ(tap->uid, std::optional<std::string>("04A1B2C3"));
  ASSERT_TRUE(reader_request_pop(inst, r));
  // The pointer refers into r, which the pop has just overwritten, so it has to be fetched again
  // after every pop.
  ASSERT_TRUE(tap = std::get_if<reader_tap_request>(&r));
  EXPECT_EQ(tap->payload, "p2");
  EXPECT_EQ(tap->type, std::optional<std::string>("NTAG"));
  EXPECT_EQ(tap->uid, std::nullopt);
  ASSERT_TRUE(reader_request_pop(inst, r));
  ASSERT_TRUE(tap = std::get_if<reader_tap_request>(&r));
  EXPECT_EQ(tap->type, std::nullopt);

  // Ten requests fit; the eleventh is refused and the first ten come out in order.
  for (int i = 0; i < 10; ++i) {
    reader_write_file_request w;
    w.name = "file" + std::to_string(i);
    w.data = {1, 2, 3};
    ASSERT_TRUE(reader_request_push(inst, std::move(w))) << i;
  }
  reader_request extra = reader_write_file_request{"eleventh", {}, {}, {}};
  EXPECT_FALSE(reader_request_push(inst, extra));
  EXPECT_EQ(std::get<reader_write_file_request>(extra).name, "eleventh") << "the caller keeps a refused request";
  // Queueing a tap reports a full queue the same way, and neither refused request pushes out one
  // of the ten already waiting, as the loop below confirms.
  EXPECT_FALSE(reader_queue_tap(inst, "x", 1, nullptr, 0));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(reader_request_pop(inst, r));
    auto* write = std::get_if<reader_write_file_request>(&r);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->name, "file" + std::to_string(i));
    EXPECT_EQ(write->data.size(), 3u);
  }
  EXPECT_FALSE(reader_request_pop(inst, r));
}

}  // namespace
