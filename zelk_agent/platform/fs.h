#pragma once
// Files, folders and paths.
#include <string>

bool file_read_all(const std::string& path, std::string& out);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`, so a
// reader (or a crash) never sees a half-written file. Does not create the folder.
bool file_write_atomic(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates one folder; false when it could not be created (an existing folder also gives false).
bool make_directory(const std::string& path);
std::string executable_path();
std::string executable_dir();
// Environment variable, or empty when unset.
std::string env_get(const char* name);
bool env_has(const char* name);

// Exclusive lock held across processes for the lifetime of the object (a sidecar lock file).
class file_lock {
public:
  explicit file_lock(const std::string& lock_path);
  ~file_lock();
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  bool locked() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};
