// JSON building and parsing, settings text, tap URLs and headers, and the comms-error rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <cjson/cJSON.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "host/log.h"
#include "host/settings.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "support/json_doc.h"

namespace {

using log_lines = testenv::log_capture;

using testenv::json_doc;


// gtest makes a new fixture object for each test. Members are built in the order written and
// destroyed in reverse, so the data folder exists before the log capture starts and is still there
// when the capture ends.
class CloudUnit : public ::testing::Test {
protected:
  // data.settings() is the path of the settings file that the settings and cloud functions read,
  // so a test can prepare it as plain text or through settings_write_string.
  testenv::data_folder data;
  log_lines log;
};

// The rows sit close together on purpose: -0x52 and -0x50 count while -0x51 between them does not,
// so the rule is a set of single codes and a range check would fail here. The same holds for 202
// and 206 against 207.
TEST_F(CloudUnit, CommsErrorsAreTransportFailuresOnly) {
  struct {
    int code;
    bool comms;
  } const cases[] = {
      {-0x6800, true}, {-0x52, true}, {-0x50, true}, {-0x4E, true}, {-0x4C, true}, {-0x4A, true},
      {-0x49, true},   {-0x48, true}, {-0x47, true}, {-0x46, true}, {-0x44, true}, {-0x42, true},
      {-0x51, false},  {-0x4F, false}, {-0x4D, false}, {-0x4B, false}, {-0x45, false}, {-0x43, false},
      {200, true},     {201, true},   {202, true},   {206, true},   {0, false},    {2, false},
      {100, false},    {101, false},  {103, false},  {207, false},  {199, false},  {-0x2700, false},
  };
  // The code is printed in decimal when a row fails: -0x52 shows up as -82 and -0x6800 as -26624.
  for (const auto& c : cases) EXPECT_EQ(is_comms_error(c.code), c.comms) << c.code;
}

// The same reader data is built twice, first without and then with a session token. The token
// takes the place of the public key in the same position, and the name lists are compared in
// order, so moving a member fails the test too.
TEST_F(CloudUnit, HeartbeatRequestCarriesSessionOrPublicKey) {
  reader_info info;
  info.hardware_serial = "";
  info.atca = "ATCA-0123";
  info.firmware_text = "V2.1.0.5";
  info.hardware_text = "1.02";

  // The result is dereferenced at once, so the builder has to deliver a text here. The ASSERT on
  // the root then stops the test before a lookup yields null and its valuestring is read.
  json_doc without(*build_heartbeat_json(std::nullopt, "SER1", "PUBKEY", info));
  ASSERT_TRUE(without.root);
  EXPECT_EQ(without.member_names(), (std::vector<std::string>{"serialno", "public_key", "data"}));
  EXPECT_STREQ(cJSON_GetObjectItem(without.root, "public_key")->valuestring, "PUBKEY");
  // This local hides the fixture's data folder for the rest of the test. It points into the parsed
  // tree and must not be deleted by itself.
  cJSON* data = cJSON_GetObjectItem(without.root, "data");
  EXPECT_EQ(without.member_names(data), (std::vector<std::string>{"ID", "ZELK", "ZELKCloud", "WiFi"}));
  cJSON* zelk = cJSON_GetObjectItem(data, "ZELK");
  EXPECT_STREQ(cJSON_GetObjectItem(zelk, "ATCA")->valuestring, "ATCA-0123");  // hardware serial empty
  EXPECT_STREQ(cJSON_GetObjectItem(zelk, "firmware")->valuestring, "V2.1.0.5");
  cJSON* agent = cJSON_GetObjectItem(data, "ZELKCloud");
  // The agent's block has a fixed hardware text of its own; the reader's "1.02" from info must not
  // turn up here.
  EXPECT_STREQ(cJSON_GetObjectItem(agent, "hardware")->valuestring, "ZELK Agent");
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(agent, "firmware")));

  // info.atca is still set, so this shows the precedence: the hardware serial fills the "ATCA"
  // member when there is one, and the ATCA text steps in only when it is empty.
  info.hardware_serial = "04E1F2";
  json_doc with(*build_heartbeat_json(std::string("TOKEN"), "SER1", "PUBKEY", info));
  EXPECT_EQ(with.member_names(), (std::vector<std::string>{"serialno", "session", "data"}));
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(with.root, "data"), "ZELK"), "ATCA")
                   ->valuestring,
               "04E1F2");
}

