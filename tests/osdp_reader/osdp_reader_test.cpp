// A reader in OSDP mode against the simulated reader's OSDP peripheral on a pseudo-terminal: bring-up,
// taps, indicators, events, file write and read, reboot and signing. The peripheral's manufacturer
// replies are scripted per command through its configuration.
#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/clock.h"
#include "host/settings.h"
#include "osdp.h"
#include "host/text.h"
#include "reader/osdp_binding.h"
#include "reader/reader.h"
#include "reader/reader_file.h"
#include "reader/reader_test_env.h"
#include "reader_sim_client.h"
#include "support/child_process.h"
#include "support/ends_within.h"
#include "support/temp_env.h"

namespace {

// Lower-case digits, two per byte, the form in which the tests write scripted replies and compare
// traces. The buffer holds two digits and the terminating zero.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string hex(const std::string& text) { return hex(std::vector<uint8_t>(text.begin(), text.end())); }

// Repeatable test bytes: seed 3 gives 3, 10, 17 and so on, wrapping at 256. Different seeds keep
// one test's keys, files and signatures apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Manufacturer command bytes as the peripheral sees them: vendor code (low byte first), command, data.
const std::string vendor = "4c455a";

// One command as the peripheral received it: its OSDP number and its data as hex. For manufacturer
// commands the data starts with the vendor code.
struct trace_entry {
  int code;
  std::string data;
};

// The two flags keep a null type or UID apart from an empty one, which the copied strings alone
// could not show.
struct tap_seen {
  std::string payload, type, uid;
  bool type_null, uid_null;
};

// Time as the panel sees it: it stands still while the simulator is runnable (working on a command, or
// waiting for a processor on a loaded machine), so a busy machine never looks like a silent peripheral. A
// peripheral that chooses not to answer sleeps, and its time-outs run as they do on a real line.
class sim_paced_clock {
public:
  explicit sim_paced_clock(pid_t pid) : stat_path_("/proc/" + std::to_string(pid) + "/stat") {}
  // Time that passed since the previous call is withheld if the simulator is runnable now. With
  // calls at 1000 and 1040 and a runnable simulator, paused_ grows by 40 and the second call
  // returns the same value as the first. The mutex is needed because a test thread and the reader
  // task may both ask for the time.
  uint64_t now() {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t real = tick_ms();
    // The first call has no earlier reading to compare with, so it withholds nothing.
    if (last_real_ != 0 && sim_runnable()) paused_ += real - last_real_;
    last_real_ = real;
    return real - paused_;
  }

private:
  // False when the process entry cannot be opened, so time runs on and a simulator that has gone
  // away still leads to time-outs.
  bool sim_runnable() {
    std::FILE* f = std::fopen(stat_path_.c_str(), "r");
    if (!f) return false;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // "pid (name) S ...": the state follows the last parenthesis
    const char* close = std::strrchr(buf, ')');
    // The name in parentheses may itself hold spaces or parentheses, which is why the state is
    // looked for behind the last one.
    return close && close[1] == ' ' && close[2] == 'R';
  }
  std::string stat_path_;
  std::mutex mutex_;
  uint64_t last_real_ = 0;
  // Grows by no more than the real time between two calls, so now() does not step backwards.
  uint64_t paused_ = 0;
};

// Joins a simulated reader, a reader instance connected to it and, where a test wants it, the
// reader task on its own thread. The usual order is start_sim, make_instance, start_task, since
// each step uses what the one before created. Taps arrive through a callback into taps, and the
// commands the peripheral saw are fetched back with trace().
class OsdpReader : public ::testing::Test {
protected:
  void SetUp() override {
    reader_osdp_install();
    // May run on the reader task's thread, so the entry is added under the mutex and a waiting
    // test is woken. The pointers are copied into strings at once, with null turned into "" plus
    // its flag.
    reader_set_tap_destinations([this](reader_instance&, const std::string& payload, const char* type,
                                       const char* uid) {
      std::lock_guard<std::mutex> guard(taps_mutex);
      taps.push_back({payload, type ? type : "", uid ? uid : "", !type, !uid});
      taps_cond.notify_all();
    });
  }
  // The task is joined before the disconnect because it works on the same instance. The tap
  // callback, which captures this fixture, is replaced after the readers have stopped. inst is
  // null in tests that start readers from the settings.
  void TearDown() override {
    stop_task();
    reader_stop_all(false);
    if (inst) reader_disconnect(*inst);
    reader_set_tap_destinations({});
    reader_set_osdp_binding({});
    reader_set_file_osdp_ops({});
  }

  // A simulated reader in OSDP mode with the peripheral configuration given as JSON.
  void start_sim(const std::string& pd_config = "{}", std::vector<std::string> extra = {}) {
    // The configuration travels as one argument behind its option, after whatever extra options
    // the test asked for.
    extra.push_back("--osdp-pd");
    extra.push_back(pd_config);
    sim = std::make_unique<reader_sim>(extra);
    ASSERT_TRUE(sim->started());
  }
  // Needs a running simulator for its port and process id. With connect false the test makes the
  // connection itself, to time it, to expect a failure or to queue replies beforehand.
  void make_instance(bool connect = true) {
    inst = std::make_shared<reader_instance>();
    inst->name = "ZELK";
    inst->port_name = sim->port();
    auto clock = std::make_shared<sim_paced_clock>(sim->pid());
    // The lambda holds a share of the clock, so the clock lives as long as the instance can call
    // it.
    inst->clock = [clock] { return clock->now(); };
    if (connect) {
      ASSERT_TRUE(reader_connect(*inst));
      // A connection alone proves little here, as the reader can also connect by falling back to
      // the text protocol.
      ASSERT_TRUE(inst->osdp_mode);
    }
  }
  void start_task() {
    task = std::thread([this] { reader_task(*inst); });
    ASSERT_TRUE(inst->task_started.wait_ms(10000));
  }
  // Does nothing when no task was started or it was already joined, so TearDown can call it in
  // every case.
  void stop_task() {
    if (!task.joinable()) return;
    inst->stop.request_stop();
    task.join();
  }

