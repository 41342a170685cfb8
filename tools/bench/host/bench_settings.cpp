// Cost of reading settings: every read goes to the file, an unchanged file is served from memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "host/log.h"
#include "host/settings.h"

namespace {
std::string setup_folder() {
  static std::string root;
  if (!root.empty()) return root;
  root = (std::filesystem::temp_directory_path() / "zelk-bench-settings").string();
  std::filesystem::create_directories(root + "/ZELKAgent");
  setenv("ProgramData", root.c_str(), 1);
  std::ofstream out(root + "/ZELKAgent/ZELKAgent.ini");
  // 200 lines: 20 sections of 9 keys each plus headers and blank lines; the key read is in the last one.
  for (int s = 0; s < 20; ++s) {
    out << "[Section" << s << "]\n";
    for (int k = 0; k < 8; ++k) out << "Key" << k << " = value " << s << "." << k << "\n";
    out << "\n";
  }
  return root;
}
}  // namespace

static void BM_settings_read_string_unchanged(benchmark::State& state) {
  setup_folder();
  for (auto _ : state) benchmark::DoNotOptimize(settings_read_string("Section19", "Key7", ""));
}
BENCHMARK(BM_settings_read_string_unchanged);

static void BM_settings_read_after_each_write(benchmark::State& state) {
  setup_folder();
  uint32_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    settings_write_uint("Section0", "Counter", ++n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(settings_read_string("Section19", "Key7", ""));
  }
}
BENCHMARK(BM_settings_read_after_each_write);

static void BM_settings_write_uint(benchmark::State& state) {
  setup_folder();
  uint32_t n = 0;
  for (auto _ : state) settings_write_uint("Section0", "Counter", ++n);
}
BENCHMARK(BM_settings_write_uint);

static void BM_agent_log_line(benchmark::State& state) {
  setup_folder();
  // Lines go to /dev/null while measuring, so the figure is the agent's own cost.
  std::fflush(stdout);
  int saved = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  for (auto _ : state) agent_log("tap on %s: %s", "Front", "0123456789");
  std::fflush(stdout);
  dup2(saved, 1);
  close(null_fd);
  close(saved);
}
BENCHMARK(BM_agent_log_line);

BENCHMARK_MAIN();
