#include "host/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "host/settings.h"

namespace {
std::timed_mutex log_lock;
std::mutex observer_mutex;
std::function<void(const std::string&)> observer;

std::string time_prefix(const std::string& format) {
  if (format.empty()) return {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, format.c_str(), &local);
  return std::string(text, n);  // a result that does not fit gives 0: no prefix
}

void write_line(std::FILE* out, const std::string& prefix, const std::string& message) {
  if (!prefix.empty()) {
    std::fputs(prefix.c_str(), out);
    std::fputs(": ", out);
  }
  std::fwrite(message.data(), 1, message.size(), out);
  std::fputc('\n', out);
}
}  // namespace

void agent_log(const char* format, ...) {
  // Time-critical callers never wait long for the log; under contention the message is dropped.
  std::unique_lock<std::timed_mutex> lock(log_lock, std::chrono::milliseconds(10));
  if (!lock.owns_lock()) return;

  std::string file_name = settings_read_string("Log", "FileName", "", 260);
  std::string prefix = time_prefix(settings_read_string("Log", "Timestamp", "%Y-%m-%d %H:%M:%S", 64));

  std::string message;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char fixed[128];
  int needed = std::vsnprintf(fixed, sizeof fixed, format, args);
  if (needed > 0 && size_t(needed) < sizeof fixed) {
    message.assign(fixed, size_t(needed));
  } else if (needed > 0) {
    try {
      std::vector<char> heap(size_t(needed) + 1);
      std::vsnprintf(heap.data(), heap.size(), format, copy);
      message.assign(heap.data(), size_t(needed));
    } catch (...) {
      message.assign(fixed, sizeof fixed - 1);
    }
  }
  va_end(copy);
  va_end(args);

  if (!file_name.empty()) {
    if (std::FILE* f = std::fopen(file_name.c_str(), "a+")) {
      write_line(f, prefix, message);
      std::fclose(f);
    }
  }
  write_line(stdout, prefix, message);
  std::fflush(stdout);

  std::lock_guard<std::mutex> guard(observer_mutex);
  if (observer) observer(message);
}

void agent_log_set_observer(std::function<void(const std::string& line)> fn) {
  std::lock_guard<std::mutex> guard(observer_mutex);
  observer = std::move(fn);
}