  // The answer is "OK " and a JSON array; parsing starts behind those three characters. A refused
  // request, or entries without a numeric code and text data, yield nothing rather than an error.
  std::vector<trace_entry> trace() {
    std::vector<trace_entry> out;
    std::string answer = sim->control("osdptrace");
    if (answer.rfind("OK ", 0) != 0) return out;
    cJSON* root = cJSON_Parse(answer.c_str() + 3);
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root) {
      cJSON* code = cJSON_GetObjectItem(item, "code");
      cJSON* data = cJSON_GetObjectItem(item, "data");
      if (cJSON_IsNumber(code) && cJSON_IsString(data)) out.push_back({code->valueint, data->valuestring});
    }
    cJSON_Delete(root);
    return out;
  }
  // Data of every manufacturer command (0x80) received, without the vendor code.
  std::vector<std::string> mfg_sent() {
    std::vector<std::string> out;
    for (const auto& e : trace())
      if (e.code == 0x80 && e.data.rfind(vendor, 0) == 0) out.push_back(e.data.substr(vendor.size()));
    return out;
  }
  // Compares the whole text, so "05" matches a command 05 without data and not one that carries
  // some.
  bool mfg_was_sent(const std::string& command_and_data) {
    for (const auto& d : mfg_sent())
      if (d == command_and_data) return true;
    return false;
  }
  // Counts by prefix, so whatever data follows the command is ignored.
  size_t mfg_count(const std::string& command) {
    size_t n = 0;
    for (const auto& d : mfg_sent())
      if (d.rfind(command, 0) == 0) ++n;
    return n;
  }
  // The condition is checked before waiting, so taps that came earlier count. The lock is gone on
  // return, which is why tests take it again before they read taps.
  bool wait_taps(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(taps_mutex);
    return taps_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return taps.size() >= n; });
  }
  // Declared first and so destroyed last, after the instance and the simulator that were used
  // within it.
  reader_test_env env;
  std::unique_ptr<reader_sim> sim;
  std::shared_ptr<reader_instance> inst;
  std::thread task;
  std::mutex taps_mutex;
  std::condition_variable taps_cond;
  std::vector<tap_seen> taps;
};

// Builds one member for the "mfg" object, not a whole object: mfg_rule(0x05, "02") gives "0x05":
// {"data": "02"}. A negative reply or vendor code is left out of the text.
std::string mfg_rule(int command, const std::string& data_hex, int reply = -1, long vendor_code = -1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"0x%02x\": {", command);
  std::string rule = buf;
  rule += "\"data\": \"" + data_hex + "\"";
  if (reply >= 0) rule += ", \"reply\": " + std::to_string(reply);
  if (vendor_code >= 0) rule += ", \"vendor_code\": " + std::to_string(vendor_code);
  return rule + "}";
}

// Wraps the rules into a full configuration. One rule for command 05 gives {"mfg": {"0x05":
// {"data": "02"}}}; more is added behind the "mfg" object and must be JSON members without the
// outer braces.
std::string config_with(const std::vector<std::string>& rules, const std::string& more = "") {
  std::string text = "{\"mfg\": {";
  for (size_t i = 0; i < rules.size(); ++i) text += (i ? ", " : "") + rules[i];
  text += "}";
  if (!more.empty()) text += ", " + more;
  return text + "}";
}

// ---- card data ----

