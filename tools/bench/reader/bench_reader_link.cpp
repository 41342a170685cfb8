// Reader link figures: idle CPU of the agent with eight simulated readers, and tap latency from the
// simulator accepting a tap to the agent logging it (median and p99), with the exchange share.
// Usage: bench_reader_link [idle seconds (60)] [taps (100)]
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "reader/reader.h"
#include "reader_sim_client.h"

namespace {

// Runs three measurements in turn and prints them together at the end. First, eight simulators are
// served by the agent's reader tasks while process CPU time is set against wall time. Then a
// single simulator's port is opened directly to time the bare commands of a tap, and finally the
// reader task is started on that same port for end-to-end latency. The log observer is the link
// back: it turns agent log lines into a ready count and timestamped payloads, on which main waits.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The simulator's accept time is subtracted from this clock's readings, so both must use the same
// time base.
double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Guards tag_lines and init_ok, which observe() writes and main reads; log_cond signals a change
// to either.
std::mutex log_mutex;
std::condition_variable log_cond;
std::vector<std::pair<std::string, double>> tag_lines;  // payload, monotonic time of the log line
int init_ok = 0;

// The time is taken here, so main's own wake-up delay stays out of the latency. The prefix is 10
// characters and the closing quote one more: Tag data="latency-7" has 20, so 9 are kept from
// position 10, giving latency-7.
void observe(const std::string& line) {
  std::lock_guard<std::mutex> guard(log_mutex);
  if (line.rfind("Tag data=\"", 0) == 0) tag_lines.emplace_back(line.substr(10, line.size() - 11), monotonic_seconds());
  if (line == "Init ZELK OK") ++init_ok;
  log_cond.notify_all();
}

// init_ok is a running total, so lines logged before the call count too. Returns false on timeout.
bool wait_init(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(log_mutex);
  return log_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return init_ok >= count; });
}