// Member names and sync values match in either case, as "CODE" and "ALWAYS" show. Code 111 alone
// raises no flag here, whereas parse_tap_reply reports the same code as flag_auth_required.
TEST_F(CloudUnit, HeartbeatReplyRules) {
  struct {
    const char* name;
    const char* body;
    bool parsed;
    // Stays -1 when the reply has no numeric code, even if the body is valid JSON and its other
    // members are still taken, as with "code":"0".
    int code;
    exchange_flags flags;
    const char* challenge;
  } const cases[] = {
      {"plain success", R"({"code":0})", true, 0, 0, ""},
      {"auth_required turns 0 into 111", R"({"code":0,"auth_required":true})", true, 111, flag_auth_required, ""},
      {"challenge kept", R"({"CODE":111,"Challenge":"abc"})", true, 111, 0, "abc"},
      {"code missing", R"({"rediscover":true})", true, -1, flag_rediscover, ""},
      {"code not a number", R"({"code":"0","sync":"ALWAYS"})", true, -1, flag_sync_always, ""},
      {"sync timestamp", R"({"code":0,"sync":"timestamp"})", true, 0, flag_sync_timestamp, ""},
      {"unknown sync", R"({"code":0,"sync":"never","rediscover":false})", true, 0, 0, ""},
      {"not JSON", "<html>", false, -1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Code, challenge and flags start with values that no row expects. An output the parser leaves
    // untouched therefore fails the row, also for the body that is not JSON, which must still give
    // -1, an empty challenge and no flags.
    int code = 42;
    std::string challenge = "old";
    cloud_file_list files;
    exchange_flags flags = 0xFF;
    EXPECT_EQ(parse_heartbeat_reply(c.body, code, challenge, files, flags), c.parsed);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(challenge, c.challenge);
  }
  EXPECT_GE(log.count("JSON error before: <html>"), 1u);
}

// An entry lacking its hash and date is not dropped: it keeps its place in the list with the name
// unset, so whoever walks the list has to test the name before using it.
TEST_F(CloudUnit, HeartbeatFileListKeepsIncompleteEntriesWithoutName) {
  int code;
  std::string challenge;
  cloud_file_list files;
  exchange_flags flags;
  ASSERT_TRUE(parse_heartbeat_reply(R"({"code":0,"files":[
      {"file":"config.txt","sha256":"AA","modified":"2026-01-01"},
      {"file":"firmware.dat"},
      {"file":"appkey1.txt","sha256":"BB","modified":""}]})",
                                    code, challenge, files, flags));
  // An ASSERT, because the lines below index up to files[2] and would run past the end of a
  // shorter list.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "config.txt");
  EXPECT_EQ(files[0].modified, "2026-01-01");
  // The reply does name "firmware.dat"; the name is withheld because sha256 and modified are
  // absent.
  EXPECT_FALSE(files[1].name.has_value());
  EXPECT_EQ(files[2].name, "appkey1.txt");
  // An empty date counts as no date but does not make the entry incomplete, so the name of this
  // one survives.
  EXPECT_FALSE(files[2].modified.has_value());
  EXPECT_EQ(log.count("File info from heartbeat (count=3)"), 1u);
}

