#pragma once
#include <functional>
#include <string>

// Writes one line to standard output and, when [Log] FileName is set, appends it to that file,
// both prefixed by the [Log] Timestamp strftime format and ": ". Waits at most 10 ms for the log;
// a message that cannot get it is dropped.
void agent_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests watch the lines as they are written (prefix excluded). Pass an empty function to remove.
void agent_log_set_observer(std::function<void(const std::string& line)> observer);
