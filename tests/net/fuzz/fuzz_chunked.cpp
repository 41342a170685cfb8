// The chunked decoder on arbitrary bytes after a fixed header section, checked against a small
// independent decoder: when both finish, they must agree on the body.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "net/http_internal.h"

namespace {

// Reference: strict sizes, extensions ignored, data followed by CRLF, trailers up to a blank line.
std::optional<std::string> reference_decode(const std::string& in) {
  std::string body;
  size_t pos = 0;
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    size_t i = pos;
    uint64_t n = 0;
    while (i < eol && std::isxdigit(static_cast<unsigned char>(in[i]))) {
      // Checked before each multiplication, so n stays below 2^25 and the sums further down cannot
      // overflow. Larger sizes count as undecodable.
      if (n > (1u << 20)) return std::nullopt;
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(in[i])));
      // For "1a", n goes from 1 to 1 * 16 + 10 = 26.
      n = n * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++i;
    }
    if (i == pos) return std::nullopt;
    pos = eol + 2;
    if (n == 0) break;
    // The size test comes first because compare throws when its position lies past the end.
    if (in.size() < pos + n + 2 || in.compare(pos + n, 2, "\r\n") != 0) return std::nullopt;
    body.append(in, pos, n);
    pos += n + 2;
  }
  for (;;) {
    // pos always follows a CRLF that was found, so it is at most in.size() and compare cannot
    // throw. Bytes after the blank line are ignored.
    if (in.compare(pos, 2, "\r\n") == 0) return body;
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    pos = eol + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first input byte sets the largest piece per read, 1 to 32 bytes, so chunk headers and data
  // get split at varying places.
  uint8_t piece = static_cast<uint8_t>(data[0] % 32 + 1);
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t offset = 0;
  http_recv_fn recv = [&](void* buf, size_t want) -> long {
    // The decoder must ask for 1 to 1025 bytes at a time; anything else counts as a failure.
    if (want == 0 || want > 1025) std::abort();
    if (offset >= in.size()) return 0;
    size_t n = std::min({want, in.size() - offset, static_cast<size_t>(piece)});
    std::memcpy(buf, in.data() + offset, n);
    offset += n;
    return static_cast<long>(n);
  };
  std::string buffer = head;
  int rc = http_chunked_decode(recv, buffer, head.size(), 1 << 20);
  auto expected = reference_decode(in);
  // Success needs the reference to succeed with the same body, and the header section must still
  // stand unchanged in front of it.
  if (rc == 0) {
    if (!expected || buffer != head + *expected) std::abort();
  } else if (rc == 101 || rc == 202) {
    // Refusing input that the reference accepts is allowed only when header and body together
    // exceed the 1 << 20 limit.
    if (expected && expected->size() + head.size() <= (1u << 20)) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
