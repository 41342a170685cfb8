#pragma once
// The one way tests start another program. The child leads a process group of its own and gets a signal
// when the test process dies (even by abort, when no destructor runs); the destructor ends the whole group
// and reaps it, so a failed test leaves no process behind to hold ctest's output pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testenv {

struct child_options {
  bool pipe_stdin = false;    // stdin_fd() writes to the child; otherwise it reads /dev/null
  bool pipe_stdout = false;   // stdout_fd() / read_line() read the child's output; otherwise see quiet
  bool stderr_to_stdout = false;
  bool quiet = false;         // output not piped goes to /dev/null instead of the test's own
  // A descriptor of the caller's (a socket pair end, say) to give the child as stdin or stdout instead.
  int stdin_from = -1;
  int stdout_to = -1;
  std::string stderr_path;  // when set, the child's stderr goes to this file (created or emptied)
  std::string cwd;          // when set, the child starts in this folder
  bool new_session = false;  // a session of its own (no controlling terminal), not only a group
  // Sent to the child when the test process ends without ending it; SIGTERM lets a simulator clean up.
  int parent_death_signal = SIGKILL;
};

class child_process {
public:
  child_process() = default;
  explicit child_process(const std::vector<std::string>& argv, child_options options = {}) { start(argv, options); }
  ~child_process() { stop(0); }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  child_process(child_process&& other) noexcept { *this = std::move(other); }
  child_process& operator=(child_process&& other) noexcept {
    if (this != &other) {
      stop(0);
      pid_ = std::exchange(other.pid_, -1);
      in_ = std::exchange(other.in_, -1);
      out_ = std::exchange(other.out_, -1);
      status_ = other.status_;
      ended_ = other.ended_;
    }
    return *this;
  }

  // False when the program could not be started (the fork failed; an exec failure shows as exit code 127).
  bool start(const std::vector<std::string>& argv, child_options options = {}) {
    stop(0);
    if (argv.empty()) return false;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return false;
    if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
      close_pair(in);
      return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (options.new_session) ::setsid();
      else ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
      if (::getppid() != parent) ::_exit(126);  // the test died before the signal was armed
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(options.stdin_from >= 0 ? options.stdin_from : options.pipe_stdin ? in[0] : null, 0);
      if (options.stdout_to >= 0) ::dup2(options.stdout_to, 1);
      else if (options.pipe_stdout) ::dup2(out[1], 1);
      else if (options.quiet) ::dup2(null, 1);
      if (!options.stderr_path.empty()) {
        int err = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, 2);
      } else if (options.stderr_to_stdout) {
        ::dup2(1, 2);
      } else if (options.quiet) {
        ::dup2(null, 2);
      }
      // Nothing else of the test (sockets, other children's pipes) is held open by the child.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid < 0) {
      close_pair(in);
      close_pair(out);
      return false;
    }
    if (!options.new_session) ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    pid_ = pid;
    ended_ = false;
    status_ = -1;
    if (options.pipe_stdin) {
      ::close(in[0]);
      in_ = in[1];
    }
    if (options.pipe_stdout) {
      ::close(out[1]);
      out_ = out[0];
    }
    return true;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  void close_stdin() { close_fd(in_); }
  bool write_stdin(const std::string& text) {
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == ssize_t(text.size());
  }

  // Signals the child's whole group.
  bool signal(int sig) { return pid_ > 0 && !ended_ && send(sig); }

  // True once the child has ended (reaping it); waits up to timeout_ms.
  bool wait_exit(int timeout_ms) {
    if (pid_ <= 0) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (reap(WNOHANG)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool ended() const { return ended_; }
  // The wait status once ended (see waitpid), -1 before.
  int status() const { return status_; }
  bool exited_with(int code) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }

  // Ends the child: SIGTERM to its group, up to grace_ms for it to go, then SIGKILL to the group. The rest of
  // the group (the child's own children) is killed too. Returns whether the child ended within the grace.
  bool stop(int grace_ms = 3000) {
    if (pid_ <= 0) return false;
    bool by_itself = ended_;
    if (!ended_ && grace_ms > 0) {
      send(SIGTERM);
      by_itself = wait_exit(grace_ms);
    }
    send(SIGKILL);
    if (!ended_) reap(0);
    close_fd(in_);
    close_fd(out_);
    pid_ = -1;
    return by_itself;
  }

  // Reads the child's output until a line ends or timeout_ms passes; false at the end of output or timeout.
  bool read_line(std::string& line, int timeout_ms) {
    line.clear();
    if (out_ < 0) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) <= 0) return false;
      if (c == '\n') return true;
      line.push_back(c);
    }
  }

private:
  // To the group, and to the child itself in case it has not made its group yet.
  bool send(int sig) {
    bool to_group = ::kill(-pid_, sig) == 0;
    bool to_child = !ended_ && ::kill(pid_, sig) == 0;
    return to_group || to_child;
  }
  bool reap(int flags) {
    if (ended_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, flags);
    if (r != pid_) return false;
    status_ = status;
    ended_ = true;
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static void close_pair(int (&fds)[2]) {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  bool ended_ = false;
};

// Runs a shell command line as a child process of the kind above and collects its standard output (stderr
// stays the test's unless the command redirects it); killed with its group after timeout_ms, and what the
// command left running in its group is killed at the end too. The exit code, or -1 when it did not end.
inline int run_command(const std::string& command, std::string* output = nullptr, int timeout_ms = 120000) {
  child_options options;
  options.pipe_stdout = output != nullptr;  // without it, nothing waits for the end of a grandchild's output
  child_process child({"/bin/sh", "-c", command}, options);
  if (!child.started()) return -1;
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (output) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  if (output) *output = std::move(out);
  bool ended = child.wait_exit(int(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            until - std::chrono::steady_clock::now()).count())));
  int code = ended && WIFEXITED(child.status()) ? WEXITSTATUS(child.status()) : -1;
  return code;  // the child's destructor ends whatever of its group is left
}

// Runs a callable when the scope ends: joins threads before an ASSERT can leave the test while they run.
template <class F>
class scope_exit {
public:
  explicit scope_exit(F f) : f_(std::move(f)) {}
  ~scope_exit() { f_(); }
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;

private:
  F f_;
};

// Joins a thread at the end of its scope, whatever way the scope is left.
class joining_thread {
public:
  joining_thread() = default;
  template <class F, class... A>
  explicit joining_thread(F&& f, A&&... a) : t_(std::forward<F>(f), std::forward<A>(a)...) {}
  joining_thread(joining_thread&&) = default;
  joining_thread& operator=(joining_thread&& other) {
    join();
    t_ = std::move(other.t_);
    return *this;
  }
  ~joining_thread() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

private:
  std::thread t_;
};

}  // namespace testenv
