#include "platform/update_inbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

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

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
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
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(folder.c_str()) == 0;
  bool ok = true;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = folder + "/" + e->d_name;
    // FTW_PHYS: links are removed, never followed; FTW_MOUNT: stays on this file system.
    if (::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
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
