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

class reader_test_env {
public:
  reader_test_env() {
    char tmpl[] = "/tmp/zelk_reader_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("ProgramData", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/ZELKAgent");
    agent_log_set_observer([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
      cond_.notify_all();
    });
  }
  ~reader_test_env() {
    agent_log_set_observer({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write_settings(const std::string& text) {
    std::ofstream(settings_file_path(), std::ios::trunc) << text;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  void clear_log() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& line) { return count(line) > 0; }
  // Waits until `needle` has appeared `times` times in total.
  bool wait_for(const std::string& needle, int timeout_ms, size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      size_t n = 0;
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) ++n;
      if (n >= times) return true;
      if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> lines_;
};
