#pragma once
// Shared by the server's own source files: the request text (http_request.cpp), the gate (http_gate.cpp),
// the connection loop (http_loop.cpp), static files (static_files.cpp) and the server list (http_server.cpp).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/socket.h"
#include "web/http_server.h"

// Largest piece read from a socket at once.
constexpr size_t recv_chunk = 4096;

// Loop, workers and connection counts of one running server. Shared with the streams it handed out, so
// their counts and shut-down outlive the server record.
struct server_runtime {
  std::mutex mutex;  // counts, streams, stopping
  size_t total = 0;
  std::unordered_map<std::string, size_t> per_peer;
  std::vector<int> streams;
  size_t stream_total = 0;
  std::unordered_map<std::string, size_t> stream_per_peer;
  bool stopping = false;

  wake_signal wake;  // wakes the loop: a worker gave a connection back, or the server stops

  std::mutex queue_mutex;
  std::condition_variable queue_cond;
  std::deque<std::unique_ptr<struct web_job>> jobs;
  std::vector<std::thread> workers;

  void release(const std::string& peer) {
    std::lock_guard guard(mutex);
    if (total) --total;
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
};

// ---- connections ----

struct web_connection {
  int fd = invalid_socket;
  std::string peer;
  std::shared_ptr<server_runtime> runtime;
  http_request_reader reader;
  uint64_t accepted_at = 0;
  uint64_t last_activity = 0;
  // A quick answer the loop writes as the client takes it.
  bool writing = false;
  std::string out;
  size_t sent = 0;
  uint64_t write_deadline = 0;

  web_connection() = default;
  web_connection(const web_connection&) = delete;
  web_connection& operator=(const web_connection&) = delete;
  ~web_connection() {
    if (fd == invalid_socket) return;
    tcp_close(fd);
    runtime->release(peer);
  }
};

// A request handed to a worker.
struct web_job {
  std::unique_ptr<web_connection> conn;
  http_request request;
  const route* matched = nullptr;
  text_buffer response;  // already decided when not empty
  bool drain = false;    // the client may still be sending (413)
};

// ---- request text ----
// The server's response headers followed by "Content-Type: text/plain": answers the server decides itself.
std::string default_headers(const http_server_config& config);

// ---- the gate ----
// Lower case, blanks and a trailing dot removed: the form host names are compared in.
std::string host_name_form(std::string_view name);
// Names a Host header may carry for the server of section: localhost, this machine's names, AllowedHosts.
std::vector<std::string> allowed_host_names(const std::string& section);
// Connection and stream bounds of the server of section.
void connection_bounds_read(const std::string& section, http_server_config& config);
// The hardening lines every answer gets, those response_headers set already left out.
std::string hardening_lines(const std::string& response_headers);
// Inserts the hardening lines into a complete head.
std::string with_security_headers(const http_server_config& config, std::string&& response);
// Everything that is decided before a handler runs: framing errors, the host, the route and its access
// rules. True when the response is complete; otherwise matched names the route (or nullptr: static file).
bool check_request(http_server_config& config, const web_connection& conn, int code, const http_request& request,
                   const route*& matched, text_buffer& response);
// Takes a connection place for peer; false at a bound (peer_full tells which one).
bool connection_place_take(server_runtime& rt, const http_server_config& config, const std::string& peer,
                           bool& peer_full);
// Takes a stream place for the connection fd of peer; false when the server stops or at a bound (then
// response holds the 503 to send).
bool stream_place_take(server_runtime& rt, const http_server_config& config, int fd, const std::string& peer,
                       text_buffer& response);

// ---- the connection loop ----
// Server and client of the request whose handler runs on this thread; nullptr outside a handler.
const http_server_config* handler_config();
const std::string* handler_peer();
// Listens, serves until stopped, joins its workers.
void server_thread(server_instance* server);
// Stops the server's loop, workers and streams and joins its thread.
void server_stop(server_instance& server);
