// The service manager's watchdog: the agent pings while its reader tasks show progress and falls silent
// while one is stuck, so the service manager restarts a hung agent. Console runs never ping.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/agent.h"
#include "host/watchdog.h"
#include "reader/reader.h"
#include "reader/reader_test_env.h"
#include "reader_sim_client.h"
#include "support/child_process.h"

namespace {

// A datagram socket standing in for the service manager's notification socket. Like the service manager it
// reads at once, so a sender never waits on a full queue.
class fake_notify_socket {
public:
  explicit fake_notify_socket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      while (!done_) {
        char buf[512];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) continue;
        std::lock_guard lock(mutex_);
        got_.push_back({std::chrono::steady_clock::now(), std::string(buf, size_t(got))});
      }
    });
  }
  ~fake_notify_socket() {
    done_ = true;
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Counts the messages holding `what` that arrive within the next ms.
  int count(const std::string& what, int ms) {
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    auto to = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [when, text] : got_)
      if (when >= from && when <= to && text.find(what) != std::string::npos) ++n;
    return n;
  }

private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> got_;
  std::thread reader_;
};

int run_agent(std::vector<std::string> words) {
  std::vector<char*> argv{const_cast<char*>("zelk_agent")};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return agent_main(int(argv.size() - 1), argv.data());
}

}  // namespace

TEST(ReaderWatchdog, PingsOnlyWhileEveryReaderTaskShowsProgress) {
  reader_test_env env;
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  env.write_settings("[ZELKs]\nR1=Front\n[Front]\nPort=" + sim.port() + "\n[Log]\nTimestamp=\n");
  fake_notify_socket notify(env.dir() + "/notify.sock");
  ASSERT_TRUE(notify.bound());

  // A tap destination that hangs stands for any hang inside the reader task (bounded, so the test ends).
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> inside{false};
  reader_set_tap_destinations([&](reader_instance&, const std::string& payload, const char*, const char*) {
    if (payload != "hang") return;
    inside = true;
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  });
  agent_hooks hooks;
  hooks.start_readers = [] { reader_start_all(false); };
  hooks.stop_readers = [] { reader_stop_all(false); };
  agent_set_hooks(hooks);
  watchdog_set_stall_limit_ms(1000);
  ::setenv("NOTIFY_SOCKET", (env.dir() + "/notify.sock").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms

  std::thread agent([] { run_agent({}); });
  // Leaving early (a failed ASSERT), the held reader task is let go and the agent stopped and joined.
  auto end_agent = [&](std::thread& t) {
    if (!t.joinable()) return;
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    agent_request_stop();
    t.join();
  };
  testenv::scope_exit end_first([&] { end_agent(agent); });
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 10000));
  EXPECT_GE(notify.count("WATCHDOG=1", 1000), 5);

  ASSERT_TRUE(sim.tap("hang"));
  EXPECT_TRUE(env.wait_for("Watchdog: the reader task of Front shows no progress for 1 s", 5000));
  EXPECT_TRUE(inside.load());
  notify.count("", 150);  // one that was on its way
  EXPECT_EQ(notify.count("WATCHDOG=1", 1000), 0);

  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(env.wait_for("Watchdog: every thread shows progress again", 5000));
  EXPECT_GE(notify.count("WATCHDOG=1", 1000), 5);
  agent_request_stop();
  agent.join();

  // Console mode has no service manager to tell, whatever the environment says.
  std::thread console([] { run_agent({"appmode"}); });
  testenv::scope_exit end_console([&] { end_agent(console); });
  ASSERT_TRUE(env.wait_for("Init ZELK OK", 10000, 2));
  EXPECT_EQ(notify.count("WATCHDOG=1", 600), 0);
  agent_request_stop();
  console.join();

  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  agent_set_hooks(agent_hooks{});
  reader_set_tap_destinations({});
  watchdog_set_stall_limit_ms(60000);
}
