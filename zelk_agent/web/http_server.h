#pragma once
// The agent's own small HTTP/1.1 servers: one request per connection, no keep-alive.
//
// Each server has one loop thread that accepts connections and reads their requests side by side
// (poll), so an idle or trickling client holds up nobody, and a few worker threads for the handlers that
// may block (file writes, serial ports, network transfers). Handlers of routes flagged route_inline are
// quick and run on the loop thread itself. Connections are bounded per server and per peer address; the
// request head must arrive within a few seconds and the whole request within 30 s.
//
// Long-lived answers (a live stream): a handler of a non-inline route builds the head of its answer in
// the response buffer and calls http_stream_take(response). That sends the head and hands the connection
// to the returned http_stream; the handler returns 0 with the buffer left empty and keeps (or passes on)
// the stream. The server neither reads from nor closes a taken connection; it still counts against the
// bounds until the stream is destroyed, and stopping the server shuts every stream down, so a writer
// blocked in http_stream::send wakes with false. Writes go through http_stream::send with a bound, never
// through the loop, so a slow stream client stops only its own writer.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/event.h"
#include "host/text.h"
#include "net/http_codes.h"

// Result codes of reading and parsing a request, besides the shared ones (net/http_codes.h).
constexpr int http_in_progress = -1;  // the request is not complete yet
constexpr int http_bad_framing = 101;
constexpr int http_receive_failed = 202;
constexpr int http_too_large = 413;

// Largest request (headers and body) the server accepts; beyond it the answer is 413.
constexpr size_t http_request_max_bytes = 1024 * 1024;
// A request must be complete within this time, however slowly its bytes trickle in (30 s).
uint32_t http_request_time_limit();
void http_set_request_time_limit(uint32_t ms);  // tests
// The request line and headers must be complete within this time (5 s).
constexpr uint32_t http_head_time_limit_ms = 5000;

struct http_request {
  text_buffer raw;  // the bytes as received
  int method = http_get;
  std::string path;                  // percent-decoded, up to the first "?"
  std::optional<std::string> query;  // percent-decoded text after the first "?"
  std::string headers;               // header lines after the request line, CRLF-separated
  std::string body;
};

// Collects the bytes of one request as they arrive, in any pieces.
struct http_request_reader {
  text_buffer raw;
  // http_in_progress until the request is complete (http_ok) or wrong (another result code).
  int feed(const void* data, size_t size);
  // Most bytes worth receiving next: never past the declared body.
  size_t wanted() const;
  bool head_complete() const { return header_end_ != std::string::npos; }

private:
  size_t header_end_ = std::string::npos;  // offset of the body once the blank line was seen
  size_t total_needed_ = 0;
};

struct server_instance;
using route_handler = int (*)(server_instance& server, const std::optional<std::string>& document_root,
                              const http_request& request, text_buffer& response);

// Route flags.
constexpr unsigned route_inline = 1;         // quick and non-blocking: runs on the loop thread
constexpr unsigned route_changes_state = 2;  // changes settings or the agent: one such handler at a time

struct route {
  int method;
  const char* pattern;
  bool requires_auth;  // protected: other sites refused, Basic credentials when AuthEnable is on
  route_handler handler;
  unsigned flags = 0;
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
  std::stop_source stop;
  // The listening socket; the mutex keeps a stopper from touching a descriptor the thread has closed.
  std::mutex listen_mutex;
  int listen_socket = -1;
  // Names a Host header may carry besides loopback addresses and the connection's own address
  // (lower case): localhost, this machine's names, AllowedHosts.
  std::vector<std::string> host_names;
  size_t max_connections = 128;          // per server
  size_t max_connections_per_peer = 64;  // per peer address
  // Long-lived answers: a share of the places above, so ordinary requests always find one.
  size_t max_streams = 16;
  size_t max_streams_per_peer = 4;
  size_t worker_count = 4;
  // Lines added to every answer (browser hardening), those the response headers set already left out.
  std::string security_headers;
};

struct server_runtime;  // loop, workers and connection counts of a running server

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
  std::shared_ptr<server_runtime> runtime;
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
// Connections the named server holds now (tests wait on it instead of pausing).
size_t server_connection_count(const std::string& section);
// Folder that servers created from now on take static files from (tests); empty restores the default.
void server_set_document_root(const std::string& folder);
// Route table that servers created from now on carry instead of the REST routes (tests of the server
// core); nullptr restores the REST routes.
void server_set_routes(const route* routes, size_t count);

// A connection handed over by http_stream_take (see the top of this file).
class http_stream {
public:
  ~http_stream();
  http_stream(const http_stream&) = delete;
  http_stream& operator=(const http_stream&) = delete;
  // Sends everything within timeout_ms; false when the client is gone, too slow, or the server stops.
  bool send(std::string_view data, uint32_t timeout_ms);
  const std::string& peer() const { return peer_; }
  // Whether the client closed its side (or the stream was ended): checked without waiting.
  bool client_gone();

private:
  friend std::unique_ptr<http_stream> http_stream_take(text_buffer& response);
  http_stream() = default;
  int fd_ = -1;
  std::string peer_;
  std::shared_ptr<server_runtime> runtime_;
};
// Inside a handler running on a worker: sends the response built so far and keeps the connection.
// nullptr when called elsewhere (an inline handler, no request) or when the head could not be sent. When
// the server or the peer has all its streams already, nullptr and the response holds a 503 to send instead.
std::unique_ptr<http_stream> http_stream_take(text_buffer& response);
// Inside a handler: whether the client is this machine, authentication is off, or the request carries
// valid credentials (routes that answer anyone but show some members only to those).
bool http_request_trusted(const http_request& request);
// Ends every open stream of every server (credentials changed: what a stream shows must be asked for again).
void http_streams_end_all();
// The send buffer a stream's socket gets.
constexpr int stream_send_buffer_bytes = 64 * 1024;

// Reads one whole request from a blocking socket (tests, fuzzing): the same rules as the server's loop.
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
// Whether a Host header value names this machine: localhost, a loopback address, local_address (the
// address the request arrived on) or one of names (lower case). The port, when given, must be a number.
bool host_is_allowed(std::string_view host, const std::vector<std::string>& names, std::string_view local_address);
// Failed Basic attempts per address: after 5 within a minute the address is refused (429) for a minute.
bool auth_throttled(const std::string& address);
void auth_failure_record(const std::string& address);
void auth_throttle_reset();  // tests
