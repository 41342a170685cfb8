/*
 * Runs other programs and tells what program a process id belongs to. A run forks, collects the
 * output through a pipe and then waits for the exit, with one deadline covering both phases.
 * Identification compares the executable links under /proc, which lets the temporary-file sweep
 * tell a live writer from a reused process id.
 */
#include "platform/process.h"
#include "platform/process_spawn.h"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// The pointers refer to the strings in args, which must outlive the result. execvp needs the
// closing null.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}
}  // namespace

// Returns the exit code, 127 when the program could not be started, or -1 on a set-up failure, a
// time-out or death by signal. Output is appended as it arrives, so a run that fails may still
// have added some.
int process_run(const std::vector<std::string>& args, std::string* output, uint32_t timeout_ms, bool merge_stderr) {
  if (args.empty()) return -1;
  int out_pipe[2];
  // Close-on-exec drops the child's original pipe ends at exec, while the dup2 copies on 1 and 2
  // stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  auto argv = argv_of(args);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(merge_stderr ? out_pipe[1] : devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // The parent has closed its own write end by now; otherwise the read below would never report
  // the end of the output.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the check at the top of the loop then kills the
    // child.
    if (r <= 0) continue;
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output) output->append(buf, size_t(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  // The output is closed; give the program the rest of its time to exit.
  while (!killed) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Leaves for the blocking waitpid below, which reaps the killed child so that no zombie
      // remains.
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::waitpid(pid, &status, 0);
  return -1;
}

bool process_start_detached(const std::vector<std::string>& args) { return process_spawn_detached(args) == 0; }

namespace {
std::string exe_of(const std::string& proc_dir, bool& readable) {
  char buf[4096];
  ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf, sizeof buf - 1);
  readable = n > 0;
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  // A program replaced by an update still runs from its old, now deleted file.
  constexpr std::string_view deleted = " (deleted)";
  // "/usr/bin/x (deleted)" becomes "/usr/bin/x", so old and new instances compare equal across an
  // update.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}
}  // namespace

process_kind process_kind_of(uint64_t pid) {
  // Id 0 would address the caller's own process group in kill, and larger values would not fit
  // pid_t.
  if (pid == 0 || pid > uint64_t(INT32_MAX)) return process_kind::gone;
  // Signal 0 only probes. A refusal for lack of permission still proves the process exists, so
  // only ESRCH counts as gone.
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return process_kind::gone;
  bool mine_readable = false, theirs_readable = false;
  std::string mine = exe_of("/proc/self", mine_readable);
  std::string theirs = exe_of("/proc/" + std::to_string(pid), theirs_readable);
  if (!mine_readable || !theirs_readable) {
    // A zombie or a process that vanished meanwhile has no program any more.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return process_kind::gone;
    return process_kind::unknown;
  }
  return mine == theirs ? process_kind::this_program : process_kind::other_program;
}

uint64_t current_process_id() { return uint64_t(::getpid()); }
