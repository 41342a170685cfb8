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

// The proxy a request goes through.
struct http_proxy {
  bool use = false;           // false: the request goes direct
  bool unusable = false;      // a proxy is configured but is no http:// proxy address: nothing is sent
  std::string host;           // as written (an IPv6 address in brackets)
  uint16_t port = 80;
  std::string authorization;  // "Basic ..." or empty; never logged
  std::string origin;         // "[Net] Proxy" or the environment variable it came from, for log lines
  // "host:port" of the proxy, empty when direct: a kept connection serves only the same route.
  std::string key() const { return use ? host + ":" + std::to_string(port) : std::string(); }
};
// The proxy for a request to host over scheme ("http" or "https"): [Net] Proxy when the key is
// present (an empty value means direct), otherwise https_proxy / http_proxy from the environment
// (lower or upper case). Hosts named by [Net] NoProxy (or no_proxy / NO_PROXY when that key is
// absent) go direct.
http_proxy http_proxy_for(std::string_view scheme, std::string_view host);
// Parses "http://[user:password@]host[:port]" (the scheme may be left out; port 80 when none;
// user and password percent-decoded) into out; false when it is not such an address.
bool http_proxy_parse(std::string_view text, http_proxy& out);
// True when a comma-separated list names host: "*" (every host), host names, domain suffixes
// ("example.com" or ".example.com": it and its sub-domains), addresses and ranges ("10.0.0.0/8").
bool http_no_proxy_match(std::string_view list, std::string_view host);
