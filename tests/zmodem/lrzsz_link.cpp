/*
 * Connects a child process to a zmodem_channel for tests. A raw pty or a socket pair supplies the
 * two ends: fd_channel wraps one end in read, write and purge calls, and peer_process runs a
 * program with the other as its stdin and stdout. A relay can sit between two descriptors and drop
 * or flip bytes at chosen stream positions. Channels and relays hold bare descriptor numbers and
 * don't close them, so the descriptors must stay open for as long as either is in use.
 */
#include "zmodem/lrzsz_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace zlink {

// On failure the descriptors opened so far stay in the members, and the destructor closes them.
bool pty::open() {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  const char* name = ptsname(master);
  if (!name) return false;
  slave_path = name;
  slave = ::open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) return false;
  termios t{};
  if (tcgetattr(slave, &t) != 0) return false;
  // Without raw mode the terminal layer would echo input, translate line ends and act on control
  // characters, which would damage binary data.
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(slave, TCSANOW, &t) == 0;
}

pty::~pty() {
  close_fd(slave);
  close_fd(master);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call on the same variable harmless, so it can't close a number that has
  // since been reused.
  fd = -1;
}

zmodem_channel fd_channel(int fd) {
  zmodem_channel ch;
  ch.read = [fd](uint8_t* buffer, size_t size, uint32_t timeout_ms) -> size_t {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(timeout_ms));
    if (r <= 0 || !(p.revents & POLLIN)) {
      // A hung-up peer returns at once; keep the caller's pace bounded but not spinning hard.
      if (r > 0) ::usleep(1000);
      // Timeout, hang-up and error all give 0, so the caller sees each of them as silence.
      return 0;
    }
    ssize_t n = ::read(fd, buffer, size);
    return n > 0 ? size_t(n) : 0;
  };
  ch.write = [fd](const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      pollfd p{fd, POLLOUT, 0};
      // The two seconds apply to each wait, not to the whole block, so a slow peer that keeps
      // reading is not cut off.
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
  ch.purge = [fd]() {
    uint8_t sink[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A timeout of 0 drops what has already arrived and never waits for more.
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
      if (::read(fd, sink, sizeof sink) <= 0) return;
    }
  };
  return ch;
}

bool peer_process::start(const std::vector<std::string>& argv, int io_fd, const std::string& cwd,
                         const std::string& log_path) {
  testenv::child_options options;
  options.stdin_from = io_fd;
  options.stdout_to = io_fd;
  options.stderr_path = log_path;
  options.cwd = cwd;
  options.new_session = true;
  return child_.start(argv, options);
}

// Gives the child's exit code, or -1 if it was never started, did not end in time or was ended by
// a signal.
int peer_process::wait(uint32_t timeout_ms) {
  if (!child_.started()) return -1;
  // A pidfd turns readable the moment the child ends, so the end is seen at once (the benchmark
  // times it) instead of at the next turn of a polling wait; without one, the polling wait.
  bool ended;
  int pidfd = int(::syscall(SYS_pidfd_open, child_.pid(), 0));
  if (pidfd >= 0) {
    // The end time is fixed once, so a poll interrupted by a signal resumes with the time left and
    // not with the full timeout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{pidfd, POLLIN, 0};
      // Clamped at 0, because poll takes a negative timeout as "wait for ever".
      int r = ::poll(&p, 1, int(std::max<long long>(0, left)));
      if (r > 0 || left <= 0 || (r < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
    ended = child_.wait_exit(0);
  } else {
    ended = child_.wait_exit(int(timeout_ms));
  }
  // The status is picked up before stop is called on the child.
  int status = child_.status();
  child_.stop(0);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

relay::relay(int a, int b, mangling a_to_b, mangling b_to_a)
    : a_(a), b_(b), a_to_b_(std::move(a_to_b)), b_to_a_(std::move(b_to_a)) {
  thread_ = std::thread([this] { run(); });
}

relay::~relay() { stop(); }

// May be called more than once, as the destructor does after an explicit stop. The thread notices
// the flag after at most one 20 ms poll once it is idle.
void relay::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

namespace {

bool write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool listed(const std::vector<uint64_t>& list, uint64_t offset) {
  return std::find(list.begin(), list.end(), offset) != list.end();
}

}  // namespace

void relay::run() {
  uint64_t offset[2] = {0, 0};
  uint8_t buffer[4096];
  uint8_t out[4096];
  while (!stop_) {
    pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(p[side].revents & POLLIN)) continue;
      ssize_t n = ::read(p[side].fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      const mangling& m = side == 0 ? a_to_b_ : b_to_a_;
      size_t kept = 0;
      for (ssize_t i = 0; i < n; ++i) {
        // Counts bytes as they were read, dropped ones included, so a drop does not shift the
        // positions of later manglings.
        uint64_t at = offset[side]++;
        uint8_t byte = buffer[i];
        if (listed(m.drop_at, at)) {
          ++mangled_;
          continue;
        }
        // With mangle_every_from = 100 and mangle_every = 50, bytes 100, 150, 200 and so on are
        // flipped. A mangle_every of 0 turns this off and is tested before the remainder is taken.
        bool flip = listed(m.flip_at, at) ||
                    (at >= m.mangle_every_from && m.mangle_every && (at - m.mangle_every_from) % m.mangle_every == 0);
        if (flip) {
          // Changes a single bit, for example 0x41 to 0x45, and keeps the length of the stream.
          byte ^= 0x04;
          ++mangled_;
        }
        out[kept++] = byte;
      }
      write_all(side == 0 ? b_ : a_, out, kept);
    }
  }
}

bool socket_pair(int& a, int& b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  a = fds[0];
  b = fds[1];
  return true;
}

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
  // The C++ standard fixes this generator's sequence, so a seed gives the same bytes on each run
  // and machine.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

std::vector<uint8_t> every_byte_data(size_t size, uint32_t seed) {
  std::vector<uint8_t> out = random_bytes(size, seed);
  // Position 0 gets 0, 3 gets 1 and 765 gets 255, then the values start over. A size of at least
  // 766 therefore covers every value, with random bytes in between.
  for (size_t i = 0; i < size; ++i)
    if (i % 3 == 0) out[i] = uint8_t(i / 3);  // every value, escaped ones too, in runs and alone
  const uint8_t special[] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x2A, 0x2A, 0x18, 0x41, 0x0D, 0x0A, 0x8D, 0x7F, 0xFF};
  // Overwrites positions 100 to 114. Shorter data gets only the part that fits, and none at sizes
  // up to 100.
  for (size_t i = 0; i < sizeof special && 100 + i < size; ++i) out[100 + i] = special[i];
  return out;
}

}  // namespace zlink
