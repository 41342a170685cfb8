// The agent program itself in console mode, with a simulated reader: a typed tap reaches curl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/settings.h"
#include "http_test_client.h"
#include "reader_sim_client.h"
#include "support/temp_env.h"

using namespace webtest;

using testenv::eventually;
using testenv::free_port;

namespace {



TEST(AgentProgram, TypedTapReachesPolltap) {
  std::string exe = testenv::agent_executable();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built";
  testenv::data_folder data;
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  uint16_t port = free_port();
  // The update check stays on this machine: a closed local port, never the maker's site.
  settings_write_string("Update", "AgentVersionURL", "http://127.0.0.1:9/ZELKAgent.txt");
  settings_write_string("Update", "AgentInstallerURL", "http://127.0.0.1:9/ZELKAgent.msi");
  settings_write_string("WebServers", "DefaultWebServer", "WebServer");
  settings_write_uint("WebServer", "Port", port);
  settings_write_uint("WebServer", "TapServer", 1);
  settings_write_string("ZELKs", "1", "Front");
  settings_write_string("Front", "Port", sim.port());
  settings_write_uint("Front", "TapToServer", 1);
  settings_write_uint("Front", "TapPollTimeout", 0);

  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_TRUE(eventually([&] { return get(port, "/getstatus").body.find("\"SerialNumber\"") != std::string::npos; }));
  EXPECT_TRUE(sim.tap("typed-tap", "MIFARE", "04A1"));
  std::string polled;
  EXPECT_TRUE(eventually([&] {
    polled = run("curl -s --max-time 5 " + url + "/polltap");
    return polled.find("typed-tap") != std::string::npos;
  })) << polled;

  // "q" on the console ends the agent.
  EXPECT_TRUE(agent.stop());
}

}  // namespace