TEST(OsdpCardData, SplitForms) {
  // has_descriptor separates an empty descriptor, as in ":PAY", from none at all, as in
  // "JUSTPAYLOAD". Data with a zero byte is built with an explicit length, because a plain literal
  // would end at that byte.
  struct row {
    std::string data;
    std::string payload;
    bool has_descriptor;
    std::string descriptor;
  } rows[] = {
      {"MIFARE,04A1:PAYLOAD", "PAYLOAD", true, "MIFARE,04A1"},
      {std::string("PAYLOAD\0MIFARE,04A1", 19), "PAYLOAD", true, "MIFARE,04A1"},
      {"JUSTPAYLOAD", "JUSTPAYLOAD", false, ""},
      // A colon at the very end separates nothing.
      {"ENDS:", "ENDS:", false, ""},
      // A zero byte at the very end only ends the text.
      {std::string("TEXT\0", 5), "TEXT", false, ""},
      // The first separator decides; the payload may hold further colons.
      {"T,U:a:b", "a:b", true, "T,U"},
      // A zero byte with text behind it wins over a colon before it.
      {std::string("a:b\0T,U", 7), "a:b", true, "T,U"},
      {":PAY", "PAY", true, ""},
  };
  for (const auto& r : rows) {
    osdp_card_text t =
        osdp_split_card_data(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
    EXPECT_EQ(t.payload, r.payload) << hex(r.data);
    EXPECT_EQ(t.descriptor.has_value(), r.has_descriptor) << hex(r.data);
    // A wrong has_value() is already reported above; the guard keeps an empty optional from being
    // read.
    if (r.has_descriptor && t.descriptor) {
      EXPECT_EQ(*t.descriptor, r.descriptor) << hex(r.data);
    }
  }
}

// ---- bring-up ----

TEST_F(OsdpReader, BringUpConnectsLogsIdentityAndReadsSerialAndKey) {
  std::vector<uint8_t> key = pattern(64, 3);
  // The serial reply is status 00, the text and a closing zero. The key reply is status 00, marker
  // 01, the length 0040 with the high byte first, and 64 key bytes. Serial 3054 is 0xBEE, hence
  // 000BEE in the log.
  start_sim(config_with({mfg_rule(0x19, "00" + hex(std::string("SN-0042")) + "00"),
                         mfg_rule(0x02, "000100" "40" + hex(key))},
                        "\"address\": 5, \"serial\": 3054, \"firmware\": [1, 2, 3]"));
  make_instance();

  EXPECT_TRUE(env.has("Connecting to ZELK PD at address 5"));
  EXPECT_TRUE(env.has("PD connected"));
  EXPECT_TRUE(env.has("  vendor   : 5A454C"));
  EXPECT_TRUE(env.has("  serial   : 000BEE"));
  EXPECT_TRUE(env.has("  firmware : 010203"));
  EXPECT_TRUE(env.has("Capabilities :"));
  EXPECT_TRUE(env.has("  OSDP_PD_CAP_CONTACT_STATUS_MONITORING     : Level = 1, Count = 4"));
  // Not reported by the peripheral.
  EXPECT_TRUE(env.has("  OSDP_PD_CAP_BIOMETRICS                    : Level = 0, Count = 0"));
  EXPECT_TRUE(env.has("Init ZELK OK"));

  EXPECT_EQ(inst->serial_number, "SN-0042");
  // The instance holds the plain base64 text, without the "*" or "-" that osdp_request_public_key
  // puts in front.
  EXPECT_EQ(inst->public_key, base64_encode(key.data(), key.size()));
  EXPECT_TRUE(mfg_was_sent("19"));
  // The key request carries one data byte, 00, after its command number.
  EXPECT_TRUE(mfg_was_sent("0200"));
  // An OSDP reader is not put into the text protocol's state.
  for (const auto& line : sim->lines()) EXPECT_NE(line, "?p");
}

TEST_F(OsdpReader, PeripheralThatNeverAnswersFallsBackToTextProtocol) {
  start_sim("{\"silent_all\": true}");
  make_instance(false);
  uint64_t start = tick_ms();
  ASSERT_TRUE(reader_connect(*inst));
  uint64_t took = tick_ms() - start;
  EXPECT_FALSE(inst->osdp_mode);
  EXPECT_EQ(inst->osdp_context, nullptr);
  EXPECT_TRUE(env.has("Connecting to ZELK PD at address 1"));
  EXPECT_TRUE(env.has("PD connect failed"));
  EXPECT_FALSE(env.has("PD connected"));
  // Measured in real time. The panel's own clock can fall behind real time but not run ahead of
  // it, so a loaded machine cannot make this bound fail.
  EXPECT_GE(took, 4900u);
  // "?p" among the received lines shows that the text protocol was tried after OSDP had failed.
  bool p_sent = false;
  for (const auto& line : sim->lines()) p_sent = p_sent || line == "?p";
  EXPECT_TRUE(p_sent);
}

// ---- secure readers ----

const char* reader_key = "00112233445566778899AABBCCDDEEFF";

TEST_F(OsdpReader, SecureOnlyReaderWithoutKeyIsNotConnected) {
  start_sim("{\"pdcap\": \"secure\"}", {"--osdp", "Enabled,SecureOnly"});
  make_instance(false);
  EXPECT_FALSE(reader_connect(*inst));
  // The second attempt is there for the log check below: the hint about the missing key must not
  // be repeated.
  EXPECT_FALSE(reader_connect(*inst));
  EXPECT_FALSE(inst->connected);
  EXPECT_FALSE(inst->osdp_mode);
  EXPECT_EQ(inst->osdp_context, nullptr);
  const std::string line = sim->port() + ": the reader accepts only encrypted OSDP; set OsdpKey in [ZELK] (32 hex digits)";
  EXPECT_EQ(env.count(line), 1u) << "said once";
  EXPECT_FALSE(env.has("Init ZELK OK"));
  EXPECT_FALSE(env.has("PD connect failed"));
  EXPECT_FALSE(env.has("Init ZELK failed"));
  // Counts polls (0x60) and manufacturer commands (0x80) over both attempts; each matching entry
  // adds 1.
  size_t plain = 0;
  for (const auto& e : trace()) plain += e.code == 0x60 || e.code == 0x80;
  EXPECT_LE(plain, 4u) << "no stream of refused commands";
  for (const auto& l : sim->lines()) EXPECT_NE(l, "?p");
}

TEST_F(OsdpReader, SecureOnlyReaderWithKeyRunsEncrypted) {
  // The same key goes into the settings and, as scbk, into the peripheral; the secure channel
  // depends on both sides holding it.
  env.write_settings(std::string("[ZELK]\nOsdpKey=") + reader_key + "\n");
  start_sim(config_with({mfg_rule(0x19, "00" + hex(std::string("SN-7")) + "00")},
                        std::string("\"pdcap\": \"secure\", \"scbk\": \"") + reader_key + "\""),
            {"--osdp", "Enabled,SecureOnly"});
  make_instance();
  EXPECT_TRUE(env.has("Init ZELK OK"));
  EXPECT_TRUE(osdp_pd_secure(inst->osdp_context));
  EXPECT_EQ(inst->serial_number, "SN-7");
  // A request after the bring-up shows that manufacturer commands also work through the secure
  // channel.
  EXPECT_TRUE(osdp_request_reboot(*inst));
  EXPECT_TRUE(mfg_was_sent("05"));
  EXPECT_FALSE(env.has(reader_key)) << "the key never reaches the log";
}

TEST_F(OsdpReader, InstallModeSetsANewKeyAndSavesIt) {
  // With a key in the settings that key has to be installed; without one a key is generated, and
  // the test can check just its length and that the reader got the same one.
  struct c {
    const char* name;
    std::string settings;
    bool generated;
  } cases[] = {
      {"key given", std::string("[ZELK]\nOsdpInstallMode=1\nOsdpKey=") + reader_key + "\n", false},
      {"key made up", "[ZELK]\nOsdpInstallMode=1\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    env.write_settings(k.settings);
    // A reader fresh from the factory: only the default key.
    start_sim("{\"pdcap\": \"secure\"}");
    make_instance();
    EXPECT_TRUE(osdp_pd_secure(inst->osdp_context));
    std::string saved = settings_read_string("ZELK", "OsdpKey", "");
    // 32 hex digits are the 16 bytes of the key.
    ASSERT_EQ(saved.size(), 32u);
    if (!k.generated) {
      EXPECT_EQ(saved, reader_key);
    }
    // The default of 9 tells a stored 0 from a missing entry: install mode has to be switched off
    // in the settings, not just be absent.
    EXPECT_EQ(settings_read_uint("ZELK", "OsdpInstallMode", 9), 0u);
    bool keyset = false;
    // KEYSET (0x75) carries key type 01, length 10 hex, which is 16, and the key. The trace is in
    // lower case and the saved key in upper case, so the data is converted before comparing.
    for (const auto& e : trace()) {
      std::string upper = e.data;
      for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      keyset = keyset || (e.code == 0x75 && upper == "0110" + saved);
    }
    EXPECT_TRUE(keyset);
    EXPECT_FALSE(env.has(saved));
    // Each round needs a reader that still has the default key, so the instance is disconnected
    // and dropped before its simulator goes.
    reader_disconnect(*inst);
    inst.reset();
    sim.reset();
  }
}

// A reader that takes the new key and then restarts for longer than a connect attempt: the key it now
// holds is in the settings, and the next bring-up runs the secure channel with it.
TEST_F(OsdpReader, InstallModeKeepsAKeyTheReaderTookBeforeItWentAway) {
  env.write_settings("[ZELK]\nOsdpInstallMode=1\n");
  start_sim("{\"pdcap\": \"secure\", \"keyset_restart_ms\": 6000}");
  make_instance(false);
  // The result is left open on purpose: the reader restarts during this attempt, and what counts
  // is the key that was saved.
  reader_connect(*inst);
  std::string installed;
  for (const auto& e : trace()) {
    if (e.code != 0x75) continue;
    // Four digits for key type and length plus 32 for the key; substr(4) leaves the key.
    ASSERT_EQ(e.data.size(), 36u);
    installed = e.data.substr(4);
    for (auto& ch : installed) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  ASSERT_EQ(installed.size(), 32u) << "the reader was given a key";
  EXPECT_EQ(settings_read_string("ZELK", "OsdpKey", ""), installed);

  bool secure = false;
  testenv::ends_within(60000, "bring-up after the restart", [&] {
    // The reader may still be restarting, so several attempts are allowed, each from a
    // disconnected state. An attempt counts when it ends in OSDP with the secure channel up, not
    // in the text protocol.
    for (int i = 0; i < 8 && !secure; ++i) {
      reader_disconnect(*inst);
      secure = reader_connect(*inst) && inst->osdp_mode && osdp_pd_secure(inst->osdp_context);
    }
  });
  ASSERT_TRUE(secure);
  EXPECT_EQ(settings_read_string("ZELK", "OsdpKey", ""), installed);
  EXPECT_EQ(settings_read_uint("ZELK", "OsdpInstallMode", 9), 0u);
  // A second KEYSET would mean that the saved key had not been used for the later bring-up.
  size_t keysets = 0;
  for (const auto& e : trace()) keysets += e.code == 0x75;
  EXPECT_EQ(keysets, 1u) << "no second key is installed";
  EXPECT_FALSE(env.has(installed));
}

TEST_F(OsdpReader, RawCardReadsBecomeTapsWhenAskedFor) {
  env.write_settings("[ZELK]\nOsdpRawTaps=1\n");
  start_sim();
  make_instance();
  start_task();
  // Format 1 with 26 bits becomes type WIEGAND26, and format 0 with 56 bits becomes RAW56. The
  // bits fill whole bytes: 26 bits take 4 bytes, so the UID has 8 digits. The payload stays empty.
  ASSERT_TRUE(sim->ok("osdp {\"kind\": \"raw\", \"format\": 1, \"bits\": 26, \"data\": \"0a1b2c40\"}"));
  ASSERT_TRUE(sim->ok("osdp {\"kind\": \"raw\", \"format\": 0, \"bits\": 56, \"data\": \"04a1b2c3d4e5f6\"}"));
  ASSERT_TRUE(sim->ok("osdp {\"kind\": \"fmt\", \"text\": \"MIFARE,04AA:PAY\"}"));
  ASSERT_TRUE(wait_taps(3, 5000));
  std::lock_guard<std::mutex> guard(taps_mutex);
  ASSERT_EQ(taps.size(), 3u);
  EXPECT_EQ(taps[0].type, "WIEGAND26");
  EXPECT_EQ(taps[0].uid, "0A1B2C40");
  EXPECT_EQ(taps[0].payload, "");
  EXPECT_EQ(taps[1].type, "RAW56");
  EXPECT_EQ(taps[1].uid, "04A1B2C3D4E5F6");
  EXPECT_EQ(taps[2].payload, "PAY");
}

TEST_F(OsdpReader, UnusableRepliesLeaveSerialAndKeyEmpty) {
  // Key reply from another vendor, and a serial reply with a failing status: both ignored.
  std::vector<uint8_t> key = pattern(64, 9);
  // Vendor 123456 does not match, serial status 01 is a failure, and 09 is the file reply that
  // later shows up as "Error 9". With each source refused, both fields have to stay empty.
  start_sim(config_with({mfg_rule(0x02, "000100" "40" + hex(key), -1, 0x123456), mfg_rule(0x19, "01414200"),
                         mfg_rule(0x0a, "09")}));
  make_instance();
  EXPECT_TRUE(inst->public_key.empty());
  EXPECT_TRUE(inst->serial_number.empty());
  // The serial file was tried and refused with the reader's status.
  EXPECT_TRUE(env.has("Recv serial.txt"));
  EXPECT_TRUE(env.has("Error 9"));

  // A short key reply (announces more bytes than it holds) is no key either.
  std::string text;
  EXPECT_FALSE(osdp_request_public_key(*inst, text));
}

TEST_F(OsdpReader, PublicKeyMarkerAndLengthRules) {
  // A reply is status, marker, a two-byte length with the high byte first, then the key.
  // "00010003aabbcc" reads as success, marker 01 and three bytes, and gives "*" before the base64
  // text; marker 00 gives "-".
  struct row {
    std::string reply;
    bool ok;
    std::string text;
  } rows[] = {
      {"00010003" "aabbcc", true, "*" + base64_encode(std::string("\xaa\xbb\xcc"))},
      {"00000003" "aabbcc", true, "-" + base64_encode(std::string("\xaa\xbb\xcc"))},
      {"00010004" "aabbcc", false, ""},  // fewer key bytes than announced
      {"01010003" "aabbcc", false, ""},  // reader refused
      {"00010000", false, ""},           // too short
  };
  for (const auto& r : rows) {
    env.clear_log();
    start_sim(config_with({mfg_rule(0x02, r.reply)}));
    make_instance();
    std::string text;
    // Asked directly, because the bring-up in make_instance drops the marker and does not report
    // why a key is missing.
    EXPECT_EQ(osdp_request_public_key(*inst, text), r.ok) << r.reply;
    EXPECT_EQ(text, r.text) << r.reply;
    reader_disconnect(*inst);
  }
}

// ---- taps ----

TEST_F(OsdpReader, CardReadsBecomeRoutedTapsOnTheReaderTask) {
  start_sim();
  make_instance();
  start_task();

  ASSERT_TRUE(sim->tap("PAYLOAD-1", "MIFARE", "04A1B2C3"));
  ASSERT_TRUE(wait_taps(1, 5000));
  // Payload, zero byte, descriptor; the UID is cut at a further comma.
  ASSERT_TRUE(sim->ok("osdp {\"kind\": \"fmt\", \"data\": \"" + hex(std::string("PAY-2\0NTAG,0411,extra", 21)) +
                      "\"}"));
  // Raw card data is no tap; a formatted read without separator is payload only.
  ASSERT_TRUE(sim->ok("osdp {\"kind\": \"raw\", \"bits\": 26, \"data\": \"0102030400\"}"));
  ASSERT_TRUE(sim->ok("osdp {\"kind\": \"fmt\", \"text\": \"BARE\"}"));
  ASSERT_TRUE(wait_taps(3, 5000));
  // Leaves time for a surplus tap to arrive, so that the exact count below also shows that the raw
  // read was not delivered.
  sleep_ms(200);

  std::lock_guard<std::mutex> guard(taps_mutex);
  ASSERT_EQ(taps.size(), 3u);
  EXPECT_EQ(taps[0].payload, "PAYLOAD-1");
  EXPECT_EQ(taps[0].type, "MIFARE");
  EXPECT_EQ(taps[0].uid, "04A1B2C3");
  EXPECT_EQ(taps[1].payload, "PAY-2");
  EXPECT_EQ(taps[1].type, "NTAG");
  EXPECT_EQ(taps[1].uid, "0411");
  EXPECT_EQ(taps[2].payload, "BARE");
  // Null rather than empty: without a separator there is no descriptor to take a type or UID from.
  EXPECT_TRUE(taps[2].type_null);
  EXPECT_TRUE(taps[2].uid_null);
}

TEST_F(OsdpReader, RunningInstanceFromTheSettingsDeliversTapsAndStopsCleanly) {
  start_sim("{}", {"--label", "DOOR-1"});
  // The list names the section Door, and that name, not the label DOOR-1, is used for the snapshot
  // below.
  env.write_settings("[ZELKs]\nR1=Door\n[Door]\nPort=" + sim->port() + "\n");
  reader_start_all(false);
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 10000));
  EXPECT_TRUE(env.has("PD connected"));
  ASSERT_TRUE(sim->tap("FROM-DOOR", "DESFIRE", "0455"));
  ASSERT_TRUE(wait_taps(1, 5000));
  reader_snapshot snap;
  ASSERT_TRUE(reader_snapshot_get("Door", false, snap));
  EXPECT_TRUE(snap.connected);
  EXPECT_EQ(snap.last_tap_payload, "FROM-DOOR");
  EXPECT_EQ(snap.last_tap_type, "DESFIRE");
  // Stopping joins the threads and frees the control panel (the leak checker watches).
  reader_stop_all(false);
  EXPECT_TRUE(reader_running().empty());
}

TEST_F(OsdpReader, FullRequestQueueDropsTheTapWithALogLine) {
  start_sim();
  make_instance();
  // No task runs in this test, so nothing takes requests out and the queue stays full until the
  // test clears it.
  reader_request filler = reader_reboot_request{};
  while (inst->requests.size() < reader_request_queue::slot_count) ASSERT_TRUE(reader_request_push(*inst, filler));
  ASSERT_TRUE(sim->tap("LOST"));
  uint64_t end = tick_ms() + 3000;
  while (tick_ms() < end && !env.has("Failed to process tap")) {
    // The test thread polls in the task's place, for at most 3 s.
    reader_poll(*inst);
    sleep_ms(5);
  }
  EXPECT_TRUE(env.has("Failed to process tap"));
  // The same count as before means that the tap was dropped and not squeezed in beside the waiting
  // requests.
  EXPECT_EQ(inst->requests.size(), reader_request_queue::slot_count);
  inst->requests.clear();
}

TEST_F(OsdpReader, PeripheralGoingSilentIsDisconnectedAndComesBack) {
  start_sim();
  make_instance();
  start_task();
  ASSERT_TRUE(sim->ok("silence on"));
  ASSERT_TRUE(env.wait_for("PD not connected", 5000));
  ASSERT_TRUE(sim->ok("silence off"));
  // make_instance logged the first "PD connected", so this waits for the second; the line after
  // the unplugging is the third.
  ASSERT_TRUE(env.wait_for("PD connected", 10000, 2));
  ASSERT_TRUE(sim->tap("AGAIN", "T", "U"));
  ASSERT_TRUE(wait_taps(1, 5000));

  // The device goes away altogether and comes back on a new line.
  ASSERT_TRUE(sim->ok("unplug 300"));
  ASSERT_TRUE(env.wait_for("PD connected", 10000, 3));
  ASSERT_TRUE(sim->tap("BACK", "T", "U"));
  ASSERT_TRUE(wait_taps(2, 5000));
}

// ---- indicators and events ----

TEST_F(OsdpReader, LedBuzzerAndOutputRequests) {
  // Output is answered under reply number 0x0f here. Without such a rule the request runs into its
  // time-out, as RepliesThatDoNotAnswerTimeOut shows.
  start_sim(config_with({mfg_rule(0x07, "00", 0x0f)}));
  make_instance();

  // Numbers travel with the low byte first: 100 is 6400, 200 is c800, 3 is 0300. After a zero flag
  // byte come the text lengths 04 and 03, which include the closing zeros of "abc" and "de", then
  // both texts.
  reader_feedback(*inst, feedback_kind::led, "?led FF8000,100,200,3:abc@de");
  EXPECT_TRUE(mfg_was_sent("04" "ff8000" "6400" "c800" "0300" "00" "04" "03" + hex(std::string("abc\0de\0", 7))));
  EXPECT_GT(inst->feedback_until_tick.load(), tick_ms());

  // Colour alone: steady, flagged by the byte after the count.
  reader_led(*inst, 0x1EBBCF, 0, 0, 0);
  EXPECT_TRUE(mfg_was_sent("04" "1ebbcf" "0000" "0000" "0000" "01" "00" "00"));

  // Four values of two bytes each, low byte first: on time, off time, count and the fourth value.
  reader_feedback(*inst, feedback_kind::beep, "?beep 100,200,3,1");
  EXPECT_TRUE(mfg_was_sent("06" "6400" "c800" "0300" "0100"));
  // Off defaults to on, count to 1, the fourth value to 0.
  reader_feedback(*inst, feedback_kind::beep, "?beep 50");
  EXPECT_TRUE(mfg_was_sent("06" "3200" "3200" "0100" "0000"));

  // The two single characters are sent without their colons, followed by the text and its closing
  // zero: 8 bytes for "ABhello".
  reader_feedback(*inst, feedback_kind::output, ">A:B:hello");
  EXPECT_TRUE(mfg_was_sent("07" + hex(std::string("ABhello\0", 8))));
  EXPECT_TRUE(osdp_request_output(*inst, 'x', 'y', "z"));

  // Texts that do not fit one request are refused, nothing is sent.
  size_t before = mfg_count("04");
  std::string long_text(200, 'L');
  EXPECT_FALSE(osdp_request_led(*inst, 0xFF0000, 0, 0, 0, long_text.c_str(), long_text.c_str()));
  EXPECT_TRUE(env.has("LED texts too long"));
  EXPECT_EQ(mfg_count("04"), before);
}

TEST_F(OsdpReader, RepliesThatDoNotAnswerTimeOut) {
  // Output is answered with the command's own number, buzzer from another vendor, reboot with no data.
  start_sim(config_with({mfg_rule(0x06, "00", -1, 0x010203), mfg_rule(0x05, "")}));
  make_instance();
  struct row {
    const char* name;
    std::function<bool()> call;
  } rows[] = {
      {"output", [&] { return osdp_request_output(*inst, 'a', 'b', "c"); }},
      {"buzzer", [&] { return osdp_request_buzzer(*inst, 1, 1, 1, 0); }},
      {"reboot", [&] { return osdp_request_reboot(*inst); }},
  };
  for (auto& r : rows) {
    // Real time again: it is not shorter than the panel's time, so the lower bound holds on a busy
    // machine, while the 30 s limit catches a call that hangs.
    uint64_t start = tick_ms();
    bool answered = true;
    testenv::ends_within(30000, r.name, [&] { answered = r.call(); });
    EXPECT_FALSE(answered) << r.name;
    // It waited out its limit for the answer that never came.
    EXPECT_GE(tick_ms() - start, 450u) << r.name;
    // The panel stays usable afterwards.
    EXPECT_TRUE(osdp_online(*inst)) << r.name;
  }
}

TEST_F(OsdpReader, EventBitsReportConfigChangeAndReidentify) {
  start_sim(config_with({mfg_rule(0x01, "0005000000")}));
  make_instance();
  uint32_t bits = 0;
  ASSERT_TRUE(osdp_request_events(*inst, bits));
  // Status 00 is followed by four bytes with the low one first: 05000000 is 5, bits 0 and 2.
  EXPECT_EQ(bits, 5u);
  EXPECT_TRUE(mfg_was_sent("01" "00ffffffff"));

  env.clear_log();
  inst->events_tick = 0;
  reader_check_events(*inst);
  EXPECT_TRUE(env.has("ZELK config changed"));
  // The log was cleared after the first bring-up, so this line has to come from a new one started
  // by the event check.
  EXPECT_TRUE(env.has("Connecting to ZELK PD at address 1"));
  EXPECT_TRUE(inst->connected);
  EXPECT_TRUE(inst->osdp_mode);
}

TEST_F(OsdpReader, EventReplyWithFailingStatusHasNoEvents) {
  start_sim(config_with({mfg_rule(0x01, "0105000000")}));
  make_instance();
  uint32_t bits = 0;
  // The reply holds the same bits as in the test above, but status 01 makes them invalid, so no
  // reconnect may follow.
  EXPECT_FALSE(osdp_request_events(*inst, bits));
  env.clear_log();
  inst->events_tick = 0;
  reader_check_events(*inst);
  EXPECT_FALSE(env.has("ZELK config changed"));
  EXPECT_FALSE(env.has("Connecting to ZELK PD"));
}

// ---- file write, reboot, signing ----

TEST_F(OsdpReader, FileWriteByFileTransferRecordsTheDigest) {
  start_sim("{}", {"--label", "RDR-7"});
  make_instance();
  std::vector<uint8_t> data = pattern(1000, 1);
  ASSERT_TRUE(reader_write_file(*inst, "config.ini", std::string("abc123"), std::string("1700000000"), data));

  EXPECT_EQ(sim->control("osdpfile"), "OK " + hex(data));
  // Command 0a, then 07, the file name filled with zeros to 13 bytes, and ff, the file type that
  // the fragments repeat.
  EXPECT_TRUE(mfg_was_sent("0a" "07" + hex(std::string("config.ini\0\0\0", 13)) + "ff"));
  size_t fragments = 0;
  uint32_t covered = 0;
  for (const auto& e : trace()) {
    if (e.code != 0x7C) continue;
    ++fragments;
    EXPECT_EQ(e.data.substr(0, 2), "ff");  // file type
    // Two digits make a byte, and each fragment starts with 11 bytes of header: type 1, total size
    // 4, offset 4, length 2. The rest is file data, and all fragments together must cover the 1000
    // bytes.
    covered += static_cast<uint32_t>(e.data.size() / 2 - 11);
  }
  EXPECT_GT(fragments, 1u);
  EXPECT_EQ(covered, 1000u);
  EXPECT_TRUE(env.has("Upload of ZELK file \"config.ini\" successful"));
  // The digest is kept under the reader's label, not under the instance name.
  EXPECT_EQ(state_read_string("RDR-7", "config.ini", "hash", ""), "abc123");
  EXPECT_EQ(state_read_string("RDR-7", "config.ini", "timestamp", ""), "1700000000");

  // The panel is left ready for the next transfer.
  std::vector<uint8_t> second = pattern(300, 5);
  ASSERT_TRUE(reader_write_file(*inst, "b.bin", std::string("h2"), std::nullopt, second));
  // Skips "OK " and compares 600 digits, the 300 bytes of the second file.
  EXPECT_EQ(sim->control("osdpfile").substr(3, 600), hex(second));
}

// The reader restarts once it has the file (FTSTAT 2): the upload counts, and the reader is brought up again.
TEST_F(OsdpReader, FileWriteEndingInARestartReconnects) {
  start_sim("{\"ftstat_final\": 2}");
  make_instance();
  // The task has to run here, as it brings the reader up again after the write.
  start_task();
  std::vector<uint8_t> data = pattern(1200, 9);
  ASSERT_TRUE(reader_write_file(*inst, "fw.bin", std::nullopt, std::nullopt, data));
  EXPECT_EQ(env.count("Upload of ZELK file \"fw.bin\" successful"), 1u);
  EXPECT_EQ(sim->control("osdpfile"), "OK " + hex(data));
  ASSERT_TRUE(env.wait_for("PD connected", 10000, 2));
  ASSERT_TRUE(sim->tap("AFTER", "T", "U"));
  ASSERT_TRUE(wait_taps(1, 5000));
}

TEST_F(OsdpReader, FileWriteFailures) {
  // Each row stops the write at another stage: the announcement by command 0a, a refusal of the
  // fragments, and silence after them.
  struct row {
    const char* name;
    std::string config;
    const char* log;
  } rows[] = {
      {"announce refused", config_with({mfg_rule(0x0a, "01")}), "Wait failed"},
      {"every fragment refused", "{\"ftstat_fail_always\": true}", "Upload of ZELK file \"x.bin\" failed"},
      {"peripheral stops answering", "{\"silent\": [\"0x7c\"]}", "Upload of ZELK file \"x.bin\" failed"},
  };
  for (const auto& r : rows) {
    env.clear_log();
    start_sim(r.config, {"--label", "RDR-8"});
    make_instance();
    bool written = true;
    testenv::ends_within(60000, r.name, [&] {
      written = reader_write_file(*inst, "x.bin", std::string("h"), std::nullopt, pattern(500, 2));
    });
    EXPECT_FALSE(written) << r.name;
    EXPECT_TRUE(env.has(r.log)) << r.name;
    // An empty hash shows that a failed write leaves no record that would pass for an installed
    // file.
    EXPECT_EQ(state_read_string("RDR-8", "x.bin", "hash", ""), "") << r.name;
    reader_disconnect(*inst);
  }
}

// A transfer the peripheral never lets progress (BUSY to every fragment) or that loses its peripheral in
// the middle: the write ends, at once when the instance stops.
TEST_F(OsdpReader, TransferCutShortInTheMiddleEnds) {
  // cut is called from the test thread while another thread is inside reader_write_file.
  struct row {
    const char* name;
    std::string config;
    std::function<void(reader_sim&, reader_instance&)> cut;
    const char* log;
  } rows[] = {
      {"busy for ever, then stopped", "{\"busy\": {\"0x7c\": 1000000000}}",
       [](reader_sim&, reader_instance& inst) {
         inst.stop.request_stop();
       },
       "Send x.bin cancelled: the reader is stopping"},
      {"peripheral unplugged", "{}", [](reader_sim& sim, reader_instance&) { sim.ok("unplug 0"); },
       "Upload of ZELK file \"x.bin\" failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    env.clear_log();
    start_sim(r.config, {"--label", "RDR-9"});
    make_instance();
    // result is stored before done, so whoever sees done also sees the outcome. It starts as true
    // so that the check for false needs a write that really returned.
    std::atomic<bool> done{false}, result{true};
    // A std::thread destroyed while joinable ends the program. The guard below is declared later
    // and therefore runs first on the way out.
    std::thread writer([&] {
      result = reader_write_file(*inst, "x.bin", std::string("h"), std::nullopt, pattern(200000, 3));
      done = true;
    });
    // Whatever way this case is left (a failed ASSERT included), the write is stopped and joined first.
    testenv::scope_exit end_writer([&] {
      // After the normal join further down there is nothing left to do here.
      if (!writer.joinable()) return;
      inst->stop.request_stop();
      writer.join();
    });
    // Cut once fragments are flowing (or being refused).
    uint64_t start = tick_ms();
    // Counts the file transfer commands (0x7c) that the peripheral received, whether it accepted
    // them or not.
    auto fragments = [&] {
      size_t n = 0;
      for (const auto& e : trace()) n += e.code == 0x7C;
      return n;
    };
    while (!done && tick_ms() - start < 20000 && fragments() < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A transfer that is already over would make the cut meaningless, so the case stops here;
    // 200000 bytes give it enough to send.
    ASSERT_FALSE(done) << "the transfer ended before it could be cut";
    uint64_t cut_at = tick_ms();
    r.cut(*sim, *inst);
    EXPECT_TRUE(testenv::eventually([&] { return done.load(); }, 60000, 5))
        << "the write still runs 60 s after the cut";
    uint64_t took = tick_ms() - cut_at;
    writer.join();
    EXPECT_FALSE(result);
    // Printed for information; the test sets no bound on it beyond the 60 s above.
    std::printf("[ figures  ] %s: the write ended %llu ms after the cut\n", r.name, (unsigned long long)took);
    EXPECT_TRUE(env.has(r.log));
    EXPECT_EQ(state_read_string("RDR-9", "x.bin", "hash", ""), "");
    reader_disconnect(*inst);
  }
}

TEST_F(OsdpReader, RebootIsAManufacturerRequest) {
  start_sim();
  make_instance();
  EXPECT_TRUE(reader_reboot(*inst));
  EXPECT_TRUE(mfg_was_sent("05"));
  EXPECT_TRUE(env.has("Successfully reconnected"));
  EXPECT_TRUE(inst->osdp_mode);

  // The second half needs a reader that refuses, so the first one is disconnected and its
  // simulator ended.
  reader_disconnect(*inst);
  sim.reset();
  start_sim(config_with({mfg_rule(0x05, "02")}));
  make_instance();
  // Status 02 is a refusal: the call fails and the connection is kept.
  EXPECT_FALSE(reader_reboot(*inst));
  EXPECT_TRUE(inst->connected);
}

TEST_F(OsdpReader, ChallengeSigningRules) {
  std::vector<uint8_t> sig = pattern(64, 11);
  // A reply is a status byte, an optional 04 and 64 signature bytes. The test signature starts
  // with 0b, so the 04 in the first row cannot be mistaken for part of it.
  struct row {
    std::string reply;
    bool ok;
    std::vector<uint8_t> signature;
  } rows[] = {
      {"0004" + hex(sig), true, sig},  // leading 0x04 dropped
      {"00" + hex(sig), true, sig},
      {"63" + hex(sig), true, sig},  // status equal to the challenge's first character ('c')
      {"05" + hex(sig), false, {}},
      {"00", false, {}},
  };
  for (const auto& r : rows) {
    start_sim(config_with({mfg_rule(0x03, r.reply)}));
    make_instance();
    std::string signature;
    EXPECT_EQ(reader_sign_challenge(*inst, "challenge-42", signature), r.ok) << r.reply;
    if (r.ok) {
      EXPECT_EQ(signature, base64_encode(r.signature.data(), r.signature.size())) << r.reply;
    }
    // Holds for the refused rows too: they fail on the reply, not because the challenge was not
    // sent.
    EXPECT_TRUE(mfg_was_sent("03" + hex(std::string("challenge-42")))) << r.reply;
    reader_disconnect(*inst);
  }
}

TEST_F(OsdpReader, SigningFromAnotherThreadWhileTheTaskPollsAndTapsArrive) {
  std::vector<uint8_t> sig = pattern(64, 21);
  start_sim(config_with({mfg_rule(0x03, "0004" + hex(sig))}));
  make_instance();
  start_task();
  const std::string expected = base64_encode(sig.data(), sig.size());
  // The signing call runs on the test thread while the task polls the same instance, with a tap
  // waiting in each round. Both the signature and the tap have to get through.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sim->tap("P" + std::to_string(i), "T", "U"));
    std::string signature;
    EXPECT_TRUE(reader_sign_challenge(*inst, "c" + std::to_string(i), signature)) << i;
    EXPECT_EQ(signature, expected) << i;
  }
  ASSERT_TRUE(wait_taps(5, 5000));
  std::lock_guard<std::mutex> guard(taps_mutex);
  // The taps must also keep the order in which they were made.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(taps[static_cast<size_t>(i)].payload, "P" + std::to_string(i));
}

// ---- file read ----

// The file replies come one per exchange: the peripheral answers the request itself with an unrelated
// reply and delivers the scripted replies at its next polls.
std::string file_reply_event(const std::string& data_hex) {
  // Command 10 is 0x0a, the file command, written in decimal because JSON has no hex numbers.
  return "osdp {\"kind\": \"mfgrep\", \"command\": 10, \"data\": \"" + data_hex + "\"}";
}

TEST_F(OsdpReader, SerialFileReadInBlocks) {
  // The connect's first poll comes before any of them.
  start_sim(config_with({mfg_rule(0x0a, "", 0x0b), mfg_rule(0x19, "01")}, "\"events_after_polls\": 1"));
  // The replies are queued before connecting because the bring-up itself reads the file, once the
  // serial request has been refused with status 01.
  make_instance(false);
  std::string text = "!ZELKSerial\r\nSerial=FROMFILE-9\r\n";
  // The text has 32 bytes. The cut at 12 falls between the first carriage return and its line
  // feed, so the parts make sense only when joined exactly.
  std::string first = text.substr(0, 12), second = text.substr(12);
  // 03 opens the file with its size, low byte first: 20000000 is 32. 04 carries an offset,
  // 0c000000 for 12, and the other 20 bytes; 05 ends the file.
  ASSERT_TRUE(sim->ok(file_reply_event("03" "20000000" + hex(first))));
  ASSERT_TRUE(sim->ok(file_reply_event("04" "0c000000" + hex(second))));
  ASSERT_TRUE(sim->ok(file_reply_event("05")));
  ASSERT_TRUE(reader_connect(*inst));
  EXPECT_TRUE(inst->osdp_mode);
  EXPECT_EQ(inst->serial_number, "FROMFILE-9");
  EXPECT_TRUE(env.has("Recv serial.txt"));
  EXPECT_TRUE(env.has("Start (size=32)"));
  EXPECT_TRUE(env.has("Data (offset=12, sie=20))"));
  EXPECT_TRUE(env.has("Complete"));
  EXPECT_TRUE(mfg_was_sent("0a" "02" + hex(std::string("serial.txt\0\0\0", 13))));
  // The follow-up request has the same 13-byte name field, filled with zeros.
  EXPECT_TRUE(mfg_was_sent("0a" "04" + std::string(26, '0')));
}

TEST_F(OsdpReader, FileReadEdgeCases) {
  // Replies are delivered in the order listed. In the second row the file is announced with 3
  // bytes, but a block at offset 5 extends it to 6, with zeros in the gap. The last row's offset
  // is 0x7fffffff, which must be refused instead of growing the buffer that far.
  struct row {
    const char* name;
    std::vector<std::string> replies;
    bool ok;
    std::string contents;
    const char* log;
  } rows[] = {
      {"empty file", {"03" "00000000", "05"}, true, "", "Complete"},
      {"block beyond the end grows the buffer", {"03" "03000000" "414243", "04" "05000000" "5a", "05"}, true,
       std::string("ABC\0\0Z", 6), "Complete"},
      {"reader error", {"03" "00000000", "07"}, false, "", "Error 7"},
      {"short data reply", {"04" "0000"}, false, "", "Recv serial.txt"},
      {"offset far beyond any file", {"04" "ffffff7f" "41"}, false, "", "refused"},
  };
  for (const auto& r : rows) {
    env.clear_log();
    start_sim(config_with({mfg_rule(0x0a, "", 0x0b)}), {"--label", "L1"});
    make_instance();
    for (const auto& reply : r.replies) ASSERT_TRUE(sim->ok(file_reply_event(reply))) << r.name;
    std::string contents;
    EXPECT_EQ(reader_fetch_serial_file(*inst, contents), r.ok) << r.name;
    // Checked after failures as well: the caller then gets empty contents, not a partial file.
    EXPECT_EQ(contents, r.contents) << r.name;
    EXPECT_TRUE(env.has(r.log)) << r.name;
    reader_disconnect(*inst);
  }
}

}  // namespace
