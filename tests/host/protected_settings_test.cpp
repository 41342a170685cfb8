#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/log.h"
#include "host/protected_settings.h"
#include "host/secret_mask.h"
#include "platform/ports.h"
#include "host/settings.h"
#include "platform/fs.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

// Spellings that the settings file reads back as a protected setting, and some that it does not.
TEST(ProtectedSettings, ComparedAsTheSettingsFileReadsThem) {
  struct {
    const char* section;
    const char* key;
    bool is_protected;
  } cases[] = {
      {"Update", "InstallCommand", true},
      {"update", "INSTALLCOMMAND", true},
      {"Update", "InstallCommand ", true},
      {"Update", "TrustedCAFile\t", true},
      {" Update ", "\tTrustedCAFile", true},
      {"Cloud ", "CertBundleFile", true},
      {"Update]x", "InstallCommand", true},
      {"Update", "InstallCommand=/bin/sh", true},
      {"Log", "FileName", true},
      {"Net", "Proxy", true},
      {"net", "noproxy", true},
      {"Net", "ExtraCAFile", true},
      {"Mqtt", "Broker", true},
      {"mqtt", "PASSWORD", true},
      {"Mqtt", "TopicPrefix", false},
      {"Update", "Interval", false},
      {"Log", "Timestamp", false},
      {"Updates", "InstallCommand", false},
      {"Update", "InstallCommands", false},
      {"Cloud", "TapURL", true},
      {"Cloud", "discoveryurl", true},
      {"Cloud", "ConnTestUrl", true},
      {"Update", "AgentVersionURL", true},
      {"Update", "AgentInstallerURL ", true},
      {"Update", "TrustedSigner", true},
      {"Cloud", "VerifyServerCert", true},
      {"Reader 1", "verifyservercert", true},  // in every section
      {"Log", "MaxSize", true},
      {"log", "Keep", true},
      {"Cloud", "PollInterval", false},
      {"Cloud", "TapAuthUser", false},
      {"Reader 1", "TapUrl", false},
      {"Reader 1", "Port", false},  // a value rule, below
      {"Door", "OsdpKey", true},  // a reader's section
      {"ZELK", "OsdpKeys", false},
      {"Mqtt", "Broker", true},
  };
  for (const auto& c : cases) EXPECT_EQ(setting_is_protected(c.section, c.key), c.is_protected) << c.section << "/" << c.key;
  size_t count = 0;
  const protected_setting* table = protected_settings_table(count);
  ASSERT_GE(count, 4u);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(setting_is_protected(table[i].section, table[i].key));
}

