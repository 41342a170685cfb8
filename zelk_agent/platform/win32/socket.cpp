/*
 * Gives the agent TCP sockets, a poll call and a wake-up descriptor over Winsock, with each socket
 * held as an int and invalid_socket for failure. Connected sockets are handed out in blocking
 * mode, so later sends and receives wait under the limits of tcp_set_timeouts, while tcp_recv_now
 * and tcp_send_now switch the mode for one call. Send and receive results share one code: a count,
 * -2 for nothing possible in time, -1 for an error. Connecting works through an address list under
 * one deadline and can be stopped through a token.
 */
#include "platform/socket.h"

#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <chrono>
#include <vector>

namespace {
// Goes through unsigned int so that a value with the top bit set is not sign-extended: int
// -2147483648 becomes 0x80000000, also where SOCKET is 64 bits wide.
SOCKET sock(int fd) { return SOCKET(static_cast<unsigned int>(fd)); }

// Handles fit in 32 bits on every Windows, so the int interface of the Linux layer holds them.
int handle_of(SOCKET s) { return s == INVALID_SOCKET ? invalid_socket : int(s); }

// Programs that use sockets without the agent's own start-up (tests, the launcher) still get Winsock.
struct winsock_once {
  // Only a successful start-up is paired with a clean-up. Winsock counts these pairs, so this one
  // and socket_startup with socket_cleanup can overlap.
  bool ok;
  winsock_once() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~winsock_once() {
    if (ok) WSACleanup();
  }
} winsock_started;

bool wait_socket(SOCKET s, bool write, uint32_t timeout_ms, bool infinite = false) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // A failed connect shows in the error set on Windows. Watching it ends the wait early, but the
  // result is true only for s in the main set.
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(s, &errors);
  timeval tv{long(timeout_ms / 1000), long((timeout_ms % 1000) * 1000)};
  int r = select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &errors : nullptr, infinite ? nullptr : &tv);
  return r > 0 && FD_ISSET(s, &set);
}

// Waits for a connect in slices so that stop is asked often; 1 connected (or refused: the caller
// checks SO_ERROR), 0 time-out, -1 stopped.
int wait_connect(SOCKET s, uint32_t timeout_ms, const std::stop_token& stop) {
  // A token that can never be stopped needs no slices: one wait does, without limit when
  // timeout_ms is 0. A refusal also gives 0 here, and connect_one tells it from a time-out.
  if (!stop.stop_possible()) return wait_socket(s, true, timeout_ms, timeout_ms == 0) ? 1 : 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.stop_requested()) return -1;
    uint32_t slice = socket_wait_slice_ms;
    if (timeout_ms) {
      auto spent = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      if (spent >= timeout_ms) return 0;
      // The last slice is cut to the time left, so the wait does not overrun the limit by a whole
      // slice.
      if (timeout_ms - spent < slice) slice = uint32_t(timeout_ms - spent);
    }
    if (wait_socket(s, true, slice)) return 1;
    // A refused connection shows in the error set, not as writable.
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    timeval zero{0, 0};
    if (select(0, nullptr, nullptr, &errors, &zero) > 0) return 1;
  }
}

SOCKET connect_one(const socket_address& a, uint32_t timeout_ms, bool& timed_out, bool& stopped,
                   const std::stop_token& stop) {
  SOCKET s = socket(a.family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  // Child processes must not inherit the socket, or the connection would stay open in them after
  // it is closed here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, reinterpret_cast<const sockaddr*>(a.bytes), int(a.length)) != 0) {
    // On a non-blocking socket WSAEWOULDBLOCK means the connect is under way; other errors are
    // final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    int ready = wait_connect(s, timeout_ms, stop);
    if (ready < 0) {
      stopped = true;
      closesocket(s);
      return INVALID_SOCKET;
    }
    if (ready == 0) {
      // Either the time ran out or the connection was refused (reported through the error set).
      fd_set errors;
      FD_ZERO(&errors);
      FD_SET(s, &errors);
      timeval zero{0, 0};
      if (select(0, nullptr, nullptr, &errors, &zero) <= 0) timed_out = true;
      closesocket(s);
      return INVALID_SOCKET;
    }
    // Readiness alone does not prove success: SO_ERROR holds the outcome of the connect, 0 for
    // connected.
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  // Non-blocking mode was needed only for the timed connect; callers get a socket that waits.
  nonblocking = 0;
  ioctlsocket(s, FIONBIO, &nonblocking);
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}
}  // namespace

