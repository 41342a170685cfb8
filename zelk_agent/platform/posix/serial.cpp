#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

// serial_speed.cpp
bool serial_set_custom_speed(int fd, uint32_t baud_rate);
bool serial_get_speed(int fd, uint32_t& baud_rate);

namespace {

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool baud_constant(uint32_t baud, speed_t& out) {
  struct entry {
    uint32_t baud;
    speed_t speed;
  };
  static const entry table[] = {
      {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
      {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
      {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
  };
  for (const auto& e : table)
    if (e.baud == baud) {
      out = e.speed;
      return true;
    }
  return false;
}

// Waits for fd to become readable. A hung-up device reports POLLHUP at once; that is treated as
// "nothing arrived" after the wait, so callers never spin.
bool wait_readable(int fd, uint32_t timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout_ms));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  if (p.revents & POLLIN) return true;
  // Hang-up or error without data: honour the wait so a vanished device does not burn CPU.
  if (timeout_ms) ::usleep(timeout_ms * 1000);
  return false;
}

// Bytes read from a port ahead of its reader, kept per descriptor: a reply arrives in one read()
// instead of one per byte, and what lies behind a line end stays queued for the next reader.
std::mutex ahead_mutex;
std::unordered_map<int, std::string> ahead;

size_t ahead_count(int fd) {
  std::lock_guard lock(ahead_mutex);
  auto it = ahead.find(fd);
  return it == ahead.end() ? 0 : it->second.size();
}

size_t ahead_take(int fd, void* buffer, size_t length) {
  std::lock_guard lock(ahead_mutex);
  auto it = ahead.find(fd);
  if (it == ahead.end() || it->second.empty()) return 0;
  size_t n = std::min(length, it->second.size());
  std::memcpy(buffer, it->second.data(), n);
  it->second.erase(0, n);
  return n;
}

// Until when a port is known to have had nothing waiting (the end of a pause that watched it, plus a
// few milliseconds): a discard of its input then has nothing to drop in the kernel.
std::unordered_map<int, uint64_t> quiet_until;  // guarded by ahead_mutex
constexpr uint64_t quiet_ms = 5;

void ahead_clear(int fd) {
  std::lock_guard lock(ahead_mutex);
  ahead.erase(fd);
  quiet_until.erase(fd);
}

void mark_quiet(int fd) {
  std::lock_guard lock(ahead_mutex);
  quiet_until[fd] = now_ms() + quiet_ms;
}

// True once per pause, and only soon after it.
bool take_quiet(int fd) {
  std::lock_guard lock(ahead_mutex);
  auto it = quiet_until.find(fd);
  if (it == quiet_until.end() || it->second == 0) return false;
  const bool fresh = now_ms() <= it->second;
  it->second = 0;
  return fresh;
}

// Drops what was read ahead but keeps the buffer: a purge before every command allocates nothing.
void ahead_drop(int fd) {
  std::lock_guard lock(ahead_mutex);
  auto it = ahead.find(fd);
  if (it != ahead.end()) it->second.clear();
}

// One read of whatever waits (bounded): > 0 bytes appended, 0 nothing waiting, -1 the device failed.
ssize_t ahead_fill(int fd) {
  char chunk[256];
  ssize_t n;
  do {
    n = ::read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    std::lock_guard lock(ahead_mutex);
    ahead[fd].append(chunk, size_t(n));
    return n;
  }
  return n < 0 && errno != EAGAIN ? -1 : 0;
}

}  // namespace

std::string com_port_device_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return "/dev/" + name;
}

