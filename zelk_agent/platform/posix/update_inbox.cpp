#include "platform/update_inbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fs.h"

namespace {
// Entries a hostile folder may hold before we give up listing it.
constexpr int max_entries = 64;

struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// Bounds for emptying a hostile folder; what lies beyond them stays and is reported.
constexpr int max_depth = 16;
constexpr size_t max_names = 4096;

// Empties the folder open as dir_fd. Every step goes from an open folder to a name in it, never through
// a path, so a folder swapped for a link midway never leads elsewhere; links are removed, not followed,
// and other file systems are left alone.
bool clear_at(int dir_fd, dev_t dev, int depth) {
  int list_fd = ::dup(dir_fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    return false;
  }
  std::vector<std::string> names;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (names.size() >= max_names) {
      ok = false;
      break;
    }
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
      continue;
    }
    if (st.st_dev != dev || depth >= max_depth) {
      ok = false;
      continue;
    }
    fd_guard sub{::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (sub.fd < 0 || !clear_at(sub.fd, dev, depth + 1) || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
      ok = false;
  }
  return ok;
}
}  // namespace

bool process_is_root() { return ::geteuid() == 0; }

bool inbox_take_single_file(const std::string& folder, uint64_t max_size, std::string& name, std::string& content,
                            std::string& reason) {
  fd_guard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    reason = errno == ENOENT ? "empty" : std::string("folder not usable: ") + std::strerror(errno);
    return false;
  }
  int list_fd = ::dup(dir.fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    reason = "folder not readable";
    return false;
  }
  int count = 0;
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (++count > max_entries) break;
    found = e->d_name;
  }
  ::closedir(d);
  if (count == 0) {
    reason = "empty";
    return false;
  }
  if (count != 1) {
    reason = "more than one entry in the folder";
    return false;
  }
  fd_guard file{::openat(dir.fd, found.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  struct stat st{};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "\"" + found + "\" is not a regular file";
    return false;
  }
  if (st.st_nlink != 1) {
    reason = "\"" + found + "\" has other links";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    reason = "\"" + found + "\" is larger than the limit";
    return false;
  }
  content.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // The file may grow while we read it: the bound holds for what we take, not for what fstat said.
    if (content.size() + size_t(n) > max_size) {
      reason = "\"" + found + "\" is larger than the limit";
      return false;
    }
    content.append(buf, size_t(n));
  }
  name = found;
  return true;
}

bool inbox_clear(const std::string& folder) {
  fd_guard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ENOENT) return true;
    // Something else in the folder's place (a link, a file): only that name goes.
    if (errno == ELOOP || errno == ENOTDIR) return ::unlink(folder.c_str()) == 0 || errno == ENOENT;
    return false;
  }
  struct stat st{};
  return ::fstat(dir.fd, &st) == 0 && clear_at(dir.fd, st.st_dev, 0);
}

bool file_is_trustworthy(const std::string& path, std::string& reason) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    reason = "not owned by root";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    reason = "writable by others";
    return false;
  }
  return true;
}

std::string make_private_temp_folder() {
  std::string base = env_get("TMPDIR");
  std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/zelk-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

bool env_set(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }

bool file_move(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }
