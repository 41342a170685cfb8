// The response reader and parser on arbitrary bytes, delivered in pieces whose sizes the input picks.
// The first byte chooses the method and how the source ends (closed or timed out).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/http_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t control = data[0];
  uint8_t piece = static_cast<uint8_t>(data[1] % 64 + 1);
  const char* p = reinterpret_cast<const char*>(data + 2);
  size_t left = size - 2;
  int method = control % 3;
  long end = (control & 0x10) ? -2 : 0;
  size_t total = left;
  http_recv_fn recv = [&](void* buf, size_t want) -> long {
    if (want == 0 || want > 1025) std::abort();
    if (left == 0) return end;
    size_t n = std::min({want, left, static_cast<size_t>(piece)});
    std::memcpy(buf, p, n);
    p += n;
    left -= n;
    return static_cast<long>(n);
  };
  const uint64_t max_size = 1 << 16;
  std::string buffer;
  int rc = http_response_read(recv, method, max_size, buffer);
  if (rc != 0) return 0;
  if (buffer.size() > max_size || buffer.size() > total) std::abort();
  http_response r;
  rc = http_response_parse(std::move(buffer), r);
  if (rc != 0 && rc != 101) std::abort();
  if (rc != 0) return 0;
  if (r.body_offset + r.body_length != r.raw.size()) std::abort();
  if (r.body()[r.body_length] != '\0') std::abort();
  if (r.header_offset + r.header_length > r.body_offset) std::abort();
  return 0;
}
