/*
 * Reads, writes, stamps, creates and restricts files and folders through the ANSI Win32 calls, and
 * finds the program's own path and environment values. Unix modes are reduced to one question,
 * private or not: set_private writes the protected access list and is_private recognises it later,
 * so creating and restricting leave a strict path alone and file_write_atomic carries strictness
 * over to the new file. That function fills a temporary file beside the target and moves it into
 * place. file_lock stands apart, holding a named mutex from constructor to destructor.
 */
#include "platform/fs.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "mbedtls/sha256.h"
#include "platform/common/temp_files.h"

namespace {
// C:\zelk\agent.log gives C:\zelk; a name without a separator, or an empty one, gives "." for the
// current folder.
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}
}  // namespace

// out is cleared only after the open succeeds: a missing file leaves the caller's old text in
// place, while a read error midway returns false with the part read so far in out.
bool file_read_all(const std::string& path, std::string& out) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out.clear();
  char chunk[65536];
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(chunk, n);
  }
  CloseHandle(h);
  return ok;
}

namespace {
// Modes without group or other bits mean "the service's own": a protected access list for SYSTEM and the
// Administrators only. Wider modes keep what the folder passes on.
bool private_mode(unsigned mode) { return (mode & 077) == 0; }

bool set_private(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // P cuts off entries inherited from the parent folder; OICI hands the two full-access entries
  // down to files and folders created inside.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr) == ERROR_SUCCESS;
  // dacl points into sd, so the block may be freed only after the list has been applied.
  LocalFree(sd);
  return ok;
}

// Looks for the protected flag that set_private leaves behind. A path whose list cannot be read,
// such as a file not yet created, counts as not private.
bool is_private(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool result = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  LocalFree(sd);
  return result;
}
}  // namespace

