/*
 * Wraps TCP sockets, polling and a wake-up descriptor for the rest of the agent, plus the names
 * this machine goes by. Connecting walks a list of resolved addresses under one shared time limit
 * and can be stopped between slices of waiting. Sends and receives share one set of results: a
 * byte count, -2 when nothing could be moved in time, -1 on failure; a receive of 0 means the peer
 * closed its side. Calls interrupted by a signal are repeated. The caller owns the descriptors it
 * gets and closes them with tcp_close.
 */
#include "platform/socket.h"

#include "platform/resolve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace {
// A negative time-out waits without limit and 0 only looks. True also covers an error or hang-up
// on fd, which the following call on it then reports.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Waits for fd in slices so that stop is asked often; 1 ready, 0 time-out, -1 stopped.
int wait_fd_stoppable(int fd, short events, uint32_t timeout_ms, const std::stop_token& stop) {
  // Without a usable stop token one long poll is enough. A time-out of 0 means no limit here,
  // hence the -1; the sliced loop below likewise skips its time check for 0.
  if (!stop.stop_possible()) return wait_fd(fd, events, timeout_ms ? int(timeout_ms) : -1) ? 1 : 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.stop_requested()) return -1;
    uint32_t slice = socket_wait_slice_ms;
    if (timeout_ms) {
      auto spent = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      if (spent >= timeout_ms) return 0;
      // The last slice is cut to what remains: with 1000 ms allowed and 950 spent, at most 50 ms
      // are waited.
      if (timeout_ms - spent < slice) slice = uint32_t(timeout_ms - spent);
    }
    if (wait_fd(fd, events, int(slice))) return 1;
  }
}

// Makes one attempt with the socket switched to non-blocking, so that the wait can be limited and
// stopped. The old flags come back on success, and the caller gets a blocking socket. On failure
// -1 is returned, with timed_out or stopped set if that was the cause.
int connect_one(const socket_address& a, uint32_t timeout_ms, bool& timed_out, bool& stopped, const std::stop_token& stop) {
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(a.bytes), socklen_t(a.length));
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (r != 0) {
    int ready = wait_fd_stoppable(fd, POLLOUT, timeout_ms, stop);
    if (ready <= 0) {
      (ready < 0 ? stopped : timed_out) = true;
      ::close(fd);
      return -1;
    }
    // A refused connection makes the socket writable too; only SO_ERROR tells it from a completed
    // one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

int tcp_connect_addresses(const std::vector<socket_address>& addresses, uint32_t timeout_ms, connect_error* error,
                          std::stop_token stop) {
  if (error) *error = connect_error::none;
  // One deadline for the whole list, with 0 for none: of 3000 ms, a first address refused after
  // 100 ms leaves 2900 for the second.
  uint64_t deadline = timeout_ms ? now_ms() + timeout_ms : 0;
  bool timed_out = false, stopped = false;
  int fd = invalid_socket;
  for (size_t i = 0; i < addresses.size() && fd < 0 && !stopped; ++i) {
    uint32_t left = 0;
    if (deadline) {
      uint64_t now = now_ms();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      // At least 1 because of the check above; a 0 would make connect_one wait without limit.
      left = uint32_t(deadline - now);
    }
    fd = connect_one(addresses[i], left, timed_out, stopped, stop);
  }
  // A stop outranks a time-out, and a time-out outranks a refusal. An empty list ends as
  // connect_failed.
  if (fd < 0 && error)
    *error = stopped ? connect_error::cancelled : timed_out ? connect_error::timed_out : connect_error::connect_failed;
  return fd;
}

// IPv4 only, and the address must be numeric, so "localhost" fails. An empty one listens on all
// interfaces. With port 0 the kernel picks a free port, which tcp_local_port then tells.
int tcp_listen(const std::string& bind_address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return invalid_socket;
  int one = 1;
  // Lets a restarted agent take its port back at once instead of waiting out TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind_address.empty() ? "0.0.0.0" : bind_address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return invalid_socket;
  }
  return fd;
}

uint16_t tcp_local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Gives invalid_socket for a time-out and a failure alike; a timeout_ms of 0 takes only a
// connection that is already waiting.
int tcp_accept(int listen_fd, uint32_t timeout_ms) {
  if (listen_fd < 0) return invalid_socket;
  if (!wait_fd(listen_fd, POLLIN, int(timeout_ms))) return invalid_socket;
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? invalid_socket : fd;
}

