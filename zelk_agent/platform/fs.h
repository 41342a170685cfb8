#pragma once
// Files, folders and paths.
#include <cstdint>
#include <cstdio>
#include <string>

bool file_read_all(const std::string& path, std::string& out);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`, so a
// reader (or a crash) never sees a half-written file. Does not create the folder. The file gets `mode`
// (readable by the service only unless told otherwise); a stricter mode the file has already stays.
bool file_write_atomic(const std::string& path, const std::string& data, unsigned mode = 0600);
bool file_exists(const std::string& path);
// Creates a missing file with `mode` whatever the umask, and takes from an existing one every permission
// beyond it (a stricter mode stays), so a file appended to later is never readable by others.
bool file_create_private(const std::string& path, unsigned mode = 0600);
// Identity of a file's current contents: any write through file_write_atomic changes it.
struct file_stamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const file_stamp&) const = default;
};
bool file_stamp_get(const std::string& path, file_stamp& out);
// The same for a file held open (its identity even when it was renamed or removed since).
bool file_stamp_of_open(std::FILE* f, file_stamp& out);
// Opens a file for appending, creating it with `mode` when missing; on Windows another process may
// still rename or remove it while it is open. Null when it cannot be opened.
std::FILE* file_open_append(const std::string& path, unsigned mode = 0600);
// The current time on the clock file timestamps are taken from, in the same unit and epoch as mtime_ns.
int64_t file_time_now_ns();
bool is_directory(const std::string& path);
// Creates one folder, open to the service only unless told otherwise; false when it could not be created
// (an existing folder also gives false).
bool make_directory(const std::string& path, unsigned mode = 0700);
// Takes from an existing folder every permission beyond `mode` (a stricter mode stays); false on failure.
bool restrict_directory(const std::string& path, unsigned mode = 0700);
std::string executable_path();
std::string executable_dir();
// Environment variable, or empty when unset.
std::string env_get(const char* name);
bool env_has(const char* name);

// Exclusive lock on a file or folder, held across processes for the lifetime of the object.
// Waits at most wait_ms; locked() tells whether the lock was obtained.
class file_lock {
public:
  explicit file_lock(const std::string& lock_path, uint32_t wait_ms = 2000);
  ~file_lock();
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  bool locked() const { return fd_ != -1; }

private:
  intptr_t fd_ = -1;  // a descriptor, or a mutex handle on Windows
};

// file_write_atomic writes through "<target>.tmp<process id>_<n>" beside the target. A crash leaves that
// file behind; this removes the ones in `folder` (not below it) whose writer is gone: the process id is
// no running process, or one running another program, or this very process while it has no such write
// under way. A process of this program that still runs keeps its files unless they are older than
// max_age_s (no write takes that long). Returns how many files were removed.
size_t remove_stale_temp_files(const std::string& folder, int64_t max_age_s = 3600);
