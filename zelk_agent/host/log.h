#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

// Writes one line to standard output and, when [Log] FileName is set, appends it to that file,
// both prefixed by the [Log] Timestamp strftime format and ": ". Waits at most 10 ms for the log;
// a message that cannot get it is dropped. Every call writes exactly one line: control characters are
// written as \n, \r or \xNN, the password (or the whole user part) of a URL as "***", and a message
// longer than log_message_max_chars is cut with a marker.
void agent_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

constexpr size_t log_message_max_chars = 4096;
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

// Tests watch the lines as they are written (prefix excluded). Pass an empty function to remove.
void agent_log_set_observer(std::function<void(const std::string& line)> observer);

// The most recent lines as written (time-stamp prefix included), oldest first; the last
// log_recent_max lines are kept in memory.
constexpr size_t log_recent_max = 5000;
std::vector<std::string> agent_log_recent(size_t max_lines);
// Told of every line once it is written (live views), without the log lock held; must not block.
// An empty function removes it.
void agent_log_set_listener(std::function<void(const std::string& line)> listener);
