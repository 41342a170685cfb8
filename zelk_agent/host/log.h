#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

// Writes one line to standard output and, when [Log] FileName is set, appends it to that file,
// both prefixed by the [Log] Timestamp strftime format and ": ". Every call writes exactly one line:
// control characters are written as \n, \r or \xNN, the password (or the whole user part) of a URL as
// "***", and a message longer than log_message_max_chars is cut with a marker.
// While the writer thread runs (agent_log_start), the caller only queues the line and never waits for the
// file or standard output; when the queue is full the line is counted and one "N log lines dropped" line
// follows once the writer catches up. Without the writer the caller writes the line itself.
void agent_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the one writer thread (false when it runs already). The queue holds at most max_lines lines and
// max_bytes of text.
constexpr size_t log_queue_max_lines = 16384;
constexpr size_t log_queue_max_bytes = 8 * 1024 * 1024;
bool agent_log_start(size_t max_lines = log_queue_max_lines, size_t max_bytes = log_queue_max_bytes);
// Writes out every queued line, then ends the writer; later lines are written by their callers again.
void agent_log_stop();

constexpr size_t log_message_max_chars = 4096;
// The log file is kept open between lines (created readable by the service only) and reopened when
// FileName changes or the file was moved away.
// [Log] MaxSize (bytes; 0: no limit) and Keep: a line that would take the file past MaxSize first renames
// it to FileName.1 (older ones shift up, the one past Keep is removed), so lines are never split.
constexpr uint32_t log_max_size_default = 10 * 1024 * 1024;
constexpr uint32_t log_keep_default = 3;
constexpr uint32_t log_keep_max = 100;
// Text that came from outside (bodies, paths, header values) goes into a log line through this: cut to
// max_chars with a marker that tells how much was left out.
constexpr size_t log_excerpt_max_chars = 300;
std::string log_excerpt(std::string_view text, size_t max_chars = log_excerpt_max_chars);
// What agent_log makes of a formatted message (escapes, masked URL credentials, length).
std::string log_clean(std::string_view message);

// Tests watch the lines as they are logged, in the caller's thread (prefix excluded). Pass an empty
// function to remove.
void agent_log_set_observer(std::function<void(const std::string& line)> observer);

// The most recent lines as written (time-stamp prefix included), oldest first; the last
// log_recent_max lines are kept in memory.
constexpr size_t log_recent_max = 5000;
std::vector<std::string> agent_log_recent(size_t max_lines);
// Told of every line once it is written (live views), with no lock of the log held; must not block.
// An empty function removes it.
void agent_log_set_listener(std::function<void(const std::string& line)> listener);
