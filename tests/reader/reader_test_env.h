/*
 * Ties a temporary data folder and a log recording to one object's lifetime, so a test creates it
 * first, writes settings, runs the agent and then checks the recorded lines.
 */
#pragma once
// Test environment: a private ProgramData folder and a capture of the agent's log lines.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "support/log_capture.h"

class reader_test_env {
public:
  reader_test_env() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/zelk_reader_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("ProgramData", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/ZELKAgent");
  }
  ~reader_test_env() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which would end the program in a
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  void write_settings(const std::string& text) {
    std::ofstream(settings_file_path(), std::ios::trunc) << text;
  }
  std::vector<std::string> log() { return log_.lines(); }
  void clear_log() { log_.clear(); }
  size_t count(const std::string& needle) { return log_.count(needle); }
  bool has(const std::string& needle) { return log_.has(needle); }
  // Waits until `needle` has appeared `times` times in total.
  bool wait_for(const std::string& needle, int timeout_ms, size_t times = 1) {
    // Earlier lines count too: after one "Init ZELK OK", waiting for a restart needs times = 2,
    // unless clear_log() ran between.
    return log_.wait_for(needle, timeout_ms, times);
  }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
  testenv::log_capture log_;
};
