#include "host/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/hook.h"
#include "host/ini.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "host/secret_mask.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace {
std::string time_prefix(const std::string& format, int64_t when) {
  if (format.empty()) return {};
  std::string text = local_time_text(when, format);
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

// A formatted message waiting for the writer, with the calendar second it was logged in.
struct pending_line {
  int64_t when = 0;
  std::string message;
};

// The log file, held open between lines. It is reopened when FileName changes, when the file on disk is no
// longer the one held (rotated or moved away by someone else) and after a failed open.
class log_file {
public:
  ~log_file() { close(); }

  // Called once per batch: one look at the file system decides whether the held file is still the one.
  void check(const std::string& name) {
    if (name != name_) {
      close();
      name_ = name;
    }
    if (!f_ || name_.empty()) return;
    file_stamp on_disk;
    if (!file_stamp_get(name_, on_disk) || on_disk.device != held_.device || on_disk.inode != held_.inode) {
      close();
      return;
    }
    size_ = on_disk.size;
  }

  // A line that would take the file past max_size (0: no limit) first starts a new file; a line longer than
  // max_size still goes whole into a file of its own.
  void write(const std::string& line, uint32_t max_size, uint32_t keep) {
    if (name_.empty()) return;
    if (!f_ && !open()) return;
    if (max_size != 0 && size_ > 0 && size_ + line.size() + 1 > max_size) {
      close();
      rotate_log_files(name_, std::min(keep, log_keep_max));
      if (!open()) return;
    }
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    size_ += line.size() + 1;
  }

  void flush() {
    if (f_) std::fflush(f_);
  }

  void close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

private:
  bool open() {
    // Created by the agent, readable by the service only (lines may hold tap payloads); a wider file is tightened.
    if (!file_create_private(name_)) return false;
    f_ = file_open_append(name_, 0600);
    if (!f_) return false;
    // Written out once per batch, so a larger buffer saves system calls under load.
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    if (!file_stamp_of_open(f_, held_)) held_ = {};
    size_ = held_.size;
    return true;
  }

  std::FILE* f_ = nullptr;
  std::string name_;
  file_stamp held_;
  uint64_t size_ = 0;
};

// All state lives for the whole process (never destroyed), so a line logged during exit still finds it.
struct log_state {
  // Writing: by the writer thread, or by the caller itself while no writer runs.
  std::mutex output_mutex;
  log_file file;
  int64_t prefix_when = -1;
  std::string prefix_format, prefix;

  // The queue between callers and the writer.
  std::mutex queue_mutex;
  std::condition_variable queue_wake;
  std::vector<pending_line> queue;
  size_t queue_bytes = 0;
  size_t max_lines = log_queue_max_lines;
  size_t max_bytes = log_queue_max_bytes;
  uint64_t dropped = 0;
  bool writer_running = false;
  bool stopping = false;

  std::mutex control_mutex;
  std::thread writer;

  std::atomic<bool> has_observer{false};
  std::mutex observer_mutex;
  std::function<void(const std::string&)> observer;
  // The last lines for the log view, and who is told of new ones.
  std::mutex recent_mutex;
  std::deque<std::string> recent;
  hook<std::function<void(const std::string&)>> listener;
};

log_state& state() {
  static log_state* s = new log_state;
  return *s;
}

void tell_listener(log_state& s, const std::vector<std::string>& lines) {
  std::function<void(const std::string&)> told = s.listener.get();
  if (told)
    for (const auto& line : lines) told(line);
}

// Writes lines in order to the file and standard output. The settings are read once for the batch, so a
// change of FileName or Timestamp takes effect with the next batch (with the next line when lines come
// one at a time).
void write_lines(log_state& s, std::vector<pending_line>& batch) {
  std::vector<std::string> written;
  written.reserve(batch.size());
  {
    std::lock_guard<std::mutex> guard(s.output_mutex);
    std::string file_name, format;
    uint32_t max_size = 0, keep = 0;
    {
      ini_read_scope scope;
      file_name = settings_read_string("Log", "FileName", "", 260);
      format = settings_read_string("Log", "Timestamp", "%Y-%m-%d %H:%M:%S", 64);
      max_size = settings_read_uint("Log", "MaxSize", log_max_size_default);
      keep = settings_read_uint("Log", "Keep", log_keep_default);
    }
    s.file.check(file_name);
    for (auto& p : batch) {
      if (p.when != s.prefix_when || format != s.prefix_format) {
        s.prefix = time_prefix(format, p.when);
        s.prefix_when = p.when;
        s.prefix_format = format;
      }
      std::string line = s.prefix.empty() ? std::move(p.message) : s.prefix + ": " + p.message;
      s.file.write(line, max_size, keep);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      metrics_log_line();
      written.push_back(std::move(line));
    }
    s.file.flush();
    std::fflush(stdout);
  }
  {
    std::lock_guard<std::mutex> guard(s.recent_mutex);
    for (const auto& line : written) {
      s.recent.push_back(line);
      if (s.recent.size() > log_recent_max) s.recent.pop_front();
    }
  }
  // Live listeners run with no lock of the log held, so one that logs itself cannot deadlock.
  tell_listener(s, written);
}

void writer_loop() {
  log_state& s = state();
  std::vector<pending_line> batch;
  for (;;) {
    uint64_t lost = 0;
    {
      std::unique_lock<std::mutex> lock(s.queue_mutex);
      s.queue_wake.wait(lock, [&] { return !s.queue.empty() || s.dropped != 0 || s.stopping; });
      if (s.queue.empty() && s.dropped == 0) {
        // Stopping with nothing left: from now on callers write themselves.
        s.writer_running = false;
        return;
      }
      batch.swap(s.queue);
      s.queue_bytes = 0;
      lost = std::exchange(s.dropped, 0);
    }
    // The lines that did not fit were logged after this batch and before anything queued later.
    if (lost != 0) batch.push_back({int64_t(std::time(nullptr)), std::to_string(lost) + " log lines dropped"});
    write_lines(s, batch);
    batch.clear();
  }
}
}  // namespace

