#pragma once
// Collects the agent's log lines while alive (prefix excluded), for assertions on what was logged.
// has(text) and count(text) look for text inside lines; has_line(line) wants a whole line.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/log.h"

namespace testenv {

class log_capture {
public:
  log_capture() {
    agent_log_set_observer([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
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
    std::lock_guard<std::mutex> guard(mutex_);
    return count_locked(text);
  }
  bool has(const std::string& text) { return count(text) > 0; }
  bool contains_anywhere(const std::string& text) { return has(text); }
  // A line that is exactly `line`.
  bool has_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  // Waits until lines containing text have been logged `times` times in all.
  bool wait_for(const std::string& text, int timeout_ms, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(text) >= times; });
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
  size_t count_locked(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace testenv