bool socket_startup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void socket_cleanup() { WSACleanup(); }

namespace {
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

int tcp_connect_addresses(const std::vector<socket_address>& addresses, uint32_t timeout_ms, connect_error* error,
                          std::stop_token stop) {
  if (error) *error = connect_error::none;
  // All addresses share one deadline: of 5000 ms, a first address that is refused after 3000
  // leaves 2000 for the second. A timeout_ms of 0 sets none.
  uint64_t deadline = timeout_ms ? now_ms() + timeout_ms : 0;
  bool timed_out = false, stopped = false;
  SOCKET s = INVALID_SOCKET;
  for (size_t i = 0; i < addresses.size() && s == INVALID_SOCKET && !stopped; ++i) {
    uint32_t left = 0;
    if (deadline) {
      uint64_t now = now_ms();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      // left cannot be 0 here, which matters because 0 means no limit to connect_one.
      left = uint32_t(deadline - now);
    }
    s = connect_one(addresses[i], left, timed_out, stopped, stop);
  }
  // A stop outranks a time-out, and a time-out outranks a plain failure; an empty list counts as
  // connect_failed.
  if (s == INVALID_SOCKET && error)
    *error = stopped ? connect_error::cancelled : timed_out ? connect_error::timed_out : connect_error::connect_failed;
  return handle_of(s);
}

int tcp_listen(const std::string& bind_address, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return invalid_socket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Windows' SO_REUSEADDR would let another program take the port: exclusive use instead.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted, and an empty one listens on all interfaces. Port 0
  // lets the system choose, and tcp_local_port then reads the choice.
  if (inet_pton(AF_INET, bind_address.empty() ? "0.0.0.0" : bind_address.c_str(), &addr.sin_addr) != 1 ||
      bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, SOMAXCONN) != 0) {
    closesocket(s);
    return invalid_socket;
  }
  return handle_of(s);
}

uint16_t tcp_local_port(int fd) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

int tcp_accept(int listen_fd, uint32_t timeout_ms) {
  if (listen_fd < 0) return invalid_socket;
  if (!wait_socket(sock(listen_fd), false, timeout_ms)) return invalid_socket;
  SOCKET s = accept(sock(listen_fd), nullptr, nullptr);
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return handle_of(s);
}

bool tcp_set_timeouts(int fd, uint32_t recv_ms, uint32_t send_ms) {
  // Winsock takes these limits as a DWORD of milliseconds, where Linux takes a timeval; 0 waits
  // without limit.
  DWORD rv = recv_ms, sv = send_ms;
  return setsockopt(sock(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rv), sizeof rv) == 0 &&
         setsockopt(sock(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sv), sizeof sv) == 0;
}

