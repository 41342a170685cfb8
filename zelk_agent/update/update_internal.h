#pragma once
#include <mutex>
#include <string>
#include <vector>

// Checks, downloads and installs never overlap: one package written, one installer started at a time.
std::recursive_timed_mutex& update_lock();

// [Update] InstallCommand as an argument list: blanks separate, double quotes group blanks.
std::vector<std::string> update_split_arguments(const std::string& text);
std::string update_replace_all(std::string text, const std::string& from, const std::string& to);
// The argument list as one line for the log, arguments with blanks quoted.
std::string update_join_for_log(const std::vector<std::string>& args);
