#pragma once
// The agent's own small HTTP/1.1 servers: one request per connection, one connection at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/event.h"
#include "host/text.h"

// Result codes of reading and parsing a request.
constexpr int http_ok = 0;
constexpr int http_out_of_memory = 2;
constexpr int http_bad_framing = 101;
constexpr int http_bad_request_line = 102;
constexpr int http_receive_failed = 202;
constexpr int http_too_large = 413;

// Largest request (headers and body) the server accepts; beyond it the answer is 413.
constexpr size_t http_request_max_bytes = 1024 * 1024;
// A request must be complete within this time, however slowly its bytes trickle in (30 s).
uint32_t http_request_time_limit();
void http_set_request_time_limit(uint32_t ms);  // tests

constexpr int http_get = 0;
constexpr int http_post = 1;
constexpr int http_head = 2;

struct http_request {
  text_buffer raw;  // the bytes as received
  int method = http_get;
  std::string path;                  // percent-decoded, up to the first "?"
  std::optional<std::string> query;  // percent-decoded text after the first "?"
  std::string headers;               // header lines after the request line, CRLF-separated
  std::string body;
};

struct server_instance;
using route_handler = int (*)(server_instance& server, const std::optional<std::string>& document_root,
                              const http_request& request, text_buffer& response);

struct route {
  int method;
  const char* pattern;
  bool requires_auth;
  route_handler handler;
};

using authorize_fn = bool (*)(server_instance& server, const std::optional<std::string>& user,
                              const std::optional<std::string>& password);

struct http_server_config {
  uint16_t port = 9190;
  std::optional<std::string> document_root;  // absent: no static files
  std::string response_headers;              // extra header lines, CRLF-separated, no trailing CRLF
  uint32_t recv_timeout_ms = 500;
  uint32_t send_timeout_ms = 500;
  authorize_fn authorize = nullptr;
  const route* routes = nullptr;
  size_t route_count = 0;
  server_instance* user_data = nullptr;
  std::atomic<bool> stop{false};
  // The listening socket; the mutex keeps a stopper from touching a descriptor the thread has closed.
  std::mutex listen_mutex;
  int listen_socket = -1;
};

struct server_instance {
  std::string name;           // settings section, at most 63 characters
  std::string document_root;  // folder of the program + /config_ui
  std::string response_headers;
  bool config_server = true;
  bool tap_server = false;
  http_server_config config;
  std::thread thread;
  event listening_attempted;  // set once the thread has tried to listen
  uint16_t bound_port = 0;    // port actually listened on, 0 when listening failed
};

// Starts (or replaces) the server configured by section `section`. False when it could not start.
bool server_start(const std::string& section);
// Detaches every server and stops and joins each one (the run loop logs around it).
void server_stop_all();
// The whole stop with its log lines: "Stopping all servers", all servers, the tap queue,
// "All servers stopped".
void web_stop_all();
// Port the named running server listens on; 0 when none (or its port could not be bound).
uint16_t server_listen_port(const std::string& section);
// Folder that servers created from now on take static files from (tests); empty restores the default.
void server_set_document_root(const std::string& folder);

// Serves one accepted connection: reads one request, answers, returns (the caller closes).
void http_handle_connection(http_server_config& config, int fd);

int http_request_read(int fd, uint32_t recv_timeout_ms, text_buffer& out);
int http_request_parse(http_request& request);
bool route_matches(std::string_view pattern, std::string_view path);
void url_decode(std::string& text);
std::optional<std::string> url_query_get(const std::optional<std::string>& query, std::string_view name);

// Status line, header block (+ CRLF), Content-Length when there is a body, blank line, body.
int http_response_build(int status, const std::optional<std::string>& headers,
                        const std::optional<std::string_view>& body, text_buffer& response);
const char* http_status_reason(int status);
// The response headers followed by the Content-Type line for the extension (".json", ".txt", ...).
std::string content_type_headers(const http_server_config& config, const std::optional<std::string>& extension);
// Base64 of SHA-256 of the text: 44 characters.
std::string credential_hash(std::string_view text);

bool authorize_request(server_instance& server, const std::optional<std::string>& user,
                       const std::optional<std::string>& password);
int serve_static_file(const http_server_config& config, const http_request& request, text_buffer& response);

// Runs after the response of the current request has been sent (used by /restart).
void http_after_response(void (*action)());
// Protected routes answer other hosts only when authentication is on.
bool address_is_loopback(std::string_view address);
// A browser request made by a page of another site (Sec-Fetch-Site, or an Origin that is not the Host).
bool request_from_other_site(std::string_view headers);
