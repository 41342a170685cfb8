#pragma once
// TCP sockets. Handles are plain ints; -1 is invalid.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

constexpr int invalid_socket = -1;

// Network start-up before the first socket (Winsock 2.2 on Windows, nothing on Linux) and its clean-up.
bool socket_startup();
void socket_cleanup();

enum class connect_error { none, resolve_failed, connect_failed, timed_out, cancelled };

// Long waits look at the caller's stop at least every socket_wait_slice_ms; a requested stop ends them.
constexpr uint32_t socket_wait_slice_ms = 200;

// Resolves host (name or IPv4/IPv6 literal) and connects within timeout_ms (0: system default).
// stop, when given, ends the attempt early with connect_error::cancelled.
int tcp_connect(const std::string& host, uint16_t port, uint32_t timeout_ms, connect_error* error = nullptr,
                std::stop_token stop = {});
// Binds to bind_address ("0.0.0.0" for all, "127.0.0.1" for loopback) on port (0: any free port).
int tcp_listen(const std::string& bind_address, uint16_t port);
uint16_t tcp_local_port(int fd);
// Waits at most timeout_ms for a connection; -1 on time-out or error (also once the socket is shut down).
int tcp_accept(int listen_fd, uint32_t timeout_ms);
// Receive and send time-outs in milliseconds (0: none).
bool tcp_set_timeouts(int fd, uint32_t recv_ms, uint32_t send_ms);
// Small writes go out at once instead of waiting for the peer to acknowledge the last one.
bool tcp_set_nodelay(int fd);
// Bounds the kernel's send buffer of a connection (a client that never reads pins no more than this).
bool tcp_set_send_buffer(int fd, int bytes);
// Sends everything; false on error or time-out.
bool tcp_send_all(int fd, const void* data, size_t size);
// > 0 bytes received, 0 peer closed, -1 error, -2 time-out (per the receive time-out or timeout_ms).
long tcp_send(int fd, const void* data, size_t size);
long tcp_recv(int fd, void* data, size_t size);
long tcp_recv_timeout(int fd, void* data, size_t size, uint32_t timeout_ms);
// Wakes threads blocked on fd (accept, recv) without closing it.
void tcp_shutdown(int fd);
void tcp_close(int fd);
std::string local_host_name();
// Peer address as text, for logs.
std::string tcp_peer_address(int fd);

// ---- the servers' event loop: sockets that are never waited on ----

// Makes accept on a listening socket return at once when no connection waits.
bool socket_set_nonblocking(int fd);
// Accepts one waiting connection without waiting; -1 when none. peer receives the peer's address.
int tcp_accept_now(int listen_fd, std::string* peer);
// Like tcp_recv / tcp_send, but never waits: -2 when nothing can move now.
long tcp_recv_now(int fd, void* data, size_t size);
long tcp_send_now(int fd, const void* data, size_t size);
// Address of this side of a connection, as text.
std::string tcp_local_address(int fd);

constexpr short socket_readable = 1;
constexpr short socket_writable = 2;
constexpr short socket_failed = 4;  // error or hang-up
struct socket_poll_entry {
  int fd = -1;
  short want = 0;  // socket_readable | socket_writable
  short got = 0;   // filled by socket_poll
};
// Waits at most timeout_ms (negative: no bound) for any entry; returns the number ready, 0 on time-out.
int socket_poll(socket_poll_entry* entries, size_t count, int timeout_ms);

// A descriptor that a poll loop includes so another thread can wake it.
class wake_signal {
public:
  wake_signal();
  ~wake_signal();
  wake_signal(const wake_signal&) = delete;
  wake_signal& operator=(const wake_signal&) = delete;
  int fd() const { return fd_; }
  void signal();
  void drain();

private:
  int fd_ = -1;
};

// Names of this machine: the host name, its first label, and the names /etc/hosts gives it.
std::vector<std::string> local_host_names();
