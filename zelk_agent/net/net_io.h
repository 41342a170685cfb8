#pragma once
// Socket waits of the HTTP client. Every wait is cut into slices of at most socket_wait_slice_ms, so a
// stop from another thread and the request's deadline are seen promptly, whatever the peer does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "host/clock.h"

// The limits of one request, shared by the plain and the TLS path.
struct net_bounds {
  std::stop_token stop;                         // requested once the exchange must end
  uint64_t deadline = tick_never;               // the whole request (monotonic ms)
  uint32_t idle_ms = 0;                         // longest wait for one step to move (0: no bound of its own)
  bool cancelled = false;                       // a wait was ended by stop
  bool expired = false;                         // a wait was ended by the deadline

  // Checks stop and deadline, noting which one ended the request. True when it must end now.
  bool must_end();
  // Time left before the deadline, capped at cap_ms (0 stands for "no cap"): the bound of a step.
  uint32_t left_ms(uint32_t cap_ms) const;
};

// Waits until fd can be read (write = false) or written; 1 ready, 0 no progress within idle_ms,
// -1 ended by stop or deadline.
int net_wait(int fd, bool write, net_bounds& bounds);
// > 0 bytes, 0 peer closed, -1 failed, -2 no byte within idle_ms, -3 ended by stop or deadline.
long net_recv(int fd, void* data, size_t size, net_bounds& bounds);
// Like net_recv for one send; > 0 bytes taken.
long net_send(int fd, const void* data, size_t size, net_bounds& bounds);
// Sends everything; false on failure, time-out, stop or deadline.
bool net_send_all(int fd, const void* data, size_t size, net_bounds& bounds);

enum class net_connect_failure { none, unresolved, failed };
// Looks host up and connects to port, the two together within connect_timeout_ms and the bounds.
// The connected socket, or invalid_socket with why (and the look-up's message when unresolved).
int net_connect(const std::string& host, uint16_t port, uint32_t connect_timeout_ms, net_bounds& bounds,
                net_connect_failure& why, std::string& message);
