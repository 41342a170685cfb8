#include "host/log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "host/settings.h"
#include "host/metrics.h"
#include "host/secret_mask.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace {
std::timed_mutex log_lock;
std::mutex observer_mutex;
std::function<void(const std::string&)> observer;
// The last lines for the log view, and who is told of new ones.
std::mutex recent_mutex;
std::deque<std::string> recent;
std::mutex listener_mutex;
std::function<void(const std::string&)> listener;

std::string time_prefix(const std::string& format) {
  if (format.empty()) return {};
  std::string text = local_time_text(int64_t(std::time(nullptr)), format);
  return text.size() < 64 ? text : std::string();  // a result that does not fit in 64 gives no prefix
}

// FileName.1 is the newest old file; the one past Keep (and any a larger Keep left behind) goes.
void rotate_log_files(const std::string& name, uint32_t keep) {
  auto numbered = [&](uint32_t i) { return name + "." + std::to_string(i); };
  for (uint32_t i = keep + 1; i <= log_keep_max + 1 && std::remove(numbered(i).c_str()) == 0; ++i) {
  }
  if (keep == 0) {
    std::remove(name.c_str());
    return;
  }
  std::remove(numbered(keep).c_str());
  for (uint32_t i = keep - 1; i >= 1; --i) std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  std::rename(name.c_str(), numbered(1).c_str());
}

// Opens the log file for one more line, first starting a new file when the line would take it past
// max_size (0: no limit). A line longer than max_size still goes whole into a file of its own.
std::FILE* open_log_file(const std::string& name, size_t line_size, uint32_t max_size, uint32_t keep) {
  // Created by the agent, readable by the service only: lines may hold tap payloads.
  if (!file_create_private(name)) return nullptr;
  std::FILE* f = std::fopen(name.c_str(), "a+");
  if (!f || max_size == 0) return f;
  long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  if (size <= 0 || uint64_t(size) + line_size <= max_size) return f;
  std::fclose(f);
  rotate_log_files(name, std::min(keep, log_keep_max));
  if (!file_create_private(name)) return nullptr;
  return std::fopen(name.c_str(), "a+");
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

std::string log_excerpt(std::string_view text, size_t max_chars) {
  if (text.size() <= max_chars) return std::string(text);
  return std::string(text.substr(0, max_chars)) + "...(" + std::to_string(text.size() - max_chars) +
         " more characters)";
}

std::string log_clean(std::string_view message) {
  // A caller's one trailing line break ends the line it would have ended anyway.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string masked = mask_secrets(message);
  std::string out;
  out.reserve(masked.size());
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : masked) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return log_excerpt(out, log_message_max_chars);
}

void agent_log(const char* format, ...) {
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

  // Cleaned and masked before the log is taken: masking may read the settings file.
  message = log_clean(message);

  // Time-critical callers never wait long for the log; under contention the message is dropped.
  std::unique_lock<std::timed_mutex> lock(log_lock, std::chrono::milliseconds(10));
  if (!lock.owns_lock()) return;

  if (!file_name.empty()) {
    size_t line_size = (prefix.empty() ? 0 : prefix.size() + 2) + message.size() + 1;
    uint32_t max_size = settings_read_uint("Log", "MaxSize", log_max_size_default);
    uint32_t keep = settings_read_uint("Log", "Keep", log_keep_default);
    if (std::FILE* f = open_log_file(file_name, line_size, max_size, keep)) {
      write_line(f, prefix, message);
      std::fclose(f);
    }
  }
  write_line(stdout, prefix, message);
  std::fflush(stdout);
  metrics_log_line();

  std::string line = prefix.empty() ? message : prefix + ": " + message;
  {
    std::lock_guard<std::mutex> guard(recent_mutex);
    recent.push_back(line);
    if (recent.size() > log_recent_max) recent.pop_front();
  }
  {
    std::lock_guard<std::mutex> guard(observer_mutex);
    if (observer) observer(message);
  }
  // Live listeners run after the log is free again, so one that logs itself cannot deadlock.
  lock.unlock();
  std::function<void(const std::string&)> told;
  {
    std::lock_guard<std::mutex> guard(listener_mutex);
    told = listener;
  }
  if (told) told(line);
}

std::vector<std::string> agent_log_recent(size_t max_lines) {
  std::lock_guard<std::mutex> guard(recent_mutex);
  size_t n = std::min(max_lines, recent.size());
  return std::vector<std::string>(recent.end() - static_cast<std::ptrdiff_t>(n), recent.end());
}

void agent_log_set_listener(std::function<void(const std::string& line)> fn) {
  std::lock_guard<std::mutex> guard(listener_mutex);
  listener = std::move(fn);
}

void agent_log_set_observer(std::function<void(const std::string& line)> fn) {
  std::lock_guard<std::mutex> guard(observer_mutex);
  observer = std::move(fn);
}
