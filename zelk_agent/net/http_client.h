#pragma once
// Outgoing HTTP/1.1 over plain TCP or TLS. Synchronous; every caller owns its own http_conn.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_codes.h"
#include "net/tls.h"

// Result codes of the transport besides the shared ones (net/http_codes.h). Negative values are Mbed TLS codes.
enum : int {
  http_bad_url = 100,
  http_bad_response = 101,
  http_bad_scheme = 103,
  http_not_connected = 104,
  http_not_handled = 105,
  http_connect_failed = 200,
  http_send_failed = 201,
  http_recv_failed = 202,
  http_unresolved = 206,
  // The exchange was ended by http_conn::stop. Not a communication error: nothing is known about the peer.
  http_cancelled = 207,
};

// One connection record. Plain connections are reopened by every request; a TLS connection is kept
// for the next request to the same host until http_conn_close (also run by the destructor).
struct http_conn {
  bool connected = false;
  bool tls = false;
  bool skip_verification = false;  // set before each request sequence; http_conn_close clears it
  std::optional<std::string> host;
  std::string route;  // "host:port" of the proxy the connection goes through, empty when direct
  int socket = -1;
  tls_context_ptr tls_ctx;
  // Set by the owner, kept by http_conn_close: the stop of a reader instance or of the agent. Looked at
  // on the requesting thread by every wait (connect, TLS handshake, send, receive) at least every 200 ms,
  // so a stop ends a request within about 200 ms: the connection is then closed and http_client_request
  // returns http_cancelled. May have no source.
  std::stop_token stop;

  http_conn() = default;
  ~http_conn();
  http_conn(const http_conn&) = delete;
  http_conn& operator=(const http_conn&) = delete;
};

// Closes the connection (TLS close-notify, shutdown, close) and zeroes the record. Safe when never used.
void http_conn_close(http_conn& conn);

struct http_url {
  std::optional<std::string> full, scheme, host, port, path, query, fragment, user, password;
};

// 0, 100 (malformed) or 2.
int url_parse(std::string_view url, http_url& out);

// The response as received: the header section followed by the body (chunk framing removed).
struct http_response {
  std::string raw;         // always NUL-terminated (std::string)
  int status = 0;
  std::string reason;      // first word of the reason phrase
  size_t header_offset = 0, header_length = 0;
  size_t body_offset = 0;
  uint32_t body_length = 0;

  uint64_t raw_length() const { return raw.size(); }
  // Header lines separated by CRLF, without the blank line; use http_header_get (host/text.h) on it.
  std::string_view headers() const { return std::string_view(raw).substr(header_offset, header_length); }
  // NUL-terminated body text.
  const char* body() const { return raw.c_str() + body_offset; }
  std::string_view body_view() const { return std::string_view(raw).substr(body_offset, body_length); }
};

// Sends one request and reads one response. extra_headers: lines each ending in CRLF, or null.
// user/password: null when absent (an empty password still adds the ':'). On 0 the response is
// filled; on any other code it is left empty. Waits are bounded by [Net] ConnectTimeout and
// RecvTimeout, the whole request by [Net] RequestTimeout, and the response size by [Net]
// MaxResponseSize; conn.stop ends any wait early (http_cancelled).
int http_client_request(http_conn& conn, int method, std::string_view url, const char* extra_headers,
                        const char* user, const char* password, const void* body, size_t body_length,
                        http_response& response);

// Builds the request text for a parsed URL (no spaces after header colons).
int http_request_format(int method, const http_url& url, const char* extra_headers, const char* user,
                        const char* password, const void* body, size_t body_length, std::string& out);

// Placeholder expansion for tap URLs and headers: "%%", "%(name)", "%x" (one-character name) and
// "%hh" byte escapes. A name matches a row exactly (case-insensitive), else the first row it prefixes.
struct template_pair {
  const char* name;
  std::optional<std::string> value;
};
using template_table = std::array<template_pair, 12>;  // rows left empty have no name
std::string template_expand(std::string_view text, const template_table& table);

// first + second (a copy of second when first is absent).
std::string text_concat(std::optional<std::string> first, std::string_view second);

// Settings that bound the client, read at each use; defaults in one table in http_client.cpp.
// A value of 0 gives the default (time-outs) or the largest reportable size (4 GiB - 1).
uint32_t http_connect_timeout_ms();   // [Net] ConnectTimeout: name look-up and connect, default 10000 ms
uint32_t http_recv_timeout_ms();      // [Net] RecvTimeout: longest wait for the next byte, default 30000 ms
uint64_t http_max_response_size();    // [Net] MaxResponseSize, default 268435456 bytes
uint32_t http_request_timeout_ms();   // [Net] RequestTimeout: a whole request, default 120000 ms
