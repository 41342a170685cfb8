#pragma once
// Collects the agent's log lines while alive (prefix excluded), for assertions on what was logged.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"

namespace testenv {

class log_capture {
public:
  log_capture() {
    agent_log_set_observer([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
    });
  }
  ~log_capture() { agent_log_set_observer({}); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Lines that contain text.
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool contains_anywhere(const std::string& text) { return count(text) > 0; }
  // A line that is exactly `line`.
  bool has(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool wait_for(const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(text) > 0;
  }
  std::string all() {
    std::string text;
    for (const auto& l : lines()) text += l + "\n";
    return text;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testenv
