/*
 * Runs programs, either to the end with their output collected or detached, and tells what a
 * process id stands for. process_run polls both the pipe and the process in one loop, because a
 * child that fills the pipe would otherwise block and never exit. process_kind_of compares
 * lower-cased image paths to recognise another instance of this program.
 */
#include "platform/process.h"
#include "platform/process_spawn.h"

#include "win_text.h"

#include <cctype>

int process_run(const std::vector<std::string>& args, std::string* output, uint32_t timeout_ms, bool merge_stderr) {
  if (args.empty()) return -1;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
  // Only the write end is meant for the child; the read end stays with this process.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = write_end;
  si.hStdError = merge_stderr ? write_end : null;
  PROCESS_INFORMATION pi{};
  std::string line = win::command_line(args);
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Our copy must go once the child has its own: while it is open, the pipe never reports that its
  // last writer has left.
  CloseHandle(write_end);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(read_end);
    return -1;
  }
  CloseHandle(pi.hThread);
  const uint64_t deadline = win::now_ms() + timeout_ms;
  bool killed = false;
  char buf[4096];
  for (;;) {
    DWORD waiting = 0;
    bool pipe_open = PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr);
    if (pipe_open && waiting > 0) {
      DWORD n = 0;
      // Output is read even when the caller wants none, so the pipe cannot fill up and stall the
      // child.
      if (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0 && output) output->append(buf, n);
      continue;
    }
    bool ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
    if (!pipe_open && ended) break;
    if (ended) {
      // The program is gone; what it wrote is already in the pipe (or a child still holds it).
      DWORD n = 0;
      // Bytes may have arrived since the first peek; if so, another round reads them before the
      // loop ends.
      if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &n, nullptr) && n == 0) break;
      continue;
    }
    if (win::now_ms() >= deadline) {
      TerminateProcess(pi.hProcess, 1);
      killed = true;
      break;
    }
    // Sleeps up to 5 ms between looks, less if the process ends.
    WaitForSingleObject(pi.hProcess, 5);
  }
  CloseHandle(read_end);
  DWORD code = DWORD(-1);
  WaitForSingleObject(pi.hProcess, 5000);
  if (!killed) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return killed ? -1 : int(code);
}

// Returns 0 or the Windows error code. Both handles are closed at once, which does not end the new
// process.
int process_spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return ERROR_FILE_NOT_FOUND;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string line = win::command_line(args);
  // No inherited handles, so the new program never holds the agent's sockets or files.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &si, &pi))
    return int(GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

bool process_start_detached(const std::vector<std::string>& args) { return process_spawn_detached(args) == 0; }

namespace {
bool image_name(HANDLE process, std::string& out) {
  char buf[MAX_PATH * 2];
  DWORD n = sizeof buf;
  if (!QueryFullProcessImageNameA(process, 0, buf, &n)) return false;
  out.assign(buf, n);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return true;
}
}  // namespace

process_kind process_kind_of(uint64_t pid) {
  // Process ids have 32 bits; a larger number would be cut by the cast and could hit an unrelated
  // process.
  if (pid == 0 || pid > 0xFFFFFFFFull) return process_kind::gone;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  // OpenProcess reports an invalid parameter for an id that no process has. Other errors, such as
  // denied access, leave the answer open.
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER ? process_kind::gone : process_kind::unknown;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so a successful open
  // alone does not prove it runs.
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  std::string theirs, mine;
  bool named = running && image_name(h, theirs);
  CloseHandle(h);
  if (!running) return process_kind::gone;
  if (!named || !image_name(GetCurrentProcess(), mine)) return process_kind::unknown;
  return mine == theirs ? process_kind::this_program : process_kind::other_program;
}

uint64_t current_process_id() { return GetCurrentProcessId(); }
