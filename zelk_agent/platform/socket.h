#pragma once
// TCP sockets. Handles are plain ints; -1 is invalid.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int invalid_socket = -1;

enum class connect_error { none, resolve_failed, connect_failed, timed_out };

// Resolves host (name or IPv4/IPv6 literal) and connects within timeout_ms (0: system default).
int tcp_connect(const std::string& host, uint16_t port, uint32_t timeout_ms, connect_error* error = nullptr);
// Binds to bind_address ("0.0.0.0" for all, "127.0.0.1" for loopback) on port (0: any free port).
int tcp_listen(const std::string& bind_address, uint16_t port);
uint16_t tcp_local_port(int fd);
// Waits at most timeout_ms for a connection; -1 on time-out or error (also once the socket is shut down).
int tcp_accept(int listen_fd, uint32_t timeout_ms);
// Receive and send time-outs in milliseconds (0: none).
bool tcp_set_timeouts(int fd, uint32_t recv_ms, uint32_t send_ms);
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
