// The log under load: lines per second that reach the file, and what one agent_log call costs its caller
// while the writer thread runs. Standard output goes to /dev/null so the terminal does not set the pace.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/log.h"

namespace {
using steady = std::chrono::steady_clock;

// Returns every line, drop notices included, so the caller subtracts dropped_notices to get the
// real log lines. A file that cannot be opened counts as 0 lines.
size_t count_lines(const std::string& path, size_t& dropped_notices) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  dropped_notices = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.find(" log lines dropped") != std::string::npos) ++dropped_notices;
  }
  return n;
}

std::string run(const std::string& root, int threads, int per_thread) {
  std::string log = root + "/bench.log";
  std::filesystem::remove(log);
  {
    // The inner block closes the stream, so the settings are written out before agent_log_start.
    std::ofstream ini(root + "/ZELKAgent/ZELKAgent.ini");
    ini << "[Log]\nFileName=" << log << "\nMaxSize=0\n";
  }
  agent_log_start();
  std::atomic<int64_t> caller_ns{0};
  auto begin = steady::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto mine = steady::now();
      for (int i = 0; i < per_thread; ++i)
        agent_log("Reader %d: tap 04A1B2C3D4E5F6 line %d sent to the cloud in %d ms", t, i, i % 97);
      // Each thread adds its own elapsed time, so the sum divided by all lines is the mean cost of
      // one call: 4 threads at 20000 lines share it over 80000.
      caller_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - mine).count();
    });
  for (auto& th : pool) th.join();
  agent_log_stop();
  // Taken after agent_log_stop, so the written rate includes the time the log needs to shut down,
  // not just the callers' loops.
  double seconds = std::chrono::duration<double>(steady::now() - begin).count();
  size_t notices = 0;
  size_t written = count_lines(log, notices);
  double total = double(threads) * per_thread;
  char text[256];
  std::snprintf(text, sizeof text,
                "log, %2d threads x %d lines: %9.0f lines/s written, caller %6.0f ns/line, %zu of %.0f lines in the "
                "file, %zu drop notices\n",
                threads, per_thread, double(written) / seconds, double(caller_ns.load()) / total, written - notices,
                total, notices);
  return text;
}
}  // namespace

int main() {
  std::string root = (std::filesystem::temp_directory_path() / ("zelk-bench-log-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root + "/ZELKAgent");
  setenv("ProgramData", root.c_str(), 1);
  // Anything already buffered must leave before descriptor 1 is switched, or it would end up in
  // /dev/null.
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  std::string figures;
  for (int threads : {1, 4, 16}) figures += run(root, threads, 20000);
  // Flushes what the runs left in the stdio buffer while descriptor 1 is still /dev/null; after
  // the restore it would be printed with the figures.
  std::fflush(stdout);
  dup2(saved, 1);
  std::fputs(figures.c_str(), stdout);
  std::filesystem::remove_all(root);
  return 0;
}