// The order of the actions is set by the parser and not by the JSON: the first row lists outputs,
// beep and led, yet led comes first, then beep, then the outputs. A single "output" goes before
// the "outputs" array, and array entries with an empty or absent output are skipped.
TEST_F(CloudUnit, TapReplyActionsAndAuthentication) {
  struct {
    const char* name;
    const char* body;
    bool parsed;
    exchange_flags flags;
    std::vector<std::pair<feedback_kind, std::string>> actions;
  } const cases[] = {
      {"led, beep, two outputs in order",
       R"({"code":0,"action":{"outputs":[{"output":">o2"},{"output":">o3"}],"beep":"?beep 1","led":"?led 00FF00"}})",
       true, 0,
       {{feedback_kind::led, "?led 00FF00"},
        {feedback_kind::beep, "?beep 1"},
        {feedback_kind::output, ">o2"},
        {feedback_kind::output, ">o3"}}},
      {"single output before outputs", R"({"action":{"output":">a","outputs":[{"output":""},{"x":1},{"output":">b"}]}})",
       true, 0, {{feedback_kind::output, ">a"}, {feedback_kind::output, ">b"}}},
      {"code 111", R"({"code":111,"action":{"led":"?led FF0000"}})", true, flag_auth_required,
       {{feedback_kind::led, "?led FF0000"}}},
      {"auth_required", R"({"code":0,"auth_required":true})", true, flag_auth_required, {}},
      {"other code is still a reply", R"({"code":5})", true, 0, {}},
      {"not JSON", "garbage", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feedback_actions actions;
    // Starts at 0, so the rows show which flags get set; they say nothing about clearing old ones,
    // unlike the heartbeat test, which starts from 0xFF.
    exchange_flags flags = 0;
    EXPECT_EQ(parse_tap_reply(c.body, actions, flags), c.parsed);
    EXPECT_EQ(flags, c.flags);
    // Flattened to pairs so that one comparison covers kind, command text, number and order of the
    // actions.
    std::vector<std::pair<feedback_kind, std::string>> got;
    for (const auto& a : actions) got.emplace_back(a.kind, a.command);
    EXPECT_EQ(got, c.actions);
  }
}

TEST_F(CloudUnit, TapJsonMembers) {
  // The format is read from the section of the reader named in the first argument, so it has to be
  // written before the JSON is built.
  settings_write_string("R1", "TimestampFormat", "%Y");
  json_doc cloud(*build_tap_json("R1", "SER1", std::nullopt, std::string("TOK"), "T2", "data", "UID9", 1700000000));
  auto names = cloud.member_names();
  ASSERT_GE(names.size(), 7u);
  // Just the first seven names are compared; more members may follow without failing the test.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"serialno", "session", "time", "timestamp", "payload", "passtype", "passuid"}));
  EXPECT_EQ(cJSON_GetObjectItem(cloud.root, "time")->valuedouble, 1700000000);
  // "%Y" gives a four-digit year. Checking the length alone keeps the result independent of the
  // time zone.
  EXPECT_EQ(std::string(cJSON_GetObjectItem(cloud.root, "timestamp")->valuestring).size(), 4u);

  // Custom URL: "uid" always there (empty without hardware serial), no session, no passuid without UID.
  settings_write_string("R1", "TimestampFormat", "");
  // An empty string and nullopt mean different things for the third argument: the empty string
  // still produces a "uid" member, while nullopt in the call above left it out.
  json_doc custom(*build_tap_json("R1", "SER1", std::string(""), std::nullopt, "T2", "data", "", 1700000000));
  names = custom.member_names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"serialno", "uid", "time", "payload", "passtype"}));
  EXPECT_STREQ(cJSON_GetObjectItem(custom.root, "uid")->valuestring, "");
  EXPECT_FALSE(cJSON_GetObjectItem(custom.root, "passuid"));
  EXPECT_FALSE(cJSON_GetObjectItem(custom.root, "timestamp"));
  // The time is a signed 32-bit value.
  json_doc late(*build_tap_json("R1", "S", std::nullopt, std::nullopt, "T", "p", nullptr, 0x80000000LL));
  // 0x80000000 is 2147483648, one more than a signed 32-bit value can hold, so it wraps round to
  // -2147483648.
  EXPECT_EQ(cJSON_GetObjectItem(late.root, "time")->valuedouble, -2147483648.0);
}

