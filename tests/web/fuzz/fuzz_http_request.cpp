// Any bytes a client may send, in any pieces: framing, request line, percent-decoding, query and header
// look-ups, and the host and other-site checks. The first byte sets the size of the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "web/http_server.h"
#include "web/rest_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0] % 64) + 1;
  ++data;
  --size;
  http_request_reader reader;
  int code = http_in_progress;
  for (size_t done = 0; done < size && code == http_in_progress;) {
    size_t n = std::min(piece, std::min(size - done, reader.wanted() ? reader.wanted() : size_t(1)));
    code = reader.feed(data + done, n);
    done += n;
  }
  if (code != http_ok) return 0;
  http_request request;
  request.raw = std::move(reader.raw);
  if (http_request_parse(request) != http_ok) return 0;
  for (const route& r : rest_routes) (void)route_matches(r.pattern, request.path);
  (void)url_query_get(request.query, "section");
  (void)url_query_get(request.query, "port");
  (void)http_header_get(request.headers, "Authorization");
  if (auto type = http_header_get(request.headers, "Content-Type")) (void)type->size();
  if (auto host = http_header_get(request.headers, "Host"))
    (void)host_is_allowed(*host, {"localhost", "agent.example"}, "192.0.2.1");
  (void)request_from_other_site(request.headers);
  return 0;
}
