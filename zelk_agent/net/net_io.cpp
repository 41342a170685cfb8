/*
 * Bounds each socket step of a request by a stop request, a deadline and an idle limit. Sends and
 * receives go through net_wait, which polls in short slices and asks must_end before each one,
 * while net_connect hands the remaining time and the stop token to the resolver and the connector.
 * One net_bounds is passed by reference through the steps, so its flags tell the caller afterwards
 * which limit ended them.
 */
#include "net/net_io.h"

#include <algorithm>

#include "platform/resolve.h"
#include "platform/socket.h"

// Stop is tested first, so it wins when the deadline has passed too. The flags are not cleared
// here: once one is set, later calls keep returning true.
bool net_bounds::must_end() {
  if (stop.stop_requested()) cancelled = true;
  else if (deadline != tick_never && tick_ms() >= deadline) expired = true;
  return cancelled || expired;
}

uint32_t net_bounds::left_ms(uint32_t cap_ms) const {
  if (deadline == tick_never) return cap_ms;
  uint64_t now = tick_ms();
  uint64_t left = deadline > now ? deadline - now : 0;
  if (left == 0) left = 1;  // 0 would mean "no bound"; the next check ends the request
  if (cap_ms && left > cap_ms) left = cap_ms;
  return static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
}

int net_wait(int fd, bool write, net_bounds& bounds) {
  uint64_t start = tick_ms();
  for (;;) {
    if (bounds.must_end()) return -1;
    uint64_t now = tick_ms();
    uint64_t slice = socket_wait_slice_ms;
    if (bounds.idle_ms) {
      uint64_t spent = now - start;
      if (spent >= bounds.idle_ms) return 0;
      // Keeps the last slice from overshooting the idle bound: with idle_ms 5000 and 4990 ms
      // spent, the poll lasts at most 10 ms.
      slice = std::min<uint64_t>(slice, bounds.idle_ms - spent);
    }
    if (bounds.deadline != tick_never) slice = std::min<uint64_t>(slice, bounds.deadline > now ? bounds.deadline - now : 0);
    socket_poll_entry entry{fd, static_cast<short>(write ? socket_writable : socket_readable), 0};
    if (socket_poll(&entry, 1, static_cast<int>(slice)) > 0 && entry.got) return 1;
  }
}

long net_recv(int fd, void* data, size_t size, net_bounds& bounds) {
  for (;;) {
    int ready = net_wait(fd, false, bounds);
    if (ready < 0) return -3;
    // The idle time-out cannot stay 0 here, because 0 from a receive means the peer closed.
    if (ready == 0) return -2;
    long n = tcp_recv_now(fd, data, size);
    if (n != -2) return n;  // -2: woken without data after all; wait again
  }
}

long net_send(int fd, const void* data, size_t size, net_bounds& bounds) {
  for (;;) {
    int ready = net_wait(fd, true, bounds);
    if (ready < 0) return -3;
    if (ready == 0) return -2;
    long n = tcp_send_now(fd, data, size);
    if (n != -2) return n;
  }
}

bool net_send_all(int fd, const void* data, size_t size, net_bounds& bounds) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Each send starts a new idle period, while the deadline in bounds covers the whole loop.
    long n = net_send(fd, p, size, bounds);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int net_connect(const std::string& host, uint16_t port, uint32_t connect_timeout_ms, net_bounds& bounds,
                net_connect_failure& why, std::string& message) {
  why = net_connect_failure::failed;
  message.clear();
  if (bounds.must_end()) return invalid_socket;
  uint64_t connect_deadline = tick_ms() + connect_timeout_ms;
  std::vector<socket_address> addresses;
  resolve_status rs = resolve_host(host, port, bounds.left_ms(connect_timeout_ms), bounds.stop, addresses, &message);
  if (rs != resolve_status::ok) {
    // A look-up cut by the request's deadline or by stop is noted as such; otherwise the name is unknown.
    if (bounds.must_end()) return invalid_socket;
    why = net_connect_failure::unresolved;
    return invalid_socket;
  }
  uint64_t now = tick_ms();
  // The look-up and the connect share one allowance: of 5000 ms, a look-up taking 2000 leaves
  // 3000. Used up, it becomes 1, since left_ms reads 0 as "no cap".
  uint32_t left = connect_deadline > now ? static_cast<uint32_t>(connect_deadline - now) : 1;
  connect_error err = connect_error::none;
  int fd = tcp_connect_addresses(addresses, bounds.left_ms(left), &err, bounds.stop);
  if (fd == invalid_socket) {
    // Called only to record in bounds whether stop or the deadline cut the attempt short.
    bounds.must_end();
    return invalid_socket;
  }
  why = net_connect_failure::none;
  return fd;
}