bool tcp_set_nodelay(int fd) {
  BOOL one = TRUE;
  return setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool tcp_set_send_buffer(int fd, int bytes) {
  return setsockopt(sock(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

long tcp_send(int fd, const void* data, size_t size) {
  // send takes an int, so one call covers at most 2147483647 bytes; the caller goes on from the
  // returned count.
  int chunk = size > 0x7fffffff ? 0x7fffffff : int(size);
  int n = send(sock(fd), static_cast<const char*>(data), chunk, 0);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAETIMEDOUT || WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
  return n;
}

bool tcp_send_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = tcp_send(fd, p, size);
    // -2 ends the loop as well, so on false part of the data may already have gone out.
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

long tcp_recv(int fd, void* data, size_t size) {
  int chunk = size > 0x7fffffff ? 0x7fffffff : int(size);
  int n = recv(sock(fd), static_cast<char*>(data), chunk, 0);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAETIMEDOUT || WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
  return n;
}

long tcp_recv_timeout(int fd, void* data, size_t size, uint32_t timeout_ms) {
  if (!wait_socket(sock(fd), false, timeout_ms)) return -2;
  return tcp_recv(fd, data, size);
}

void tcp_shutdown(int fd) {
  // The descriptor stays allocated after a shutdown: tcp_close must still follow.
  if (fd >= 0) shutdown(sock(fd), SD_BOTH);
}

void tcp_close(int fd) {
  if (fd >= 0) closesocket(sock(fd));
}

std::string local_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string tcp_peer_address(int fd) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getpeername(sock(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

namespace {
std::string address_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

// Windows has no per-call "don't wait" flag: the socket is switched for the one call.
template <class F>
long without_waiting(int fd, F op) {
  u_long on = 1, off = 0;
  ioctlsocket(sock(fd), FIONBIO, &on);
  int n = op();
  // Saved before the mode is switched back, because that call can change the last error.
  int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  // The socket is left blocking, whatever its mode was before.
  ioctlsocket(sock(fd), FIONBIO, &off);
  if (n != SOCKET_ERROR) return n;
  return err == WSAEWOULDBLOCK ? -2 : -1;
}
}  // namespace

bool socket_set_nonblocking(int fd) {
  // tcp_accept_now returns at once without a connection only when its listener was put in this
  // mode.
  u_long on = 1;
  return ioctlsocket(sock(fd), FIONBIO, &on) == 0;
}

int tcp_accept_now(int listen_fd, std::string* peer) {
  if (listen_fd < 0) return invalid_socket;
  sockaddr_storage addr{};
  int len = sizeof addr;
  SOCKET s = accept(sock(listen_fd), reinterpret_cast<sockaddr*>(&addr), &len);
  // No waiting connection and a real error look the same here, and peer is left untouched.
  if (s == INVALID_SOCKET) return invalid_socket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket takes over its listener's non-blocking mode; connections start blocking, as on Linux.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  if (peer) *peer = address_text(addr);
  return handle_of(s);
}

long tcp_recv_now(int fd, void* data, size_t size) {
  int chunk = size > 0x7fffffff ? 0x7fffffff : int(size);
  return without_waiting(fd, [&] { return recv(sock(fd), static_cast<char*>(data), chunk, 0); });
}

long tcp_send_now(int fd, const void* data, size_t size) {
  int chunk = size > 0x7fffffff ? 0x7fffffff : int(size);
  return without_waiting(fd, [&] { return send(sock(fd), static_cast<const char*>(data), chunk, 0); });
}

std::string tcp_local_address(int fd) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(sock(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return address_text(addr);
}

int socket_poll(socket_poll_entry* entries, size_t count, int timeout_ms) {
  if (count == 0) {
    // WSAPoll rejects an empty list, so the wait is a plain sleep; a negative time-out returns at
    // once.
    if (timeout_ms > 0) Sleep(DWORD(timeout_ms));
    return 0;
  }
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = sock(entries[i].fd);
    fds[i].events = short(((entries[i].want & socket_readable) ? POLLRDNORM : 0) |
                          ((entries[i].want & socket_writable) ? POLLWRNORM : 0));
    // Cleared first, so no old result stays when the poll times out or fails; both return 0.
    entries[i].got = 0;
  }
  int r = WSAPoll(fds.data(), ULONG(count), timeout_ms < 0 ? -1 : timeout_ms);
  if (r <= 0) return 0;
  for (size_t i = 0; i < count; ++i) {
    short re = fds[i].revents;
    // Errors and hang-ups are reported even when want did not ask for them.
    entries[i].got = short(((re & POLLRDNORM) ? socket_readable : 0) | ((re & POLLWRNORM) ? socket_writable : 0) |
                           ((re & (POLLERR | POLLHUP | POLLNVAL)) ? socket_failed : 0));
  }
  return r;
}

// A loopback datagram socket sending to itself: a descriptor the poll loop can wait on.
wake_signal::wake_signal() {
  // Bound to port 0, the socket gets a free port, reads it back and connects to itself: send then
  // needs no address, and datagrams from other senders are not received. Non-blocking mode lets
  // drain stop at an empty queue.
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long on = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    return;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  fd_ = handle_of(s);
}
wake_signal::~wake_signal() {
  if (fd_ >= 0) closesocket(sock(fd_));
}
void wake_signal::signal() {
  char one = 1;
  if (fd_ >= 0) send(sock(fd_), &one, 1, 0);
}
void wake_signal::drain() {
  // Takes all pending datagrams, so several signals before a drain count as one wake-up.
  char buf[64];
  if (fd_ >= 0)
    while (recv(sock(fd_), buf, sizeof buf, 0) > 0) {
    }
}

std::vector<std::string> local_host_names() {
  // Names come out lower-case, without trailing dots or duplicates: host Box7.Lan gives box7.lan
  // and box7, and an equal full name is dropped.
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
  add(host);
  add(host.substr(0, host.find('.')));
  // The machine's full DNS name, as the system knows it: no look-up, so no wait.
  char full[256] = {};
  DWORD size = sizeof full;
  if (GetComputerNameExA(ComputerNameDnsFullyQualified, full, &size)) add(full);
  return names;
}
