/*
 * Starts a program detached from the caller and tells whether it could be executed, as 0 or an
 * errno value. A child opens a new session and forks again; the grandchild points its standard
 * streams at /dev/null and execs. Either of them sends a failure code through a close-on-exec
 * pipe, which the caller reads after reaping the child.
 */
#include "platform/process_spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int process_spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return ENOENT;
  // Built before the fork, since a child of a threaded process should not allocate; the pointers
  // borrow from args.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return errno;
  // Double fork: the grandchild is adopted by init, so nothing is left to reap here.
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return err;
  }
  if (pid == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
        (void)ignored;
      }
      ::_exit(0);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    int err = errno;
    ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exec closes the pipe on success; an error code arriving means it failed.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // ECHILD stands in for a code of 0, which would read as success.
  if (n == ssize_t(sizeof err)) return err ? err : ECHILD;
  return 0;
}
