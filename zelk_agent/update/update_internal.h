#pragma once
#include <mutex>

// Checks, downloads and installs never overlap: one package written, one installer started at a time.
std::recursive_timed_mutex& update_lock();
