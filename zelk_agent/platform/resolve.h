#pragma once
// Bounded name look-ups: a look-up ends at its time limit or at the caller's stop, never later.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

// One address to connect to (a socket address of the system, kept as bytes).
struct socket_address {
  int family = 0;
  uint32_t length = 0;
  unsigned char bytes[128] = {};
};

enum class resolve_status { ok, not_found, timed_out, cancelled };

// Looks up host (a name, or an IPv4/IPv6 literal, which never asks anybody) for TCP on port within
// timeout_ms (0: the default of 10 s), asking stop at least every socket_wait_slice_ms. On ok, out
// holds the addresses in the order to try; otherwise message says why, in the system's words.
resolve_status resolve_host(const std::string& host, uint16_t port, uint32_t timeout_ms, std::stop_token stop,
                            std::vector<socket_address>& out, std::string* message = nullptr);

// The numeric text of an address ("127.0.0.1", "::1"), for libraries that look names up themselves
// (POSIX builds: the MQTT client is not part of the Windows build).
std::string socket_address_text(const socket_address& address);

// Connects to the first of addresses that answers, all within timeout_ms (0: no bound of its own).
int tcp_connect_addresses(const std::vector<socket_address>& addresses, uint32_t timeout_ms, connect_error* error,
                          std::stop_token stop = {});

// The 4 or 16 bytes of an IPv4 or IPv6 literal; false for anything else (names included).
bool ip_address_bytes(const std::string& text, std::string& bytes);

// Name servers to ask instead of the system's ("127.0.0.1:5353,..."; empty: the system's again).
// For tests; false where the platform cannot do it.
bool resolve_use_servers(const std::string& servers);