// Nearest rank on a sorted copy; v must not be empty. With 100 values, p = 0.99 gives 98.51, so
// index 98, the second largest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int tap_count = argc > 2 ? std::atoi(argv[2]) : 100;
  if (idle_seconds <= 0) idle_seconds = 60;
  if (tap_count <= 0) tap_count = 100;

  char tmpl[] = "/tmp/zelk_reader_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("ProgramData", dir.c_str(), 1);
  std::filesystem::create_directories(dir + "/ZELKAgent");
  // Keep the log quiet: the figures are what this prints.
  std::ofstream(settings_file_path()) << "[Log]\nFileName=" << dir << "/agent.log\n";
  agent_log_set_observer(observe);
  // Log lines go to stdout too: keep the real stdout for the figures and silence the rest.
  fflush(stdout);
  // Must precede freopen, which closes the original stdout; this duplicate keeps it open for the
  // figures.
  int figures_fd = dup(1);
  if (!freopen("/dev/null", "w", stdout)) return 1;

  // ---- idle cost with eight readers ----
  std::vector<std::unique_ptr<reader_sim>> sims;
  std::string ini = "[Log]\nFileName=" + dir + "/agent.log\n[ZELKs]\n";
  for (int i = 0; i < 8; ++i) ini += "R" + std::to_string(i) + "=Reader" + std::to_string(i) + "\n";
  for (int i = 0; i < 8; ++i) {
    sims.push_back(std::make_unique<reader_sim>());
    if (!sims.back()->started()) {
      fprintf(stderr, "simulator %d did not start\n", i);
      return 1;
    }
    ini += "[Reader" + std::to_string(i) + "]\nPort=" + sims.back()->port() + "\n";
  }
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the readers start.
  std::ofstream(settings_file_path(), std::ios::trunc) << ini;
  reader_start_all(false);
  if (!wait_init(8, 20000)) {
    fprintf(stderr, "readers did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Baselines are taken after start-up has settled, so only steady running is counted. Wall time
  // is measured because a sleep may overrun.
  double cpu0 = cpu_seconds(), wall0 = monotonic_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double cpu = cpu_seconds() - cpu0, wall = monotonic_seconds() - wall0;
  // Readers stop before their simulators are destroyed, so none is left polling a port that has
  // gone.
  reader_stop_all(false);
  sims.clear();

  // ---- exchange cost of one tap (r, TYPE, uid) on a reader nobody polls ----
  reader_sim sim;
  std::ofstream(settings_file_path(), std::ios::trunc)
      << "[Log]\nFileName=" << dir << "/agent.log\n[ZELKs]\nR=Reader\n[Reader]\nPort=" << sim.port() << "\n";
  std::vector<double> exchange_ms;
  {
    com_port port = no_port;
    if (!com_port_open(sim.port(), 115200, port)) {
      fprintf(stderr, "cannot open the simulated port\n");
      return 1;
    }
    for (int i = 0; i < 50; ++i) {
      sim.tap("exchange-" + std::to_string(i), "NTAG215", "04A1B2C3D4E5F6");
      std::string payload, type, uid;
      double t0 = monotonic_seconds();
      reader_command(port, "r", &payload, 100);
      reader_command(port, "TYPE", &type, 16);
      reader_command(port, "uid", &uid, 32);
      double t1 = monotonic_seconds();
      // Rounds with a wrong payload or uid are dropped, so fewer than 50 may count.
      if (payload == "exchange-" + std::to_string(i) && uid == "04A1B2C3D4E5F6") exchange_ms.push_back((t1 - t0) * 1000);
    }
    // Closed before the reader task is started on the same port.
    com_port_close(port);
  }

  // ---- tap latency through the running reader task ----
  {
    std::lock_guard<std::mutex> guard(log_mutex);
    // The eight earlier readers left this at 8 or more; without the reset the next wait would
    // return at once.
    init_ok = 0;
  }
  reader_start_all(false);
  if (!wait_init(1, 10000)) {
    fprintf(stderr, "reader did not come up\n");
    return 1;
  }
  std::mt19937 rng(7);
  // Gaps of up to 600 ms span more than one 500 ms poll interval, so taps fall at varied points in
  // it; the fixed seed repeats the sequence.
  std::uniform_int_distribution<int> spacing(0, 600);
  std::vector<double> latency_ms;
  for (int i = 0; i < tap_count; ++i) {
    std::string payload = "latency-" + std::to_string(i);
    std::string answer = sim.control("tap " + payload + " NTAG215 04A1B2C3D4E5F6");
    if (answer.rfind("OK ", 0) != 0) continue;
    double accepted = std::atof(answer.c_str() + 3);
    std::unique_lock<std::mutex> lock(log_mutex);
    // Checking only the last entry is enough, as taps go one at a time with distinct payloads.
    bool seen = log_cond.wait_for(lock, std::chrono::seconds(5), [&] {
      return !tag_lines.empty() && tag_lines.back().first == payload;
    });
    if (seen) latency_ms.push_back((tag_lines.back().second - accepted) * 1000);
    // Released before the sleep, or observe() would block whichever thread is logging.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(spacing(rng)));
  }
  reader_stop_all(false);
  agent_log_set_observer({});
  std::filesystem::remove_all(dir);

  FILE* out = fdopen(figures_fd, "w");
  if (!out) return 1;
  // For example, 0.3 s of CPU over 60 s is 0.3 s per minute, or 0.5% of one core.
  double per_minute = cpu / wall * 60.0;
  fprintf(out, "idle, 8 readers: %.3f s CPU per minute = %.3f%% of one core (target below 1%%), over %.0f s\n",
          per_minute, cpu / wall * 100.0, wall);
  if (!latency_ms.empty()) {
    double median = percentile(latency_ms, 0.5), p99 = percentile(latency_ms, 0.99);
    double ex = exchange_ms.empty() ? 0.0 : percentile(exchange_ms, 0.5);
    fprintf(out, "tap latency over %zu taps: median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms\n",
            latency_ms.size(), median, p99, percentile(latency_ms, 0.0), percentile(latency_ms, 1.0));
    fprintf(out, "exchanges of one tap (r, TYPE, uid; %zu of 50 answered right): median %.2f ms = %.1f%% of the "
            "median latency; the rest is waiting for the next poll (every 500 ms)\n",
            exchange_ms.size(), ex, ex / median * 100.0);
  }
  fclose(out);
  return 0;
}
