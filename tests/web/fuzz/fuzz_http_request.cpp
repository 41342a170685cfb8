// Any bytes a client may send: framing, request line, percent-decoding, query and header look-ups.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "web/http_server.h"
#include "web/rest_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The whole input waits in the socket, then the peer's close ends the read.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::close(fds[1]);
  http_request request;
  int code = http_request_read(fds[0], 50, request.raw);
  ::close(fds[0]);
  if (code != http_ok) return 0;
  if (http_request_parse(request) != http_ok) return 0;
  for (const route& r : rest_routes) (void)route_matches(r.pattern, request.path);
  (void)url_query_get(request.query, "section");
  (void)url_query_get(request.query, "port");
  (void)http_header_get(request.headers, "Authorization");
  if (auto type = http_header_get(request.headers, "Content-Type")) (void)type->size();
  return 0;
}
