// The agent program itself in console mode, with a simulated reader: a typed tap reaches curl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/clock.h"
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

// A peer that takes connections (the kernel completes them) and never answers a byte.
struct silent_peer {
  int fd = -1;
  uint16_t port = 0;
  silent_peer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  int taken = -1;
  ~silent_peer() {
    if (taken >= 0) ::close(taken);
    ::close(fd);
  }
  // True once a connection waits in the backlog: somebody is waiting on us.
  bool called(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
  // True once a request has arrived: the caller now waits for an answer that never comes.
  bool asked(int timeout_ms) {
    if (taken < 0 && called(timeout_ms)) taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd p{taken, POLLIN, 0};
    return taken >= 0 && ::poll(&p, 1, timeout_ms) == 1;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// "q" ends the agent within 10 s although one reader answers BUSY to every manufacturer command, another
// says nothing at all, and every cloud request hangs on a peer that never answers (time-outs of 30 s).
TEST(AgentProgram, StopsWithinTenSecondsWhateverReadersAndPeersDo) {
  std::string exe = testenv::agent_executable();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built";
  testenv::data_folder data;
  reader_sim busy({"--osdp-pd", "{\"busy\": {\"0x80\": 1000000000}}"});
  reader_sim mute;
  ASSERT_TRUE(busy.started());
  ASSERT_TRUE(mute.started());
  silent_peer cloud;
  ASSERT_NE(cloud.port, 0);
  // The update check runs on the run loop itself: a closed local port, so it ends at once.
  settings_write_string("Update", "AgentVersionURL", "http://127.0.0.1:9/ZELKAgent.txt");
  settings_write_string("Update", "AgentInstallerURL", "http://127.0.0.1:9/ZELKAgent.msi");
  settings_write_string("WebServers", "DefaultWebServer", "WebServer");
  settings_write_uint("WebServer", "Port", free_port());
  for (const char* key : {"ConnTestUrl", "DiscoveryURL", "FileURL", "HeartbeatURL", "AuthURL", "TapURL"})
    settings_write_string("Cloud", key, cloud.url("/"));
  settings_write_string("ZELKs", "1", "Busy");
  settings_write_string("ZELKs", "2", "Mute");
  settings_write_string("Busy", "Port", busy.port());
  settings_write_string("Mute", "Port", mute.port());
  for (const char* reader : {"Busy", "Mute"}) settings_write_uint(reader, "CloudSync", 1);
  ASSERT_TRUE(mute.ok("silence on"));

  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());
  // Into their waits: a cloud request hangs on the peer and the silent reader has been spoken to.
  ASSERT_TRUE(cloud.called(15000)) << "no cloud request reached the peer";
  ASSERT_TRUE(testenv::eventually([&] { return !mute.lines().empty(); }));
  uint64_t start = tick_ms();
  EXPECT_TRUE(agent.stop(10000)) << "still running 10 s after q";
  std::printf("[ figures  ] the agent ended %llu ms after q\n", (unsigned long long)(tick_ms() - start));
}

// The update check runs on the run loop itself: q still ends the agent while the download site never answers.
TEST(AgentProgram, StopsWhileTheUpdateSiteHangs) {
  std::string exe = testenv::agent_executable();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built";
  testenv::data_folder data;
  silent_peer site;
  ASSERT_NE(site.port, 0);
  settings_write_string("Update", "AgentVersionURL", site.url("/ZELKAgent.txt"));
  settings_write_string("Update", "AgentInstallerURL", site.url("/ZELKAgent.msi"));
  settings_write_string("WebServers", "DefaultWebServer", "WebServer");
  settings_write_uint("WebServer", "Port", free_port());

  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(site.asked(10000)) << "the update check never asked the site";
  uint64_t start = tick_ms();
  EXPECT_TRUE(agent.stop(10000)) << "still running 10 s after q";
  std::printf("[ figures  ] the agent ended %llu ms after q during the update check\n",
              (unsigned long long)(tick_ms() - start));
}

}  // namespace