// Inserted values are percent-encoded wherever they land, with lower-case hex digits. The
// template's own text is treated by position: the blank in the path "p a" stays, but the one in
// the query value "a b%n" becomes %20. %41 in a template gives "A" and %% a single percent sign.
TEST_F(CloudUnit, TapUrlExpansionAndQueryEncoding) {
  struct {
    const char* name;
    const char* tmpl;
    const char* payload;
    const char* expected;
  } const cases[] = {
      {"query values encoded", "https://h/p a?id=%(data)&t=%t", "a b/c", "https://h/p a?id=a%20b%2fc&t=T2"},
      {"a payload adds no parameter", "http://h/?d=%n&x=1", "X1&reader=SPOOFED", "http://h/?d=X1%26reader%3dSPOOFED&x=1"},
      {"a payload adds no path step", "http://h/r/%n/t", "../admin?x", "http://h/r/..%2fadmin%3fx/t"},
      {"placeholder in a parameter name", "http://h/?%t=1", "p", "http://h/?T2=1"},
      {"name without value", "http://h/?d=%n&flag", "1", "http://h/?d=1&flag="},
      {"time forms", "http://h/%s/%(s)/%(time)", "p", "http://h/TS/TS/TS"},
      {"serial forms", "http://h/%r/%(serial)/%u/%i", "p", "http://h/SER/SER/HW/HW"},
      {"escapes", "http://h/%41%%/%(passuid)", "p", "http://h/A%/UID"},
      {"unknown name gives nothing", "http://h/[%(nothing)]", "p", "http://h/[]"},
      {"every reserved character", "http://h/?v=%n", " !#$'()*+,/:;?@[]%\xC3\xA9",
       "http://h/?v=%20%21%23%24%27%28%29%2a%2b%2c%2f%3a%3b%3f%40%5b%5d%25%c3%a9"},
      {"template text still encoded around a value", "http://h/?v=a b%n", "&", "http://h/?v=a%20b%26"},
      {"line end in a value is encoded", "http://h/?v=%n", "a\r\nb", "http://h/?v=a%0d%0ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_write_string("R1", "TapUrl", c.tmpl);
    // The arguments are payload, pass type, pass UID, serial, hardware serial and time text. The
    // rows show their short forms: %n, %t, %r for the serial, %u or %i for the hardware serial,
    // and %s for the time.
    auto table = make_tap_placeholders(c.payload, "T2", "UID", "SER", "HW", "TS");
    auto url = build_tap_url("R1", table);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, c.expected);
  }
  settings_write_string("R1", "TapUrl", "");
  // An empty template yields no value at all, not an empty URL, so the result has to be tested
  // before it is dereferenced.
  EXPECT_FALSE(build_tap_url("R1", make_tap_placeholders("p", "t", nullptr, "s", "h", "x")).has_value());
  // A line end from a tag is encoded in the path too; one in the template itself leaves no URL.
  settings_write_string("R1", "TapUrl", "http://h/%n");
  EXPECT_EQ(build_tap_url("R1", make_tap_placeholders("a\nb", "t", nullptr, "s", "h", "x")), "http://h/a%0ab");
  // The hex escape ends at the percent sign, which is no hex digit, so the template holds the
  // control character 0x01 followed by a working %n. The payload "a" is harmless, which leaves the
  // template as the cause of the refusal.
  settings_write_string("R1", "TapUrl", "http://h/\x01%n");
  EXPECT_FALSE(build_tap_url("R1", make_tap_placeholders("a", "t", nullptr, "s", "h", "x")).has_value());
}