TEST(ProtectedSettings, SecretKeysAreMasked) {
  struct {
    const char* key;
    bool secret;
  } cases[] = {
      {"OsdpKey", true}, {"osdpkey", true}, {"AuthPassword", true}, {"ProxyPwd", true},
      {"ApiKey", false},  // only the reader key is a secret among the *Key settings
      {"OsdpKeys", false}, {"Port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(setting_is_secret(c.key), c.secret) << c.key;
}

TEST(ProtectedSettings, CloudMayNotSetServerNamesOrHeadersEither) {
  EXPECT_TRUE(setting_refused_from_cloud("WebServer", "AllowedHosts"));
  EXPECT_TRUE(setting_refused_from_cloud("Other", " responseheaders"));
  EXPECT_TRUE(setting_refused_from_cloud("Cloud", "DiscoveryURL"));
  EXPECT_FALSE(setting_refused_from_cloud("Cloud", "PollInterval"));
  EXPECT_FALSE(setting_is_protected("WebServer", "AllowedHosts"));
}

// A fake sysfs with two ports and a device folder with by-id links, one to a port and one to a terminal.
class PortValues : public ::testing::Test {
protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = testenv::make_temp_dir("zelk-ports");
    sysfs_ = root_ + "/sys";
    dev_ = root_ + "/dev";
    fs::create_directories(sysfs_ + "/class/tty/ttyUSB0/device");
    fs::create_directories(sysfs_ + "/class/tty/ttyS0/device");
    fs::create_directories(sysfs_ + "/class/tty/tty1");  // a console: no device
    fs::create_directories(dev_ + "/serial/by-id");
    fs::create_directories(dev_ + "/pts");
    for (const char* node : {"ttyUSB0", "tty1", "pts/3"}) std::ofstream(dev_ + "/" + node).put('x');
    fs::create_symlink("../../ttyUSB0", dev_ + "/serial/by-id/usb-Reader-if00");
    fs::create_symlink("../../tty1", dev_ + "/serial/by-id/usb-Console");
    fs::create_symlink("../../pts/3", dev_ + "/serial/by-id/usb-Terminal");
    std::ofstream(dev_ + "/serial/by-id/plain-file").put('x');
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  bool usable(const std::string& port) {
    // The tests speak of /dev; the fake tree stands in for it.
    return serial_port_name_usable(port, sysfs_, dev_);
  }
  std::string root_, sysfs_, dev_;
};

TEST_F(PortValues, OnlyRealSerialPortsFromOutsideTheFile) {
  struct {
    const char* port;
    bool usable;
  } cases[] = {
      {"ttyUSB0", true},
      {"/dev/ttyUSB0", true},
      {"ttyS0", true},
      {"/dev/serial/by-id/usb-Reader-if00", true},
      {"ttyUSB7", false},                          // no such device
      {"tty1", false},                             // a console, not a port
      {"/dev/pts/3", false},                       // another user's terminal
      {"/dev/serial/by-id/usb-Console", false},    // a link to a console
      {"/dev/serial/by-id/usb-Terminal", false},   // a link leading out of the device folder's top
      {"/dev/serial/by-id/plain-file", false},     // no link
      {"/dev/serial/by-id/../../ttyUSB0", false},
      {"/dev/../dev/ttyUSB0", false},
      {"../ttyUSB0", false},
      {"..", false},
      {"", false},
      {"/tmp/ttyUSB0", false},
      {"\\\\host\\share\\x", false},
      {"COM3", false},  // a Windows name means nothing here
  };
  for (const auto& c : cases) EXPECT_EQ(usable(c.port), c.usable) << c.port;
}

TEST_F(PortValues, PortRuleAppliesToReadersAndNonNumericPorts) {
  const std::vector<std::string> readers = {"Reader 1"};
  struct {
    const char* section;
    const char* key;
    const char* value;
    bool refused;
  } cases[] = {
      {"Reader 1", "Port", "/dev/pts/3", true},
      {" reader 1 ", "port ", "/dev/pts/3", true},
      {"Reader 1", "Port", "ttyUSB0", false},
      {"Reader 1", "Port", "9190", true},       // a reader's port is never a number
      {"Reader 1", "Port", "", false},          // nothing to open
      {"WebServer", "Port", "9191", false},     // a listening port
      {"WebServer", "Port", "/dev/pts/3", true},  // not a number: a reader's port in the making
      {"Reader 1", "BaudRate", "/dev/pts/3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(port_setting_refused(c.section, c.key, c.value, readers, sysfs_, dev_), c.refused)
        << c.section << "/" << c.key << "=" << c.value;
}

// Credentials are recognised by value, whatever holds them; the log and the settings view use the same rule.
TEST(SecretMask, CredentialsByValue) {
  testenv::data_folder data;
  testenv::write_file(data.settings(),
                      "[ZELKs]\nZELK1=R1\n[R1]\nTapUrlHeaders=Hdr\n[Hdr]\nAuthorization=Bearer s3cr3t-token-42\n"
                      "X-Site=7\n[Net]\nProxy=proxyuser:proxypass@127.0.0.1:3128\n[Cloud]\nTapAuthPwd=hunter22\n");
  struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"GET http://user:pw@127.0.0.1/x", "GET http://***@127.0.0.1/x"},
      {"http://127.0.0.1/t?apikey=abc&id=5", "http://127.0.0.1/t?apikey=***&id=5"},
      {"http://h/?id=5&API_KEY=abc#f", "http://h/?id=5&API_KEY=***#f"},
      {"?token=a&access_token=b&sig=c&signature=d&auth=e&pwd=f&password=g&secret=h&key=i",
       "?token=***&access_token=***&sig=***&signature=***&auth=***&pwd=***&password=***&secret=***&key=***"},
      {"http://h/?keys=1&monkey=2&key=", "http://h/?keys=1&monkey=2&key="},
      {"sent Authorization: Bearer s3cr3t-token-42", "sent Authorization: ***"},
      {"token s3cr3t-token-42 refused", "token *** refused"},
      {"proxy proxyuser:proxypass@127.0.0.1:3128 down", "proxy ***@127.0.0.1:3128 down"},
      {"password proxypass", "password ***"},
      {"login with hunter22", "login with ***"},
      {"site 7 ok", "site 7 ok"},  // too short to be told from ordinary text
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;

  EXPECT_EQ(mask_setting_value("Hdr", "X-Site", "7"), secret_value_mask);  // a header section is secret whole
  EXPECT_EQ(mask_setting_value("Cloud", "TapAuthPwd", "x"), secret_value_mask);
  EXPECT_EQ(mask_setting_value("Net", "Proxy", "proxyuser:proxypass@127.0.0.1:3128"), "***@127.0.0.1:3128");
  EXPECT_EQ(mask_setting_value("R1", "TapUrl", "https://u:p@h/?apikey=k"), "https://***@h/?apikey=***");
  EXPECT_EQ(mask_setting_value("R1", "Beep", ""), "");
  // What the view showed, sent back, means "unchanged"; a real edit does not.
  EXPECT_TRUE(setting_value_is_masked_copy("R1", "TapUrl", "https://***@h/?apikey=***", "https://u:p@h/?apikey=k"));
  EXPECT_FALSE(setting_value_is_masked_copy("R1", "TapUrl", "https://h2/", "https://u:p@h/?apikey=k"));
  EXPECT_FALSE(setting_value_is_masked_copy("R1", "TapUrl", "https://h/", "https://h/"));

  // The log file goes through the same function, and a changed file is read again.
  testenv::log_capture log;
  agent_log("tap sent with s3cr3t-token-42 to http://127.0.0.1/t?key=zz");
  EXPECT_EQ(log.count("tap sent with *** to http://127.0.0.1/t?key=***"), 1u);
  settings_write_string("Hdr", "Authorization", "Bearer other-token-99");
  agent_log("now other-token-99");
  EXPECT_EQ(log.count("now ***"), 1u);
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileModes, SettingsAndStateAreTheServicesOwn) {
  testenv::data_folder data(false);
  ::umask(022);
  // The state files create the folders; the settings file lands in the same folder.
  ASSERT_TRUE(state_write_string("agent-state", "Update", "NewVer", "1.2.3.4"));
  ASSERT_TRUE(settings_write_string("WebServer", "AuthPassword", "hash"));
  EXPECT_EQ(mode_of(data.path()), 0700u);
  EXPECT_EQ(mode_of(data.path() + "/state"), 0700u);
  EXPECT_EQ(mode_of(data.settings()), 0600u);
  EXPECT_EQ(mode_of(data.state("agent-state")), 0600u);
  // A file left readable by an older version is tightened at the next write; a stricter one stays.
  ::chmod(data.settings().c_str(), 0644);
  ASSERT_TRUE(settings_write_string("WebServer", "Port", "9190"));
  EXPECT_EQ(mode_of(data.settings()), 0600u);
  ::chmod(data.settings().c_str(), 0400);
  ASSERT_TRUE(settings_write_string("WebServer", "Port", "9191"));
  EXPECT_EQ(mode_of(data.settings()), 0400u);
  // The data folder of an older version.
  ::chmod(data.path().c_str(), 0755);
  EXPECT_TRUE(restrict_directory(data.path()));
  EXPECT_EQ(mode_of(data.path()), 0700u);
  ::chmod(data.path().c_str(), 0500);
  EXPECT_TRUE(restrict_directory(data.path()));
  EXPECT_EQ(mode_of(data.path()), 0500u);
  ::chmod(data.path().c_str(), 0700);
}

TEST(FileModes, LogFileIsTheServicesOwn) {
  testenv::data_folder data;
  ::umask(022);
  std::string name = data.path() + "/agent.log";
  ASSERT_TRUE(settings_write_string("Log", "FileName", name));
  agent_log("first line");
  EXPECT_EQ(mode_of(name), 0600u);
  // One left readable by an older version is tightened when it is opened; the rotated file keeps the mode.
  std::string older = data.path() + "/older.log";
  testenv::write_file(older, "an older version's line\n");
  ::chmod(older.c_str(), 0644);
  ASSERT_TRUE(settings_write_string("Log", "FileName", older));
  agent_log("second line");
  EXPECT_EQ(mode_of(older), 0600u);
  ASSERT_TRUE(settings_write_string("Log", "FileName", name));
  ASSERT_TRUE(settings_write_string("Log", "MaxSize", "10"));
  agent_log("a line that starts a new file");
  EXPECT_EQ(mode_of(name), 0600u);
  EXPECT_EQ(mode_of(name + ".1"), 0600u);
  settings_write_string("Log", "FileName", "");
}

}  // namespace
