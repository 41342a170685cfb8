#include "platform/console.h"

#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
bool is_tty = false;
bool saved = false;
termios original{};
bool input_closed = false;
}  // namespace

void console_begin() {
  input_closed = false;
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
}

int console_read_key() {
  if (input_closed) return -1;
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return -1;
  unsigned char c;
  ssize_t n = ::read(0, &c, 1);
  if (n == 0) input_closed = true;  // end of input: no more keys, never a busy loop
  return n == 1 ? int(c) : -1;
}
