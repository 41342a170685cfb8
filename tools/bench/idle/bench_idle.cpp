// Idle cost of the agent program with eight connected readers, as CPU time (which contention on a busy
// machine hardly changes), beside a minimal poll loop over the same simulators: write "?r", wait on the
// descriptor, read the answer. Prints the median and the lowest of several windows per poll interval.
// Usage: bench_idle [seconds per window (10)] [windows (3)]; ZELK_BENCH_AGENT names another agent program.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reader_sim_client.h"
#include "support/child_process.h"
#include "support/temp_env.h"

namespace {

constexpr int reader_count = 8;
std::string agent_program = ZELK_AGENT_PROGRAM;
FILE* messages = stderr;  // the simulators' own complaints at their stop go to /dev/null
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// CPU seconds of every thread of a process, from the scheduler's nanosecond counters.
double process_cpu_seconds(int pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += double(ns) / 1e9;
  }
  return total;
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct simulators {
  std::vector<std::unique_ptr<reader_sim>> list;
  bool start() {
    for (int i = 0; i < reader_count; ++i) {
      list.push_back(std::make_unique<reader_sim>());
      if (!list.back()->started()) return false;
    }
    return true;
  }
};

int count_lines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// The agent program with eight readers polled every poll_ms: CPU % of one core per window.
std::vector<double> agent_windows(uint32_t poll_ms, int seconds, int windows) {
  std::vector<double> out;
  testenv::data_folder data;
  simulators sims;
  if (!sims.start()) {
    std::fprintf(messages, "simulators did not start\n");
    return out;
  }
  std::string log = data.path() + "/agent.log";
  std::ostringstream ini;
  // Everything stays on this machine: the update check asks a closed local port, the web server
  // listens on loopback.
  ini << "[Log]\nFileName=" << log << "\n"
      << "[Update]\nAgentVersionURL=http://127.0.0.1:9/ZELKAgent.txt\n"
      << "AgentInstallerURL=http://127.0.0.1:9/ZELKAgent.msi\n"
      << "[WebServer]\nPort=" << testenv::free_port() << "\n[ZELKs]\n";
  for (int i = 0; i < reader_count; ++i) ini << "R" << i << "=Reader" << i << "\n";
  for (int i = 0; i < reader_count; ++i)
    ini << "[Reader" << i << "]\nPort=" << sims.list[size_t(i)]->port() << "\nPollMs=" << poll_ms << "\n";
  std::ofstream(data.settings()) << ini.str();

  testenv::child_options options;
  options.pipe_stdin = true;
  options.quiet = true;
  testenv::child_process agent({agent_program, "appmode"}, options);
  if (!testenv::eventually([&] { return count_lines(log, "Init ZELK OK") >= reader_count; }, 30000, 100)) {
    std::fprintf(messages, "readers did not come up within 30 s (log %s)\n", log.c_str());
    return out;
  }
  // Warm-up of the measurement: the first poll rounds after bring-up (settings cache, first heartbeats) are
  // start-up cost, not idle cost, so they are left out of every window.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int w = 0; w < windows; ++w) {
    double cpu0 = process_cpu_seconds(agent.pid());
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = process_cpu_seconds(agent.pid()) - cpu0;
    out.push_back(cpu / seconds_since(t0) * 100);
  }
  agent.write_stdin("q\n");
  agent.wait_exit(10000);
  return out;
}

// One reader's minimal poll: "?r" out, wait until the answer's line end is in, read it.
void minimal_poll(int fd, uint32_t poll_ms, const std::atomic<bool>& stop, std::atomic<int>& polls) {
  auto next = clock_type::now();
  char buffer[256];
  for (; !stop; ++polls) {
    if (::write(fd, "?r\n", 3) != 3) return;
    size_t got = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += size_t(n);
      if (std::find(buffer, buffer + got, '\n') != buffer + got || got == sizeof buffer) break;
    }
    next += std::chrono::milliseconds(poll_ms);
    std::this_thread::sleep_until(next);
  }
}

std::vector<double> baseline_windows(uint32_t poll_ms, int seconds, int windows) {
  std::vector<double> out;
  simulators sims;
  if (!sims.start()) {
    std::fprintf(messages, "simulators did not start\n");
    return out;
  }
  std::vector<int> fds;
  for (const auto& sim : sims.list) {
    int fd = ::open(sim->port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
      std::fprintf(messages, "cannot open %s\n", sim->port().c_str());
      return out;
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> threads;
  for (int fd : fds) threads.emplace_back([fd, poll_ms, &stop, &polls] { minimal_poll(fd, poll_ms, stop, polls); });
  // Every loop has answered once before the windows start.
  testenv::eventually([&] { return polls.load() >= int(fds.size()); }, 10000, 10);
  for (int w = 0; w < windows; ++w) {
    double cpu0 = self_cpu_seconds();
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    out.push_back((self_cpu_seconds() - cpu0) / seconds_since(t0) * 100);
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int windows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (const char* other = std::getenv("ZELK_BENCH_AGENT")) agent_program = other;
  if (FILE* kept = fdopen(dup(2), "w")) {
    messages = kept;
    if (!std::freopen("/dev/null", "w", stderr)) messages = stderr;
  }
  if (!std::filesystem::exists(agent_program)) {
    std::fprintf(messages, "%s is not built\n", agent_program.c_str());
    return 1;
  }
  std::printf("Idle CPU with %d connected readers (simulators on pseudo-terminals), %% of one core,\n"
              "median of %d windows of %d s\n",
              reader_count, windows, seconds);
  int failures = 0;
  for (uint32_t poll_ms : {500u, 50u}) {
    std::vector<double> agent = agent_windows(poll_ms, seconds, windows);
    std::vector<double> base = baseline_windows(poll_ms, seconds, windows);
    if (agent.empty() || base.empty()) ++failures;
    double polls = reader_count * 1000.0 / poll_ms;  // per second
    double a = median(agent), b = median(base);
    // The lowest window beside the median: on a shared host, noise only ever adds CPU time.
    double a_min = agent.empty() ? -1 : *std::min_element(agent.begin(), agent.end());
    double b_min = base.empty() ? -1 : *std::min_element(base.begin(), base.end());
    std::printf("  PollMs=%-4u agent %6.3f %% (lowest %6.3f %%, %5.1f us CPU per poll)   "
                "minimal poll loop %6.3f %% (lowest %6.3f %%, %5.1f us)\n",
                poll_ms, a, a_min, a / 100 / polls * 1e6, b, b_min, b / 100 / polls * 1e6);
    std::fflush(stdout);
  }
  return failures ? 1 : 0;
}