// 1500 ms becomes 1 s and 500000 us. A value of 0 switches the limit off. When a limit runs out,
// tcp_send and tcp_recv return -2.
bool tcp_set_timeouts(int fd, uint32_t recv_ms, uint32_t send_ms) {
  timeval rv{time_t(recv_ms / 1000), suseconds_t((recv_ms % 1000) * 1000)};
  timeval sv{time_t(send_ms / 1000), suseconds_t((send_ms % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rv, sizeof rv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sv, sizeof sv) == 0;
}

bool tcp_set_nodelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Linux doubles the value for its own bookkeeping and caps it at a system limit, so reading it
// back gives another number.
bool tcp_set_send_buffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

long tcp_send(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would by
    // default end the process. The count may be below size.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return n < 0 ? -1 : long(n);
  }
}

// Repeats partial sends: if 600 of 1000 bytes are taken, the next call offers the remaining 400. A
// send time-out counts as failure too, and by then part of the data may be out, so the same buffer
// cannot simply be sent again.
bool tcp_send_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = tcp_send(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

long tcp_recv(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return n < 0 ? -1 : long(n);
  }
}

long tcp_recv_timeout(int fd, void* data, size_t size, uint32_t timeout_ms) {
  if (!wait_fd(fd, POLLIN, int(timeout_ms))) return -2;
  return tcp_recv(fd, data, size);
}

// Ends both directions but keeps the descriptor, so a thread blocked in a receive on it returns;
// tcp_close is still needed.
void tcp_shutdown(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void tcp_close(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string local_host_name() {
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string tcp_peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

bool socket_set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  // Adds the flag to those already set instead of replacing them.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {
std::string address_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}
}  // namespace

// Returns at once only if the listener is non-blocking, so socket_set_nonblocking belongs before
// it. The accepted socket does not inherit that flag on Linux. The peer text is written on success
// only.
int tcp_accept_now(int listen_fd, std::string* peer) {
  if (listen_fd < 0) return invalid_socket;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return invalid_socket;
  if (peer) *peer = address_text(addr);
  return fd;
}

long tcp_recv_now(int fd, void* data, size_t size) {
  for (;;) {
    // MSG_DONTWAIT holds for this call alone, so it does not wait even on a blocking socket.
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return n < 0 ? -1 : long(n);
  }
}

long tcp_send_now(int fd, const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return n < 0 ? -1 : long(n);
  }
}

std::string tcp_local_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return address_text(addr);
}

// Returns how many entries have something to report; 0 covers both a time-out and a failed poll,
// with got cleared in either case. Errors and hang-ups arrive as socket_failed even when not asked
// for, and may come together with socket_readable.
int socket_poll(socket_poll_entry* entries, size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = entries[i].fd;
    fds[i].events = short(((entries[i].want & socket_readable) ? POLLIN : 0) |
                          ((entries[i].want & socket_writable) ? POLLOUT : 0));
    entries[i].got = 0;
  }
  int r;
  do {
    r = ::poll(fds.data(), nfds_t(count), timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return 0;
  for (size_t i = 0; i < count; ++i) {
    short re = fds[i].revents;
    entries[i].got = short(((re & POLLIN) ? socket_readable : 0) | ((re & POLLOUT) ? socket_writable : 0) |
                           ((re & (POLLERR | POLLHUP | POLLNVAL)) ? socket_failed : 0));
  }
  return r;
}

// An eventfd adds up its writes: three signals before a drain leave it readable once, and one read
// sets it back to 0. Being non-blocking, a drain without a signal returns at once. If it could not
// be created, the other methods do nothing.
wake_signal::wake_signal() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
wake_signal::~wake_signal() {
  if (fd_ >= 0) ::close(fd_);
}
void wake_signal::signal() {
  uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}
void wake_signal::drain() {
  uint64_t value;
  if (fd_ >= 0) (void)!::read(fd_, &value, sizeof value);
}

std::vector<std::string> local_host_names() {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return;
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& n : names)
      if (n == name) return;
    names.push_back(std::move(name));
  };
  std::string host = local_host_name();
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Without a dot, find gives npos and substr keeps the whole name; the comment cut below relies
  // on the same.
  std::string short_name = host.substr(0, host.find('.'));
  add(host);
  add(short_name);
  if (short_name.empty()) return names;
  // The fully qualified name as the machine's own hosts file gives it: no name look-up, so no wait.
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    std::vector<std::string> line_names;
    bool ours = false;
    while (words >> name) {
      std::string lower = name;
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string first = lower.substr(0, lower.find('.'));
      // One matching name claims the whole line, which is why the names are collected before being
      // judged.
      if (first == short_name || lower == host) ours = true;
      line_names.push_back(lower);
    }
    if (!ours) continue;
    // Other aliases on the line, such as localhost, are left out, since their first label differs.
    for (const auto& n : line_names)
      if (n.substr(0, n.find('.')) == short_name) add(n);
  }
  return names;
}

// POSIX sockets need no set-up per process, so this pair has nothing to do.
bool socket_startup() { return true; }
void socket_cleanup() {}
