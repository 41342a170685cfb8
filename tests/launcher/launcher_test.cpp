// The launcher program run as users run it: settings in a private data folder, and a stand-in
// browser (BROWSER) that records the address it was given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "support/temp_env.h"

namespace {

class Launcher : public ::testing::Test {
protected:
  std::string root = testenv::make_temp_dir("zelk-launcher");
  std::string data = root + "/ZELKAgent";
  std::string opened = root + "/opened";
  std::string browser = root + "/browser.sh";

  void SetUp() override {
    setenv("ProgramData", root.c_str(), 1);
    testenv::write_file(browser, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + opened + ".part\" && mv \"" + opened +
                                     ".part\" \"" + opened + "\"\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    setenv("BROWSER", browser.c_str(), 1);
  }
  void TearDown() override {
    launcher.stop(0);
    unsetenv("BROWSER");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Runs the program with the given arguments; its exit code. The browser it starts may still run in its
  // group: that goes with the next run or the end of the test.
  int run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), ZELK_LAUNCHER_PATH);
    if (!launcher.start(args) || !launcher.wait_exit(10000)) return -1;
    int status = launcher.status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  testenv::child_process launcher;
  // The browser is started without waiting: give it a bounded while. Arguments joined by '|'.
  std::string opened_with(int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(opened)) return testenv::read_file(opened);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "(browser not started)";
  }
};

TEST_F(Launcher, OpensTheConfiguredPort) {
  struct row {
    const char* name;
    const char* settings;  // nullptr: no settings file at all
    std::string address;
  } rows[] = {
      {"no settings file", nullptr, "http://localhost:9190"},
      {"section as the agent writes it", "[WebServer]\nPort=9300\n", "http://localhost:9300"},
      {"section and key in other case", "[webserver]\nport = 8443\n", "http://localhost:8443"},
      {"port missing from the section", "[WebServer]\nConfigServer=1\n", "http://localhost:9190"},
      {"value taken as text", "[WebServer]\nPort=abc\n", "http://localhost:abc"},
      {"long value cut to the port buffer", nullptr, "http://localhost:" + std::string(63, '7')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(data);
    std::filesystem::remove(opened);
    if (r.settings) {
      std::filesystem::create_directories(data);
      testenv::write_file(data + "/ZELKAgent.ini", r.settings);
    } else if (std::string(r.name).find("long") != std::string::npos) {
      std::filesystem::create_directories(data);
      testenv::write_file(data + "/ZELKAgent.ini", "[WebServer]\nPort=" + std::string(300, '7') + "\n");
    }
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(opened_with(), r.address + "|");
    // The data folder is made when it is missing.
    EXPECT_TRUE(std::filesystem::is_directory(data));
  }
}

TEST_F(Launcher, IgnoresItsCommandLineAndNeverFails) {
  EXPECT_EQ(run({"--port", "1", "http://elsewhere", ";"}), 0);
  EXPECT_EQ(opened_with(), "http://localhost:9190|");
  // A browser that cannot be started is not reported; the exit code stays 0.
  setenv("BROWSER", (root + "/no-such-browser").c_str(), 1);
  EXPECT_EQ(run(), 0);
}

}  // namespace
