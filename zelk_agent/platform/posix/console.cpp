#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
bool is_tty = false;
bool saved = false;
termios original{};
std::atomic<bool> input_closed{false};
int wake_pipe[2] = {-1, -1};  // console_interrupt_wait writes a byte; the wait drains it
}  // namespace

void console_begin() {
  input_closed = false;
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  is_tty = ::isatty(0);
  if (is_tty && ::tcgetattr(0, &original) == 0) {
    termios raw = original;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    saved = ::tcsetattr(0, TCSANOW, &raw) == 0;
  }
}

void console_end() {
  if (saved) ::tcsetattr(0, TCSANOW, &original);
  saved = false;
  for (int& fd : wake_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int console_read_key() {
  if (input_closed) return -1;
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return -1;
  unsigned char c;
  ssize_t n = ::read(0, &c, 1);
  // End of input, or input that fails (a terminal taken away): no more keys, never a busy loop.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) input_closed = true;
  return n == 1 ? int(c) : -1;
}

void console_wait_input(uint32_t timeout_ms) {
  // Without the pipe nothing could end a long wait: look in 100 ms slices as a plain loop would.
  if (wake_pipe[0] < 0) timeout_ms = std::min<uint32_t>(timeout_ms, 100);
  pollfd p[2] = {{wake_pipe[0], POLLIN, 0}, {input_closed ? -1 : 0, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, int(std::min<uint32_t>(timeout_ms, INT32_MAX)));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return;
  if (p[0].revents & POLLIN) {
    char drain[16];
    while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  // Hung up or unusable without anything to read: no key will come, and waiting on it again would spin.
  if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL) && !(p[1].revents & POLLIN)) input_closed = true;
}

void console_interrupt_wait() {
  if (wake_pipe[1] >= 0) (void)!::write(wake_pipe[1], "w", 1);
}
