#pragma once
// Response framing of the HTTP client, separated from the sockets so that tests and fuzzers can
// drive it with any byte source.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/http_client.h"

// One receive: > 0 bytes, 0 peer closed, < 0 failed or timed out.
using http_recv_fn = std::function<long(void* data, size_t size)>;

// Reads one response into buffer (header section, then body; chunk framing removed). method tells
// whether a body can follow (HEAD has none). max_size bounds the bytes held. 0 or a result code.
int http_response_read(const http_recv_fn& recv, int method, uint64_t max_size, std::string& buffer);
// Decodes a chunked body that follows header_length bytes of buffer, receiving more as needed.
int http_chunked_decode(const http_recv_fn& recv, std::string& buffer, size_t header_length, uint64_t max_size);
// Moves a complete response into out: status line, header block, body. 0 or 101.
int http_response_parse(std::string&& buffer, http_response& out);

// Defaults of the client's settings, one row per key.
struct net_setting_default {
  const char* section;
  const char* key;
  uint64_t value;
};
extern const net_setting_default net_setting_defaults[4];

// Personalisation of the random generator seed; the same 12 bytes for every connection.
inline constexpr char tls_drbg_personalisation[] = "zelk-agent-1";
static_assert(sizeof tls_drbg_personalisation - 1 == 12);
