/*
 * Runs a getaddrinfo look-up of host and service only for its result code, returned as text, or
 * empty on success.
 */
#include "platform/resolve_error.h"

#include <winsock2.h>
#include <ws2tcpip.h>

std::string resolve_error_text(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (list) freeaddrinfo(list);
  if (rc == 0) return {};
  return gai_strerrorA(rc);
}
