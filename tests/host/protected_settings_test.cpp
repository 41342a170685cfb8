#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/protected_settings.h"
#include "host/settings.h"
#include "platform/fs.h"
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
      {"Cloud", "TapURL", false},
      {"Door", "OsdpKey", true},  // a reader's section
      {"ZELK", "OsdpKeys", false},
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

}  // namespace
