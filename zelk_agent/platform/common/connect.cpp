// Look-up and connect under one time limit; the same on every platform once the look-up is bounded.
#include <chrono>

#include "platform/resolve.h"
#include "platform/socket.h"

namespace {
// The steady clock keeps the time limit right when the wall clock is set during a connect.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

int tcp_connect(const std::string& host, uint16_t port, uint32_t timeout_ms, connect_error* error,
                std::stop_token stop) {
  if (error) *error = connect_error::none;
  uint64_t start = now_ms();
  std::vector<socket_address> addresses;
  resolve_status rs = resolve_host(host, port, timeout_ms, stop, addresses);
  if (rs != resolve_status::ok) {
    if (error) *error = rs == resolve_status::cancelled ? connect_error::cancelled : connect_error::resolve_failed;
    return invalid_socket;
  }
  // What the look-up used is taken off the limit: 5000 ms with 1200 spent leaves 3800. Once it is
  // used up, 1 is passed, because 0 is what goes on when the caller gave no limit.
  uint32_t left = 0;
  if (timeout_ms) {
    uint64_t spent = now_ms() - start;
    left = spent >= timeout_ms ? 1 : uint32_t(timeout_ms - spent);
  }
  return tcp_connect_addresses(addresses, left, error, stop);
}
