// Cost of the cloud client's per-tap and per-poll text work: tap JSON and custom URL (both read the
// settings file), tap reply parsing, heartbeat JSON, and value lookups in a cloud settings text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/cloud.h"
#include "host/settings.h"

namespace {

// Points ProgramData at a private folder holding a fresh ZELKAgent.ini, and deletes that folder at
// the end. The process id in the name keeps runs at the same time out of each other's files.
struct data_folder {
  data_folder() {
    root = (std::filesystem::temp_directory_path() / ("zelk-bench-cloud-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(root + "/ZELKAgent");
    ::setenv("ProgramData", root.c_str(), 1);
    std::ofstream(root + "/ZELKAgent/ZELKAgent.ini")
        << "[ZELK]\nTapUrl=https://127.0.0.1/t?id=%(data)&t=%t&r=%r\nTimestampFormat=%Y-%m-%d %H:%M:%S\n";
  }
  ~data_folder() {
    // With an error code, remove_all reports a failure without throwing filesystem errors, which
    // from a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};
// Built before main and destroyed after it returns, so the environment and the file are in place
// before the first benchmark runs.
data_folder folder;

void BM_TapJson(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(build_tap_json("ZELK", "SIM00001", std::string("04E1F2"), std::string("token"), "T2",
                                            "payload data 0123456789", "04AABBCC", 1765800000));
}
BENCHMARK(BM_TapJson);

void BM_TapUrl(benchmark::State& state) {
  auto table = make_tap_placeholders("a b/c&d", "T2", "04AA", "SIM00001", "04E1F2", "2026-12-15 12:00:00");
  for (auto _ : state) benchmark::DoNotOptimize(build_tap_url("ZELK", table));
}
BENCHMARK(BM_TapUrl);

void BM_TapReply(benchmark::State& state) {
  const std::string reply =
      R"({"code":0,"action":{"led":"?led 00FF00,100,0,1","beep":"?beep 50","outputs":[{"output":">o1"},{"output":">o2"}]}})";
  for (auto _ : state) {
    // Fresh outputs on each pass keep one reply's actions from piling up on the last; building
    // them is part of the measured time.
    feedback_actions actions;
    exchange_flags flags = 0;
    benchmark::DoNotOptimize(parse_tap_reply(reply, actions, flags));
  }
}
BENCHMARK(BM_TapReply);

void BM_HeartbeatJson(benchmark::State& state) {
  reader_info info;
  info.hardware_serial = "04E1F2A3B4C5D6";
  info.firmware_text = "V2.1.0.5";
  info.hardware_text = "1.02";
  for (auto _ : state)
    benchmark::DoNotOptimize(build_heartbeat_json(std::string("0123456789abcdef"), "SIM00001", "", info));
}
BENCHMARK(BM_HeartbeatJson);

void BM_SettingsTextLookup(benchmark::State& state) {
  std::string text;
  // 20 sections of a header and 10 keys make 220 lines ahead of [Tap], so a front-to-back search
  // passes them all before the match.
  for (int s = 0; s < 20; ++s) {
    text += "[section" + std::to_string(s) + "]\r\n";
    for (int k = 0; k < 10; ++k) text += "Key" + std::to_string(k) + " = value " + std::to_string(k) + "\r\n";
  }
  text += "[Tap]\r\nRetries=3\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(text_ini_get(text, "tap", "retries"));
}
BENCHMARK(BM_SettingsTextLookup);

}  // namespace

BENCHMARK_MAIN();