bool com_port_open(const std::string& name, uint32_t baud_rate, com_port& port) {
  port = no_port;
  if (name.empty()) return false;
  speed_t speed;
  if (baud_rate == 0) return false;
  // Rates without a Bxxx constant (14400, 56000, 250000, ...) are set through termios2 below.
  const bool custom = !baud_constant(baud_rate, speed);
  if (custom) speed = B38400;
  int fd = ::open(com_port_device_path(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  auto fail = [&] {
    ::close(fd);
    return false;
  };
  if (!::isatty(fd)) return fail();
  // Exclusive: a second open of the device (another program, another instance) is refused.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail();
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail();
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return fail();
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail();
  if (custom && !serial_set_custom_speed(fd, baud_rate)) return fail();
  // DTR and RTS raised; pseudo-terminals have no modem lines, so a refusal there is not an error.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &lines);
  ::tcflush(fd, TCIOFLUSH);
  ahead_clear(fd);
  port = fd;
  return true;
}

void com_port_close(com_port& port) {
  if (port != no_port) {
    ahead_clear(port);
    ::close(port);
    port = no_port;
  }
}

bool com_port_speed(com_port port, uint32_t& baud_rate) {
  return port != no_port && serial_get_speed(int(port), baud_rate);
}

bool com_port_alive(com_port port) {
  if (port == no_port) return false;
  termios tio{};
  return ::tcgetattr(port, &tio) == 0;
}

size_t com_port_queue_count(com_port port) {
  int n = 0;
  if (port == no_port) return 0;
  size_t buffered = ahead_count(port);
  if (::ioctl(port, FIONREAD, &n) != 0 || n < 0) return buffered;
  return buffered + static_cast<size_t>(n);
}

bool com_port_wait_readable(com_port port, uint32_t timeout_ms) {
  if (port == no_port) return false;
  return ahead_count(port) > 0 || wait_readable(port, timeout_ms);
}

// With VMIN and VTIME at 0 a read of an empty queue gives 0 (or EAGAIN). Only after poll() has said
// "readable" does an empty read mean the device hung up.
size_t com_port_read(com_port port, void* buffer, size_t length, uint32_t timeout_ms) {
  if (port == no_port || !buffer || length == 0) return 0;
  if (size_t n = ahead_take(port, buffer, length)) return n;
  const uint64_t deadline = now_ms() + timeout_ms;
  bool said_readable = false;
  for (;;) {
    ssize_t n = ::read(port, buffer, length);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    uint64_t now = now_ms();
    if (now >= deadline) return 0;
    uint32_t left = static_cast<uint32_t>(deadline - now);
    if (said_readable || (n < 0 && errno != EAGAIN)) {
      // The device fails or hung up: sleep out the limit instead of asking it again and again.
      ::usleep(left * 1000);
      return 0;
    }
    said_readable = wait_readable(port, left);
  }
}

bool com_port_read_line(com_port port, std::string& line, size_t size, uint32_t timeout_ms) {
  line.clear();
  if (port == no_port || size == 0) return false;
  const uint64_t deadline = now_ms() + timeout_ms;
  uint64_t last_byte = now_ms();
  bool said_readable = false;
  // An answer is rarely in right after its command: wait on the descriptor before the first read rather
  // than ask the driver once for nothing.
  if (ahead_count(port) == 0) said_readable = wait_readable(port, timeout_ms);
  while (line.size() + 1 < size) {
    // Byte by byte from what was read ahead, so nothing behind the line end leaves the queue; the
    // port itself is asked for all that waits at once, and waits sit on the descriptor. The call's
    // limit only ends the line after 10 ms without a byte, so a steady sender fills the buffer instead.
    uint8_t b;
    if (ahead_take(port, &b, 1) == 0) {
      ssize_t got = ahead_fill(port);
      if (got > 0) {
        said_readable = false;
        continue;
      }
      uint64_t now = now_ms();
      if (said_readable || got < 0) {
        // Readable but failing or empty (device gone): keep the limit without asking again.
        if (now < deadline) ::usleep(static_cast<useconds_t>(deadline - now) * 1000);
        return !line.empty();
      }
      uint64_t quiet = now - last_byte;
      if (now >= deadline && quiet >= 10) return !line.empty();
      uint64_t wait = std::max<uint64_t>(now < deadline ? deadline - now : 0, 10 - std::min<uint64_t>(quiet, 9));
      said_readable = wait_readable(port, static_cast<uint32_t>(wait));
      continue;
    }
    last_byte = now_ms();
    if (b == '\r') {
      // The line feed of the pair, only when it is already there.
      if (ahead_take(port, &b, 1) == 0 && ahead_fill(port) > 0) ahead_take(port, &b, 1);
      return true;
    }
    if (b == '\n') return true;
    line.push_back(static_cast<char>(b));
  }
  return true;
}

bool com_port_write(com_port port, const void* data, size_t length) {
  if (port == no_port) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::write(port, p, length);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // No progress: give the driver 500 ms to take more.
    pollfd pf{static_cast<int>(port), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&pf, 1, 500);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

void com_port_purge(com_port port) {
  if (port == no_port) return;
  // Bounded drain: tcdrain can block forever on a stalled line, and no descriptor event says "sent",
  // so the output queue is looked at with doubling pauses (a handful of calls within the 500 ms).
  const uint64_t start = now_ms();
  for (uint32_t pause_ms = 1;; pause_ms *= 2) {
    int pending = 0;
    if (::ioctl(port, TIOCOUTQ, &pending) != 0 || pending <= 0) break;
    uint64_t elapsed = now_ms() - start;
    if (elapsed >= 500) break;
    ::usleep(static_cast<useconds_t>(std::min<uint64_t>(pause_ms, 500 - elapsed)) * 1000);
  }
  com_port_discard_input(port);
}

void com_port_discard_input(com_port port) {
  if (port == no_port) return;
  // Right after a pause in which nothing arrived the kernel's queue is empty: the flush is skipped (a
  // byte that comes later is taken with the answer either way, as it would be just after a flush).
  if (!take_quiet(int(port))) ::tcflush(port, TCIFLUSH);
  ahead_drop(port);
}

com_port_pause::com_port_pause() : wake_handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

com_port_pause::~com_port_pause() {
  if (wake_handle_ >= 0) ::close(int(wake_handle_));
}

void com_port_pause::wake() {
  woken_.store(1);
  if (wake_handle_ >= 0) {
    uint64_t one = 1;
    (void)!::write(int(wake_handle_), &one, sizeof one);
  }
}

void com_port_pause::sleep(com_port port, uint32_t timeout_ms) {
  if (woken_.exchange(0) != 0) {
    drain();
    return;
  }
  if (wake_handle_ < 0) {
    // No descriptor to wake on: short naps, so a wake is still seen soon.
    const uint64_t deadline = now_ms() + timeout_ms;
    while (woken_.load() == 0 && now_ms() < deadline) ::usleep(10000);
    woken_.store(0);
    return;
  }
  pollfd watched[2] = {{int(wake_handle_), POLLIN, 0}, {int(port), POLLIN, 0}};
  // The port is watched only while nothing of it waits: what already waits would end every pause at once.
  nfds_t count = port != no_port && ahead_count(int(port)) == 0 ? 2 : 1;
  bool quiet = count == 2;
  const uint64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    uint64_t now = now_ms();
    int r = ::poll(watched, count, now < deadline ? int(deadline - now) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) quiet = false;
    if (r <= 0) break;
    if (watched[0].revents) {
      drain();
      break;
    }
    // Input, or a hang-up: the next command discards it; the rest of the pause watches the wake alone.
    quiet = false;
    count = 1;
  }
  if (quiet) mark_quiet(int(port));
}

void com_port_pause::drain() {
  woken_.store(0);
  uint64_t value;
  if (wake_handle_ >= 0) (void)!::read(int(wake_handle_), &value, sizeof value);
}