bool file_write_atomic(const std::string& path, const std::string& data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep concurrent writers apart: process 4120 uses a.ini.tmp4120_0, then
  // a.ini.tmp4120_1.
  std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
  temp_file_begin(temp);
  struct end_guard {
    const std::string& temp;
    // Runs on every return, so each temp_file_begin is matched even when the file could not be
    // created.
    ~end_guard() { temp_file_end(temp); }
  } in_flight{temp};
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    // At most 1 MiB per call: 2.5 MiB go out as 1, 1 and 0.5 MiB. A call that writes nothing
    // counts as a failure, or the loop would never end.
    DWORD chunk = DWORD(std::min<size_t>(data.size() - done, 1u << 20)), n = 0;
    ok = WriteFile(h, data.data() + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the final name
  // on incomplete content.
  ok = ok && FlushFileBuffers(h);
  CloseHandle(h);
  // A stricter file it replaces stays strict.
  if (ok && (private_mode(mode) || is_private(path))) ok = set_private(temp);
  // A reader holding the old file open makes the replace fail for a moment: retry briefly.
  for (int tries = 0; ok; ++tries) {
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    // Up to 51 attempts with 50 sleeps of 2 ms between them, so roughly 100 ms or a little more;
    // an error other than access denied gives up at once.
    if (tries >= 50 || GetLastError() != ERROR_ACCESS_DENIED) break;
    Sleep(2);
  }
  DeleteFileA(temp.c_str());
  return false;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool file_stamp_get(const std::string& path, file_stamp& out) {
  // Only attributes are asked for, and the backup-semantics flag lets the same call open a folder.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  bool ok = GetFileInformationByHandle(h, &info);
  bool have_basic = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(h);
  if (!ok) return false;
  out.device = info.dwVolumeSerialNumber;
  // Two 32-bit halves make one number: high 1 and low 2 give 0x100000002. Together with the volume
  // serial number it shows when another file has taken over the same name.
  out.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mtime_ns = ((int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime) * 100;
  out.ctime_ns = have_basic ? basic.ChangeTime.QuadPart * 100 : 0;
  return true;
}

// Stamps the file behind an open stream, whatever its path names by now. ctime_ns stays 0 here,
// while file_stamp_get normally fills it, so the two stamps of one file can differ in that field.
// The handle still belongs to f and is not closed.
bool file_stamp_of_open(std::FILE* f, file_stamp& out) {
  if (!f) return false;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  out.device = info.dwVolumeSerialNumber;
  out.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mtime_ns = ((int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime) * 100;
  out.ctime_ns = 0;
  return true;
}

std::FILE* file_open_append(const std::string& path, unsigned) {
  // Shared for delete, so the file can be rotated or moved away while it is held open.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // From here the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
  // Each failure path therefore closes just the outermost owner; closing the handle as well would
  // close it twice.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "a");
  if (!f) _close(fd);
  return f;
}

int64_t file_time_now_ns() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return ((int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) * 100;
}

bool is_directory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates only the last folder of path; false when it already exists or its parent is missing.
bool make_directory(const std::string& path, unsigned mode) {
  if (!CreateDirectoryA(path.c_str(), nullptr)) return false;
  if (private_mode(mode)) set_private(path);
  return true;
}

// An existing file keeps its content, since OPEN_ALWAYS does not truncate. For a private mode the
// result is true only when the strict list is already there or could be set.
bool file_create_private(const std::string& path, unsigned mode) {
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return !private_mode(mode) || is_private(path) || set_private(path);
}

bool restrict_directory(const std::string& path, unsigned mode) {
  if (!is_directory(path)) return false;
  if (!private_mode(mode) || is_private(path)) return true;
  return set_private(path);
}

std::string executable_path() {
  char buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  // A path that does not fit comes back cut with n equal to the buffer size, so it is refused
  // rather than returned shortened.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(buf, n);
}

std::string executable_dir() { return folder_of(executable_path()); }

std::string env_get(const char* name) {
  // The size query counts the terminator and the second call does not: "abc" gives 4, then 3.
  // Unset and empty variables both come back as an empty string; env_has is there to tell them
  // apart.
  DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
  if (n == 0) return {};
  std::string value(n, '\0');
  n = GetEnvironmentVariableA(name, value.data(), n);
  value.resize(n);
  return value;
}

bool env_has(const char* name) {
  char c;
  return GetEnvironmentVariableA(name, &c, 1) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// Across processes through a named mutex derived from the full path (a folder cannot be locked
// with LockFileEx): the object lives while any holder or waiter has it open.
file_lock::file_lock(const std::string& lock_path, uint32_t wait_ms) {
  char full[MAX_PATH * 2];
  DWORD n = GetFullPathNameA(lock_path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return;
  std::string key(full, n);
  // Windows paths ignore case and take either slash, so C:/Zelk and c:\zelk must yield the same
  // key, or two processes would lock different mutexes.
  for (char& c : key) c = (c == '/') ? '\\' : char(std::tolower(static_cast<unsigned char>(c)));
  while (key.size() > 3 && key.back() == '\\') key.pop_back();
  unsigned char digest[32];
  mbedtls_sha256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest, 0);
  char name[96] = "Local\\zelk-lock-";
  // The prefix is 16 characters long; 16 digest bytes add 32 hex digits, making 48 plus the
  // terminator. Hashing gives every path a short name free of backslashes, which mutex names do
  // not allow after the prefix.
  for (int i = 0; i < 16; ++i) std::snprintf(name + 16 + i * 2, 3, "%02x", digest[i]);
  HANDLE m = CreateMutexA(nullptr, FALSE, name);
  if (!m) return;
  DWORD r = WaitForSingleObject(m, wait_ms);
  // Abandoned means the last holder ended without releasing; the mutex is ours all the same. After
  // any other result fd_ is not set and the destructor releases nothing.
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
    fd_ = reinterpret_cast<intptr_t>(m);
    return;
  }
  CloseHandle(m);
}

file_lock::~file_lock() {
  if (fd_ != -1) {
    HANDLE m = reinterpret_cast<HANDLE>(fd_);
    ReleaseMutex(m);
    CloseHandle(m);
  }
}
