// The agent program in console mode runs the update scheduler from its run loop: a newer version on
// the local download site is found and recorded without any request from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/settings.h"
#include "update/schedule.h"
#include "update_test_support.h"

using testenv::eventually;
using testenv::free_port;

namespace {


TEST(UpdateAgentProgram, RunLoopChecksOnItsSchedule) {
  std::string exe = testenv::agent_executable();
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  testenv::data_folder data;
  update_test::download_site site;
  ASSERT_TRUE(site.running());
  uint64_t own = 0;
  ASSERT_TRUE(agent_product_version(own));
  std::string newer = update_format_version(own + 1);
  site.put("ZELKAgent.txt", "Version " + newer + "\n");

  // No reader and a server on a free port, so nothing else of the agent gets in the way.
  settings_write_string("WebServers", "DefaultWebServer", "WebServer");
  settings_write_uint("WebServer", "Port", update_test::closed_port());
  settings_write_string("ZELKs", "1", "Nobody");
  settings_write_string("Update", "AgentVersionURL", site.url("ZELKAgent.txt"));
  settings_write_string("Update", "AgentInstallerURL", site.url("ZELKAgent.msi"));
  settings_write_string("Update", "Auto", "0");

  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());

  EXPECT_TRUE(eventually([&] {
    return state_read_string("agent-state", "Update", "NewVer", "") == newer &&
           !state_read_string("agent-state", "Update", "LastCheck", "").empty();
  }));
  // One check per interval, and nothing downloaded with Auto off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(site.requests(), "/ZELKAgent.txt zelkonecloud\n");

  EXPECT_TRUE(agent.stop());
}

}  // namespace