bool agent_log_start(size_t max_lines, size_t max_bytes) {
  log_state& s = state();
  std::lock_guard<std::mutex> control(s.control_mutex);
  if (s.writer.joinable()) return false;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    s.max_lines = std::max<size_t>(max_lines, 1);
    s.max_bytes = std::max<size_t>(max_bytes, 1);
    s.stopping = false;
    s.writer_running = true;
  }
  s.writer = std::thread(writer_loop);
  return true;
}

void agent_log_stop() {
  log_state& s = state();
  std::lock_guard<std::mutex> control(s.control_mutex);
  if (!s.writer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    s.stopping = true;
  }
  s.queue_wake.notify_one();
  s.writer.join();
}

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
  int64_t when = int64_t(std::time(nullptr));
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

  // Everything a line becomes is decided here, in the caller, before it is queued.
  message = log_clean(message);

  log_state& s = state();
  std::string observed = s.has_observer.load(std::memory_order_relaxed) ? message : std::string();
  bool queued = false;
  {
    // Callers only ever wait for this short push, never for the file or standard output.
    std::unique_lock<std::mutex> lock(s.queue_mutex);
    if (s.writer_running) {
      if (s.queue.size() >= s.max_lines || s.queue_bytes + message.size() > s.max_bytes) {
        ++s.dropped;  // told in one line once the writer catches up
        return;
      }
      s.queue_bytes += message.size();
      s.queue.push_back({when, std::move(message)});
      bool wake = s.queue.size() == 1;
      lock.unlock();
      if (wake) s.queue_wake.notify_one();
      queued = true;
    }
  }
  if (!queued) {
    // No writer (before start or after stop): the caller writes the line itself.
    std::vector<pending_line> one;
    one.push_back({when, message});
    write_lines(s, one);
    observed = std::move(message);
  }
  if (s.has_observer.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> guard(s.observer_mutex);
    if (s.observer) s.observer(observed);
  }
}

std::vector<std::string> agent_log_recent(size_t max_lines) {
  log_state& s = state();
  std::lock_guard<std::mutex> guard(s.recent_mutex);
  size_t n = std::min(max_lines, s.recent.size());
  return std::vector<std::string>(s.recent.end() - static_cast<std::ptrdiff_t>(n), s.recent.end());
}

void agent_log_set_listener(std::function<void(const std::string& line)> fn) {
  log_state& s = state();
  s.listener.set(std::move(fn));
}

void agent_log_set_observer(std::function<void(const std::string& line)> fn) {
  log_state& s = state();
  std::lock_guard<std::mutex> guard(s.observer_mutex);
  s.has_observer = bool(fn);
  s.observer = std::move(fn);
}
