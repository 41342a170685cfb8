/*
 * Implements the file, folder and lock functions on POSIX calls, reporting failure through return
 * values. Replacing a file goes through a registered temporary file, a flush and a rename, so the
 * order of those steps matters. Where existing permissions count, they are combined with the
 * requested mode by a bitwise AND, which can only narrow them.
 */
#include "platform/fs.h"

#include "platform/common/temp_files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

bool file_read_all(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // Opening a folder read-only succeeds, so folders have to be turned away here. Up to this point
  // out is untouched; a read that fails later leaves the part already read in it.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, size_t(n));
  }
  ::close(fd);
  return true;
}

// "/etc/a" gives "/etc", "/a" gives "/" and a bare "a" gives ".", so the result can always be
// opened as a folder.
static std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool file_write_atomic(const std::string& path, const std::string& data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // The counter keeps threads writing the same target apart: process 812 writes "/x/a.tmp812_0",
  // then "/x/a.tmp812_1". remove_stale_temp_files parses this form, so the two must change
  // together.
  std::string temp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  struct stat old{};
  mode_t wanted = mode_t(mode & 07777);
  // Asking for 0644 over a file that has 0600 gives 0600. Without an existing file the requested
  // mode stands.
  if (::stat(path.c_str(), &old) == 0) wanted &= old.st_mode & 07777;
  ::unlink(temp.c_str());  // a leftover of a crashed writer of the same process id
  // Registered before the file exists, so a sweep in this process cannot take it for a leftover.
  // The guard below ends the registration on every return path, after the rename or unlink.
  temp_file_begin(temp);
  struct end_guard {
    const std::string& temp;
    ~end_guard() { temp_file_end(temp); }
  } in_flight{temp};
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Not left to the umask: a settings file holding credential hashes is the service's own.
  if (::fchmod(fd, wanted) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  // A write may accept only part of the data, so the loop goes on from the count already written.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename; otherwise a power cut could leave the target's
  // name on incomplete contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new contents are already in place, so failing to open the folder does not turn the result
  // into a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool file_create_private(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, mode_t(mode & 07777));
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  // With mode 0600, a file at 0644 is cut to 0600 and one at 0400 stays as it is. Only regular
  // files are changed, so a device node keeps its permissions.
  mode_t kept = st.st_mode & mode_t(mode & 07777);
  if (ok && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kept) ok = ::fchmod(fd, kept) == 0;
  ::close(fd);
  return ok;
}

namespace {
file_stamp stamp_of(const struct stat& st) {
  file_stamp out;
  out.device = uint64_t(st.st_dev);
  out.inode = uint64_t(st.st_ino);
  out.size = uint64_t(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005.
  out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}
}  // namespace

bool file_stamp_get(const std::string& path, file_stamp& out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = stamp_of(st);
  return true;
}

bool file_stamp_of_open(std::FILE* f, file_stamp& out) {
  struct stat st{};
  if (!f || ::fstat(::fileno(f), &st) != 0) return false;
  out = stamp_of(st);
  return true;
}

std::FILE* file_open_append(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on failure must
  // it be closed here.
  if (!f) ::close(fd);
  return f;
}

int64_t file_time_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode_t(mode & 07777)) != 0) return false;
  ::chmod(path.c_str(), mode_t(mode & 07777));  // the umask may have taken more; never less than asked
  return true;
}

bool restrict_directory(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  mode_t kept = st.st_mode & mode_t(mode & 07777);
  // Skips the chmod when nothing would change, so a folder that is already strict enough passes
  // even if another user owns it.
  if ((st.st_mode & 07777) == kept) return true;
  return ::chmod(path.c_str(), kept) == 0;
}

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buf, size_t(n));
}

std::string executable_dir() { return folder_of(executable_path()); }

std::string env_get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool env_has(const char* name) { return std::getenv(name) != nullptr; }

// The path must already exist, since nothing is created here. The lock is tried before the
// deadline is checked, so a wait_ms of 0 still makes one attempt. flock ties the lock to this open
// of the path, so two objects in one process exclude each other as well.
file_lock::file_lock(const std::string& lock_path, uint32_t wait_ms) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
}

file_lock::~file_lock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}