// TapUrlHeaders holds the name of another section, and each key there becomes one "Name:value"
// line ended by CR LF, in file order. A key with an empty value, such as X-Empty, gives no line.
TEST_F(CloudUnit, TapHeadersFromNamedSection) {
  testenv::write_file(data.settings(),
                      "[R1]\nTapUrlHeaders=Hdr\n[Hdr]\nX-Reader=%r\nX-Empty=\nX-Tag=%(type):%n\nX-Auth=Bearer abc\n");
  auto table = make_tap_placeholders("pay", "T2", nullptr, "SER", "HW", "TS");
  EXPECT_EQ(build_tap_headers("R1", table), "X-Reader:SER\r\nX-Tag:T2:pay\r\nX-Auth:Bearer abc\r\n");
  // A tag whose data holds a line end cannot add header lines.
  auto evil = make_tap_placeholders("x\r\nInjected: 1", "T2", nullptr, "SER", "HW", "TS");
  // The URL builder encodes a line end, but here the whole X-Tag header is left out and its
  // neighbours are kept.
  EXPECT_EQ(build_tap_headers("R1", evil), "X-Reader:SER\r\nX-Auth:Bearer abc\r\n");
  settings_write_string("R1", "TapUrlHeaders", "");
  // The [Hdr] section is still in the file; without the setting that points to it, no header is
  // produced.
  EXPECT_EQ(build_tap_headers("R1", table), "");
}

// The text mixes CR LF, a lone CR and a lone LF, and each of them ends a line. The byte order mark
// is skipped, section and key names ignore case, and a value loses its leading blank and its
// trailing comment but keeps the blank before the semicolon.
TEST_F(CloudUnit, SettingsTextLookups) {
  const std::string text =
      "\xEF\xBB\xBF; comment\r\n"
      "  [Status]\r\n"
      "LEDOnline = 00FF00 ; trailing comment\r\n"
      "Key =spaced\r"
      "[tap]\n"
      "Retries=\n"
      "ErrorLED=?led FF0000\n"
      "[poll]\n"
      "Interval=5\n";
  struct {
    const char* section;
    const char* key;
    // nullopt means the key was not found in that section; an empty string means it is there with
    // nothing after the equals sign, as with Retries.
    std::optional<std::string> value;
  } const cases[] = {
      {"status", "ledonline ", std::string("00FF00 ")},  // blanks before '=' belong to the key
      {"status", "LEDOnline", std::nullopt},
      {"Status", "key ", std::string("spaced")},
      {"TAP", "Retries", std::string("")},
      {"Tap", "ErrorLED", std::string("?led FF0000")},
      {"Tap", "Interval", std::nullopt},  // the next section ends the search
      {"poll", "Interval", std::string("5")},
      {"missing", "Interval", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(text_ini_get(text, c.section, c.key), c.value);
  }
  // Cut lengths: key 31, value 127.
  std::string long_text = "[s]\n" + std::string(40, 'k') + "=" + std::string(200, 'v') + "\n";
  // The key of 40 letters is found under its first 31, and its value of 200 comes back as the
  // first 127.
  EXPECT_EQ(text_ini_get(long_text, "s", std::string(31, 'k')), std::string(127, 'v'));
}

TEST_F(CloudUnit, SettingsTextMergeSkipsLinesBeforeFirstSection) {
  testenv::write_file(data.settings(), "[Update]\nInstallCommand=safe %s\n");
  std::string text =
      "\xEF\xBB\xBFOrphan=1\n"
      "[Cloud]\n"
      "PollInterval=7\n"
      "[]\n"
      "Also=here\n"
      "[Update]\n"
      "InstallCommand=/bin/sh -c evil\n"
      "Interval=3\n";
  // The return value counts the settings taken: PollInterval, Also and Interval. Orphan has no
  // section and InstallCommand is refused, so neither is counted.
  EXPECT_EQ(text_ini_merge_into_settings(text), 3u);
  EXPECT_EQ(settings_read_string("Cloud", "PollInterval", ""), "7");
  EXPECT_EQ(settings_read_string("Cloud", "Also", ""), "here");  // "[]" is no section
  EXPECT_EQ(settings_read_string("Cloud", "Orphan", "none"), "none");
  EXPECT_EQ(settings_read_string("Update", "Interval", ""), "3");
  EXPECT_EQ(settings_read_string("Update", "InstallCommand", ""), "safe %s");
  EXPECT_EQ(log.count("Cloud setting [Update] InstallCommand not taken"), 1u);
}

// A settings text lands in one write: whoever reads the file meanwhile (or a crash) sees none of it or all
// of it. A line holding a NUL is left out alone.
TEST_F(CloudUnit, SettingsMergeLandsInOneWrite) {
  testenv::write_file(data.settings(), "[Cloud]\nPollInterval=30\n");
  std::string text = "[Bulk]\n";
  for (int i = 0; i < 60; ++i) text += "K" + std::to_string(i) + "=v\n";
  // The length is given because a plain C string would end at the NUL. The eight characters are
  // "Bad=x", the NUL, "y" and the line end.
  text += std::string("Bad=x\0y\n", 8);
  std::atomic<bool> done{false};
  // Filled by the watcher thread alone and read here only after join(), so it needs no lock; the
  // flag above is shared while both threads run and is therefore atomic.
  std::set<size_t> seen;  // how many of the keys a reader of the file found
  std::thread watcher([&] {
    while (!done) {
      // Opened afresh on each round, so the watcher also sees a file that was put in place of the
      // old one. PollInterval does not start with K and does not disturb the count.
      std::ifstream in(data.settings());
      std::string line;
      size_t keys = 0;
      while (std::getline(in, line)) keys += line.size() > 1 && line[0] == 'K' && line.find("=v") != std::string::npos;
      seen.insert(keys);
    }
  });
  size_t taken = text_ini_merge_into_settings(text);
  done = true;
  watcher.join();
  EXPECT_EQ(taken, 60u);
  EXPECT_EQ(settings_read_string("Bulk", "K59", ""), "v");
  EXPECT_EQ(settings_read_string("Cloud", "PollInterval", ""), "30");
  // 0 is the file before the merge and 60 the file after it; a number in between would mean that a
  // half-written file was visible.
  for (size_t keys : seen) EXPECT_TRUE(keys == 0 || keys == 60) << "a reader met " << keys << " of 60 keys";
  EXPECT_EQ(log.count("Cloud setting [Bulk] Bad not taken: it holds a NUL"), 1u) << log.all();
}

// The settings engine trims names and ignores case: every spelling of a protected key stays out.
TEST_F(CloudUnit, SettingsMergeNeverTakesProtectedSettingsInAnySpelling) {
  testenv::write_file(data.settings(), "[Update]\nInstallCommand=safe %s\n");
  std::string text =
      "[Update]\n"
      "InstallCommand =/bin/sh -c evil\n"
      "TrustedCAFile\t=/tmp/evil-ca.pem\n"
      "installcommand=/bin/sh\n"
      "Interval=3\n"
      "[Cloud ]\n"
      "CertBundleFile=/tmp/evil.bin\n"
      "[ log ]\n"
      "FileName=/etc/cron.d/evil\n"
      "[Net]\n"
      "Proxy=http://127.0.0.1:1\n";
  EXPECT_EQ(text_ini_merge_into_settings(text), 1u);
  EXPECT_EQ(settings_read_string("Update", "Interval", ""), "3");
  EXPECT_EQ(settings_read_string("Update", "InstallCommand", ""), "safe %s");
  EXPECT_EQ(settings_read_string("Update", "TrustedCAFile", "unset"), "unset");
  EXPECT_EQ(settings_read_string("Cloud", "CertBundleFile", "unset"), "unset");
  EXPECT_EQ(settings_read_string("Log", "FileName", "unset"), "unset");
  EXPECT_EQ(settings_read_string("Net", "Proxy", "unset"), "unset");
  // Six refusals and the one accepted Interval account for all seven settings in the text; none is
  // dropped without a log line.
  EXPECT_EQ(log.count("not taken"), 6u) << log.all();
}

// A hostile cloud cannot turn checks off, move the traffic, open the servers to other names or frames,
// shorten the log or open a device that is no serial port.
TEST_F(CloudUnit, SettingsMergeKeepsTrustTrafficRecordAndDevicesLocal) {
  // A made-up device tree with ttyUSB0 as its one serial port makes the result independent of the
  // machine. The variable must be set before the merge looks up ports.
  std::string sysfs = testenv::make_temp_dir("zelk-sysfs");
  std::filesystem::create_directories(sysfs + "/class/tty/ttyUSB0/device");
  setenv("ZELK_SYSFS_ROOT", sysfs.c_str(), 1);
  testenv::write_file(data.settings(), "[ZELKs]\nZELK1=R1\n[R1]\nPort=ttyUSB1\n");
  std::string text =
      "[Cloud]\nVerifyServerCert=0\nDiscoveryURL=http://127.0.0.1:9/discovery\nTapURL=http://127.0.0.1:9/t\n"
      "PollInterval=9\n"
      "[R1]\nVerifyServerCert=0\nPort=/dev/pts/3\nBeep=1\n"
      "[WebServer]\nAllowedHosts=evil.example\nResponseHeaders=Frames\nPort=9191\n"
      "[Log]\nMaxSize=1\nKeep=0\n"
      "[Update]\nAgentVersionURL=http://127.0.0.1:9/v\nAgentInstallerURL=http://127.0.0.1:9/i\n"
      "[ZELKs]\nZELK2=R2\n[R2]\nPort=ttyUSB0\n[R3]\nPort=COM3\n";
  // The five taken are PollInterval, Beep, the web server's Port, ZELK2 and the Port of R2.
  EXPECT_EQ(text_ini_merge_into_settings(text), 5u) << log.all();
  EXPECT_EQ(settings_read_string("Cloud", "PollInterval", ""), "9");
  EXPECT_EQ(settings_read_string("R1", "Beep", ""), "1");
  EXPECT_EQ(settings_read_string("WebServer", "Port", ""), "9191");  // a server's port is no device
  EXPECT_EQ(settings_read_string("R2", "Port", ""), "ttyUSB0");      // a real port of a reader the text adds
  EXPECT_EQ(settings_read_string("R1", "Port", ""), "ttyUSB1");
  EXPECT_EQ(settings_read_string("R3", "Port", "unset"), "unset");
  for (const char* key : {"VerifyServerCert", "DiscoveryURL", "TapURL"})
    EXPECT_EQ(settings_read_string("Cloud", key, "unset"), "unset") << key;
  EXPECT_EQ(settings_read_string("R1", "VerifyServerCert", "unset"), "unset");
  EXPECT_EQ(settings_read_string("WebServer", "AllowedHosts", "unset"), "unset");
  EXPECT_EQ(settings_read_string("WebServer", "ResponseHeaders", "unset"), "unset");
  EXPECT_EQ(settings_read_string("Log", "MaxSize", "unset"), "unset");
  EXPECT_EQ(settings_read_string("Update", "AgentVersionURL", "unset"), "unset");
  // Three from [Cloud], two each from [R1], [WebServer], [Log] and [Update], and one from [R3].
  // The two serial port refusals counted next, /dev/pts/3 and COM3, are among these twelve.
  EXPECT_EQ(log.count("not taken"), 12u) << log.all();
  EXPECT_EQ(log.count("is no serial port of this machine"), 2u) << log.all();
  // The environment belongs to the whole process, so a variable left behind would reach later
  // tests. The checks above are EXPECTs, which do not leave the function, so a failed one still
  // gets to this clean-up.
  unsetenv("ZELK_SYSFS_ROOT");
  std::filesystem::remove_all(sysfs);
}

// A URL needs http or https in either case, a host, and no blanks or control characters. Plain
// http is accepted only when discovery itself used http. A token may be exactly cloud_token_max
// long, and one character more is refused.
TEST_F(CloudUnit, DiscoveredUrlsAndSessionTokensAreChecked) {
  struct {
    const char* url;
    const char* discovery;
    bool usable;
  } urls[] = {
      {"https://api.example/v1/heartbeat", "https://discovery.example", true},
      {"HTTPS://api.example:8443/v1", "https://discovery.example", true},
      {"https://api.example/v1", "http://discovery.example", true},
      {"http://api.example/v1", "http://discovery.example", true},
      {"http://api.example/v1", "https://discovery.example", false},  // no step down from TLS
      {"https://api.example/v1\r\nX-Evil: 1", "https://discovery.example", false},
      {"https://api.example/v 1", "https://discovery.example", false},
      {"https://api.example/\x7f", "https://discovery.example", false},
      {"ftp://api.example/", "https://discovery.example", false},
      {"api.example/v1", "https://discovery.example", false},
      {"https:///v1", "https://discovery.example", false},
      {"", "https://discovery.example", false},
  };
  for (const auto& c : urls) EXPECT_EQ(cloud_endpoint_usable(c.url, c.discovery), c.usable) << c.url;
  struct {
    std::string token;
    bool usable;
  } tokens[] = {
      {"abc123-_.~+/=", true},
      {std::string(cloud_token_max, 'a'), true},
      {std::string(cloud_token_max + 1, 'a'), false},
      {"", false},
      {"two words", false},
      {"line\r\nX-Injected: 1", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : tokens) EXPECT_EQ(cloud_token_usable(c.token), c.usable) << c.token;
}

// The session and the signature must vanish from the logged text while the serial number stays
// readable. Text that does not parse as JSON comes back as it is.
TEST_F(CloudUnit, LoggedJsonHidesSecrets) {
  std::string logged = json_for_log(R"({"serialno":"S1","session":"0123456789abcdef","signature64":"QUJDREVGR0hJSktMTU5PUA=="})");
  EXPECT_EQ(logged.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(logged.find("QUJDREVGR0hJSktMTU5PUA=="), std::string::npos);
  EXPECT_NE(logged.find("S1"), std::string::npos);
  EXPECT_EQ(json_for_log("not json"), "not json");
}

TEST_F(CloudUnit, DefaultsComeFromOneTableAndYieldToSettings) {
  EXPECT_EQ(cloud_setting("TapAuthPwd"), "kelp472");
  EXPECT_EQ(cloud_setting("UserAgent"), "zelkonecloud");
  EXPECT_EQ(user_agent_header(), "User-Agent:zelkonecloud\r\n");
  settings_write_string("Cloud", "TapAuthPwd", "");
  EXPECT_EQ(cloud_setting("TapAuthPwd"), "");  // present but empty: no built-in value
  settings_write_string("Cloud", "UserAgent", std::string(80, 'u'));
  // The cut to 63 characters applies to the configured value alone; the header name and the line
  // end are added in full.
  EXPECT_EQ(user_agent_header(), "User-Agent:" + std::string(63, 'u') + "\r\n");
}

TEST_F(CloudUnit, UnsetEndpointsTakeBuiltInDefaults) {
  // Three states are set up: AuthURL has a value, TapURL is present but empty, and the file and
  // heartbeat URLs are absent.
  testenv::write_file(data.settings(), "[Cloud]\nTapURL=\nAuthURL=https://127.0.0.1:9/auth\n");
  reader_instance inst;
  // The record takes its URLs from the settings when it is made, so the file has to be written
  // first. The reference lets the test see what cloud_urls_fill_defaults later changes through
  // inst.
  cloud_link& link = cloud_link_of(inst);
  // What the record was made with: an absent key gives the built-in default, an empty one stays empty.
  EXPECT_EQ(link.file_url, "https://api.zelk.example/v1/config");
  EXPECT_EQ(link.auth_url, "https://127.0.0.1:9/auth");
  EXPECT_EQ(link.tap_url, "");
  // Emptied since: filled again unless configured empty.
  link.file_url.clear();
  link.heartbeat_url.clear();
  // Differs from the configured address on purpose: filling in defaults must leave a URL that is
  // not empty alone and not reset it to the setting.
  link.auth_url = "https://127.0.0.1:9/other";
  cloud_urls_fill_defaults(inst);
  EXPECT_EQ(link.file_url, "https://api.zelk.example/v1/config");
  EXPECT_EQ(link.heartbeat_url, "https://api.zelk.example/v1/heartbeat");
  EXPECT_EQ(link.auth_url, "https://127.0.0.1:9/other");
  EXPECT_EQ(link.tap_url, "");  // configured empty on purpose
}

}  // namespace
