#include "web/http_server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <unordered_map>


#include "host/clock.h"
#include "host/ini.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/sha256.h"
#include "host/watchdog.h"
#include "host/metrics.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "web/rest_api.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"
#include "web/web_internal.h"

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


namespace {
// Newest first, as servers are inserted at the head.
std::list<std::unique_ptr<server_instance>> servers_;
std::mutex document_root_mutex_;
std::string document_root_override_;
const route* routes_override_ = nullptr;
size_t routes_override_count_ = 0;

thread_local void (*after_response_)() = nullptr;
std::atomic<uint32_t> request_time_limit_ms_{30000};

// Handlers that change settings or the agent run one at a time, as if there were one connection.
std::timed_mutex state_mutex_;
constexpr uint32_t state_wait_ms = 30000;

constexpr uint32_t listen_wait_ms = 2000;
constexpr size_t recv_chunk = 4096;
constexpr size_t read_per_turn = 64 * 1024;  // one connection's share of a loop turn

// Failed Basic attempts.
constexpr size_t throttle_failures = 5;
constexpr uint64_t throttle_window_ms = 60000;
constexpr uint64_t throttle_block_ms = 60000;
constexpr size_t throttle_max_addresses = 4096;
struct throttle_entry {
  std::deque<uint64_t> failures;
  uint64_t blocked_until = 0;
};
std::mutex throttle_mutex_;
std::unordered_map<std::string, throttle_entry> throttle_;

struct status_reason {
  int code;
  const char* reason;
};
constexpr status_reason status_table[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permantely"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gond"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "Url Too Long"},
    {415, "Unsupported Method"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};



struct content_type {
  const char* extension;
  const char* header;
};
constexpr content_type content_types[] = {
    {".html", "Content-Type: text/html"},
    {".htm", "Content-Type: text/html"},
    {".txt", "Content-Type: text/plain"},
    {".css", "Content-Type: text/css"},
    {".xml", "Content-Type: application/xml"},
    {".json", "Content-Type: application/json"},
    {".js", "Content-Type: application/javascript"},
    {".gif", "Content-Type: image/gif"},
    {".jpg", "Content-Type: image/jpg"},
    {".jpeg", "Content-Type: image/jpg"},
    {".png", "Content-Type: image/png"},
    {".svg", "Content-Type: image/svg+xml"},
};

// Browser hardening on every answer; a line the server's own response headers set already is left to them.
struct hardening_header {
  const char* name;
  const char* line;
};
constexpr hardening_header hardening_headers[] = {
    {"X-Content-Type-Options", "X-Content-Type-Options: nosniff"},
    {"Referrer-Policy", "Referrer-Policy: no-referrer"},
    {"X-Frame-Options", "X-Frame-Options: DENY"},
    {"Content-Security-Policy", "Content-Security-Policy: frame-ancestors 'none'"},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string program_document_root() {
  std::lock_guard guard(document_root_mutex_);
  if (!document_root_override_.empty()) return document_root_override_;
  return executable_dir() + "/config_ui";
}

std::string host_name_form(std::string_view name) {
  std::string out = to_lower_ascii(trim_blanks(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Four decimal numbers of at most 255: the only form of an IPv4 address a browser sends.
bool parse_ipv4(std::string_view text, unsigned char out[4]) {
  size_t part = 0, pos = 0;
  while (part < 4) {
    size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    out[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

std::unique_ptr<server_instance> server_create(const std::string& section) {
  auto server = std::make_unique<server_instance>();
  server->name = cut(section, 63);
  server->config_server = settings_read_uint(section, "ConfigServer", 1) != 0;
  server->tap_server = settings_read_uint(section, "TapServer", 0) != 0;
  std::string headers_section = settings_read_string(section, "ResponseHeaders", "", 64);
  if (!headers_section.empty()) {
    for (const auto& [key, value] : settings_section_entries(headers_section)) {
      std::string v = cut(value, 1023);
      if (v.empty()) continue;
      if (!server->response_headers.empty()) server->response_headers += "\r\n";
      server->response_headers += key + ":" + v;
    }
  }
  http_server_config& config = server->config;
  config.port = uint16_t(settings_read_uint(section, "Port", 9190) & 0xFFFF);
  server->document_root = program_document_root();
  config.send_timeout_ms = settings_read_uint(section, "SendTimeout", 500);
  config.recv_timeout_ms = settings_read_uint(section, "RecvTimeout", 500);
  if (server->config_server) config.document_root = server->document_root;
  config.response_headers = server->response_headers;
  config.authorize = authorize_request;
  {
    std::lock_guard guard(document_root_mutex_);
    config.routes = routes_override_ ? routes_override_ : rest_routes;
    config.route_count = routes_override_ ? routes_override_count_ : rest_route_count;
  }
  config.user_data = server.get();
  config.host_names.push_back("localhost");
  for (const auto& name : local_host_names()) config.host_names.push_back(host_name_form(name));
  // Names users give this machine in their own DNS.
  std::string allowed = settings_read_string(section, "AllowedHosts", "", 1024);
  for (size_t pos = 0; pos <= allowed.size();) {
    size_t comma = allowed.find(',', pos);
    if (comma == std::string::npos) comma = allowed.size();
    std::string name = host_name_form(std::string_view(allowed).substr(pos, comma - pos));
    if (!name.empty()) config.host_names.push_back(name);
    pos = comma + 1;
  }
  config.max_connections = std::max<uint32_t>(1, settings_read_uint(section, "MaxConnections", 128));
  config.max_connections_per_peer = std::max<uint32_t>(1, settings_read_uint(section, "MaxConnectionsPerPeer", 64));
  // Streams never take more than half of the places, so the other routes still answer.
  config.max_streams = std::min<size_t>(settings_read_uint(section, "MaxStreams", 16), config.max_connections / 2);
  config.max_streams_per_peer =
      std::min<size_t>(settings_read_uint(section, "MaxStreamsPerPeer", 4), config.max_connections_per_peer / 2);
  for (const auto& h : hardening_headers)
    if (!http_header_get(config.response_headers, h.name)) config.security_headers += std::string(h.line) + "\r\n";
  server->runtime = std::make_shared<server_runtime>();
  return server;
}

// The connection whose handler runs on this worker (http_stream_take).
thread_local web_connection* current_connection_ = nullptr;
thread_local const http_server_config* current_config_ = nullptr;
// The address of the client whose request a handler answers (inline handlers included).
thread_local const std::string* current_peer_ = nullptr;

uint32_t bounded(uint32_t ms) { return ms ? ms : http_request_time_limit(); }

std::string default_headers(const http_server_config& config) {
  std::string block = config.response_headers;
  if (!block.empty()) block += "\r\n";
  return block + "Content-Type: text/plain";
}

// The hardening lines go in just before the blank line that ends the head.
std::string with_security_headers(const http_server_config& config, std::string&& response) {
  if (config.security_headers.empty()) return std::move(response);
  size_t blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return std::move(response);
  response.insert(blank + 2, config.security_headers);
  return std::move(response);
}

// After an early answer the client may still be sending; reading a little of it keeps the close from
// resetting the connection before the client has read the answer.
void drain_input(int fd) {
  char scratch[4096];
  uint64_t deadline = tick_ms() + 200;
  size_t total = 0;
  while (total < 4 * 1024 * 1024) {
    uint64_t now = tick_ms();
    if (now >= deadline) break;
    long n = tcp_recv_timeout(fd, scratch, sizeof scratch, uint32_t(deadline - now));
    if (n <= 0) break;
    total += size_t(n);
  }
}

bool basic_credentials_valid(const http_server_config& config, const http_request& request, bool& presented) {
  presented = false;
  auto header = http_header_get(request.headers, "Authorization");
  if (!header) return false;
  presented = true;
  std::string_view value = *header;
  size_t space = value.find(' ');
  std::string_view scheme = value.substr(0, space);
  std::string_view encoded;
  if (space != std::string_view::npos) {
    encoded = value.substr(space + 1);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    encoded = encoded.substr(0, encoded.find(' '));
  }
  std::string decoded;
  if (!equals_nocase(scheme, "Basic") || encoded.empty() || !base64_decode(encoded, decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return config.authorize(*config.user_data, decoded.substr(0, colon), decoded.substr(colon + 1));
}

// Everything that is decided before a handler runs: framing errors, the host, the route and its access
// rules. True when the response is complete; otherwise matched names the route (or nullptr: static file).
bool check_request(http_server_config& config, const web_connection& conn, int code, const http_request& request,
                   const route*& matched, text_buffer& response) {
  matched = nullptr;
  // Built only for an answer decided here.
  auto headers = [&config] { return default_headers(config); };
  if (code == http_too_large) {
    http_response_build(413, headers(), std::string_view("Payload too large"), response);
    return true;
  }
  if (code == http_bad_request_line) {
    http_response_build(400, headers(), std::string_view("Bad request"), response);
    return true;
  }
  if (code != http_ok) {
    http_response_build(500, headers(), std::string_view("Server error"), response);
    return true;
  }

  // A page whose name was made to point at this machine (DNS rebinding) must reach no route.
  auto host = http_header_get(request.headers, "Host");
  if (!host || (!host_is_allowed(*host, config.host_names, "") &&
                !host_is_allowed(*host, {}, tcp_local_address(conn.fd)))) {
    agent_log("Refused request for host \"%s\" from %s: not a name of this machine (see AllowedHosts)",
              log_excerpt(host ? *host : "", 100).c_str(), conn.peer.c_str());
    http_response_build(403, headers(), std::string_view("Forbidden"), response);
    return true;
  }

  for (size_t i = 0; i < config.route_count; ++i) {
    const route& r = config.routes[i];
    if (r.method == request.method && route_matches(r.pattern, request.path)) {
      matched = &r;
      break;
    }
  }
  if (!matched || !matched->requires_auth) return false;

  // Before credentials: a page of another site could otherwise ride on the browser's cached ones.
  if (request_from_other_site(request.headers)) {
    agent_log("Refused \"%s\": request from another web site", log_excerpt(request.path).c_str());
    http_response_build(403, headers(), std::string_view("Forbidden"), response);
    return true;
  }
  server_instance& server = *config.user_data;
  if (!config.authorize(server, std::nullopt, std::nullopt)) {
    if (auth_throttled(conn.peer)) {
      http_response_build(429, headers(), std::string_view("Too many failed attempts"), response);
      return true;
    }
    bool presented = false;
    if (!basic_credentials_valid(config, request, presented)) {
      if (presented) auth_failure_record(conn.peer);
      http_response_build(401, headers() + "\r\nWWW-Authenticate: Basic realm=\"ZELK Agent\"",
                          std::string_view("Authentication required"), response);
      return true;
    }
  } else if (!address_is_loopback(conn.peer)) {
    // Without credentials the protected routes (settings, restart, update) serve this machine only.
    agent_log("Refused \"%s\" from %s: enable authentication to allow other hosts", log_excerpt(request.path).c_str(),
              conn.peer.c_str());
    http_response_build(403, headers(), std::string_view("Forbidden"), response);
    return true;
  }
  return false;
}

bool lock_state(const http_server_config& config, std::unique_lock<std::timed_mutex>& lock) {
  uint64_t deadline = tick_ms() + state_wait_ms;
  while (!config.stop.load()) {
    if (lock.try_lock_for(std::chrono::milliseconds(100))) return true;
    if (tick_ms() >= deadline) break;
  }
  return false;
}

// The handler, then a static file, then 404.
void run_route(http_server_config& config, const http_request& request, const route* matched, text_buffer& response) {
  bool answered = false;
  if (matched) {
    std::unique_lock<std::timed_mutex> state_lock(state_mutex_, std::defer_lock);
    if ((matched->flags & route_changes_state) && !lock_state(config, state_lock)) {
      http_response_build(503, default_headers(config), std::string_view("Busy"), response);
      return;
    }
    if (matched->handler(*config.user_data, config.document_root, request, response) == 0) {
      answered = true;
    } else {
      response.clear();
      after_response_ = nullptr;
    }
  }
  if (!answered && config.document_root && request.method == http_get &&
      serve_static_file(config, request, response) == 0)
    answered = true;
  if (!answered) {
    response.clear();
    http_response_build(404, default_headers(config), std::string_view("Not found"), response);
  }
}

void run_route_guarded(http_server_config& config, const http_request& request, const route* matched,
                       text_buffer& response) {
  try {
    run_route(config, request, matched, response);
  } catch (...) {
    // Out of memory inside a handler: the server lives on.
    response.clear();
    after_response_ = nullptr;
    http_response_build(500, default_headers(config), std::string_view("Server error"), response);
  }
}

// Counted by route pattern, never by the path asked for, so the label values stay few. An empty response
// was handed to a live stream with its head (200).
void count_request(const route* matched, const std::string& response) {
  std::string_view name = matched ? std::string_view(matched->pattern) : std::string_view("other");
  if (name.size() > 2 && name.substr(name.size() - 2) == "/*") name.remove_suffix(2);
  int code = 200;
  if (response.size() >= 12 && response.compare(0, 5, "HTTP/") == 0) {
    size_t blank = response.find(' ');
    code = blank == std::string::npos ? 0 : std::atoi(response.c_str() + blank + 1);
  }
  metrics_http_request(std::string(name), code);
}

void serve_job(http_server_config& config, web_job& j) {
  web_connection& conn = *j.conn;
  tcp_set_timeouts(conn.fd, bounded(config.recv_timeout_ms), bounded(config.send_timeout_ms));
  after_response_ = nullptr;
  if (j.response.empty()) {
    current_connection_ = &conn;
    current_config_ = &config;
    current_peer_ = &conn.peer;
    run_route_guarded(config, j.request, j.matched, j.response);
    current_connection_ = nullptr;
    current_config_ = nullptr;
    current_peer_ = nullptr;
  }
  count_request(j.matched, j.response.data);
  if (conn.fd != invalid_socket && !j.response.empty()) {
    std::string out = with_security_headers(config, std::move(j.response.data));
    tcp_send_all(conn.fd, out.data(), out.size());
    if (j.drain) drain_input(conn.fd);
  }
  if (auto action = after_response_) {
    after_response_ = nullptr;
    action();
  }
  j.conn.reset();
}

void worker_main(server_instance* server) {
  http_server_config& config = server->config;
  server_runtime& rt = *server->runtime;
  watchdog_slot watched("a worker of server \"" + server->name + "\"");
  for (;;) {
    std::unique_ptr<web_job> j;
    {
      std::unique_lock lock(rt.queue_mutex);
      watchdog_idle(true);  // waiting for a request is no hang
      rt.queue_cond.wait(lock, [&] { return config.stop.load() || !rt.jobs.empty(); });
      watchdog_idle(false);
      // Requests still queued at a stop are dropped with their connections.
      if (config.stop.load()) return;
      j = std::move(rt.jobs.front());
      rt.jobs.pop_front();
    }
    serve_job(config, *j);
  }
}

// The loop thread's view of one server.
class server_loop {
public:
  explicit server_loop(server_instance& server)
      : server_(server), config_(server.config), rt_(*server.runtime), runtime_(server.runtime) {}

  void run(int listen_fd) {
    listen_fd_ = listen_fd;
    socket_set_nonblocking(listen_fd_);
    std::vector<socket_poll_entry> entries;
    watchdog_slot watched("server \"" + server_.name + "\"");
    while (!config_.stop.load()) {
      watchdog_beat();
      uint64_t now = tick_ms();
      int timeout = 1000;
      entries.clear();
      entries.push_back({rt_.wake.fd(), socket_readable, 0});
      entries.push_back({listen_fd_, socket_readable, 0});
      for (auto& c : conns_) {
        entries.push_back({c->fd, short(c->writing ? socket_writable : socket_readable), 0});
        uint64_t d = deadline(*c);
        timeout = int(std::min<uint64_t>(uint64_t(timeout), d > now ? d - now : 0));
      }
      socket_poll(entries.data(), entries.size(), timeout);
      if (config_.stop.load()) break;
      if (entries[0].got) rt_.wake.drain();
      now = tick_ms();
      // Entries past the connections' count belong to connections admitted in this turn: none yet.
      size_t count = conns_.size();
      std::vector<std::unique_ptr<web_connection>> kept;
      kept.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<web_connection> c = std::move(conns_[i]);
        short got = entries[i + 2].got;
        if (got) {
          if (c->writing) {
            c = write_more(std::move(c), now);
          } else {
            c = read_more(std::move(c), now);
          }
        } else if (now >= deadline(*c)) {
          c = timed_out(std::move(c));
        }
        if (c) kept.push_back(std::move(c));
      }
      conns_ = std::move(kept);
      if (entries[1].got) accept_waiting(now);
    }
    conns_.clear();
  }

private:
  uint64_t deadline(const web_connection& c) const {
    if (c.writing) return c.write_deadline;
    uint64_t whole = c.accepted_at + http_request_time_limit();
    if (!c.reader.head_complete()) whole = std::min(whole, c.accepted_at + http_head_time_limit_ms);
    if (config_.recv_timeout_ms) whole = std::min(whole, c.last_activity + config_.recv_timeout_ms);
    return whole;
  }

  std::unique_ptr<web_connection> timed_out(std::unique_ptr<web_connection> c) {
    if (c->writing) return nullptr;  // the client does not take its answer: drop it
    return finish(std::move(c), http_receive_failed);
  }

  std::unique_ptr<web_connection> read_more(std::unique_ptr<web_connection> c, uint64_t now) {
    char buf[recv_chunk];
    size_t taken = 0;
    while (taken < read_per_turn) {
      size_t want = std::min(sizeof buf, c->reader.wanted());
      long n = tcp_recv_now(c->fd, buf, want ? want : 1);
      if (n == -2) return c;
      if (n <= 0) return finish(std::move(c), http_receive_failed);
      taken += size_t(n);
      c->last_activity = now;
      int code = c->reader.feed(buf, size_t(n));
      if (code != http_in_progress) return finish(std::move(c), code);
    }
    return c;
  }

  // A complete (or failed) request: answer here, or hand it to a worker.
  std::unique_ptr<web_connection> finish(std::unique_ptr<web_connection> c, int code) {
    // The checks and a quick handler read the settings once and share that view.
    ini_read_scope settings_view;
    auto j = std::make_unique<web_job>();
    j->request.raw = std::move(c->reader.raw);
    if (code == http_ok) code = http_request_parse(j->request);
    bool decided = false;
    try {
      decided = check_request(config_, *c, code, j->request, j->matched, j->response);
    } catch (...) {
      j->response.clear();
      http_response_build(500, default_headers(config_), std::string_view("Server error"), j->response);
      decided = true;
    }
    j->drain = code == http_too_large;
    bool on_worker = j->drain || (!decided && j->matched && !(j->matched->flags & route_inline));
    if (on_worker) {
      j->conn = std::move(c);
      {
        std::lock_guard lock(rt_.queue_mutex);
        rt_.jobs.push_back(std::move(j));
      }
      rt_.queue_cond.notify_one();
      return nullptr;
    }
    if (!decided) {
      current_config_ = &config_;
      current_peer_ = &c->peer;
      run_route_guarded(config_, j->request, j->matched, j->response);
      current_config_ = nullptr;
      current_peer_ = nullptr;
    }
    count_request(j->matched, j->response.data);
    c->out = with_security_headers(config_, std::move(j->response.data));
    c->sent = 0;
    c->writing = true;
    return write_more(std::move(c), tick_ms());
  }

  std::unique_ptr<web_connection> write_more(std::unique_ptr<web_connection> c, uint64_t now) {
    while (c->sent < c->out.size()) {
      long n = tcp_send_now(c->fd, c->out.data() + c->sent, c->out.size() - c->sent);
      if (n == -2) {
        c->write_deadline = now + bounded(config_.send_timeout_ms);
        return c;
      }
      if (n <= 0) return nullptr;
      c->sent += size_t(n);
    }
    return nullptr;  // all sent: the destructor closes
  }

  // With no other connection open, clients come one at a time (the usual case): one is taken, as a second
  // accept would only fail. With others open, a batch is taken until none is left waiting.
  void accept_waiting(uint64_t now) {
    int limit = conns_.empty() ? 1 : 64;
    for (int k = 0; k < limit; ++k) {
      std::string peer;
      int fd = tcp_accept_now(listen_fd_, &peer);
      if (fd == invalid_socket) return;
      if (!admit(peer)) {
        static constexpr char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                       "Content-Length:11\r\n\r\nServer busy";
        tcp_send_now(fd, busy, sizeof busy - 1);
        metrics_http_request("other", 503);
        tcp_close(fd);
        continue;
      }
      auto c = std::make_unique<web_connection>();
      c->fd = fd;
      c->peer = peer;
      c->runtime = runtime_;
      c->accepted_at = now;
      c->last_activity = now;
      // The request often waits in the socket already.
      c = read_more(std::move(c), now);
      if (c) conns_.push_back(std::move(c));
    }
  }

  // Takes a place for a new connection of peer. At a bound, the oldest connection still waiting for its
  // request head (of that peer when the peer's bound is hit) makes room; when none waits, no place.
  bool admit(const std::string& peer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool peer_full, server_full;
      {
        std::lock_guard guard(rt_.mutex);
        auto it = rt_.per_peer.find(peer);
        size_t of_peer = it == rt_.per_peer.end() ? 0 : it->second;
        peer_full = of_peer >= config_.max_connections_per_peer;
        server_full = rt_.total >= config_.max_connections;
        if (!peer_full && !server_full) {
          ++rt_.total;
          ++rt_.per_peer[peer];
          return true;
        }
      }
      if (attempt == 1 || !evict_oldest_waiting(peer_full ? &peer : nullptr)) return false;
    }
    return false;
  }

  bool evict_oldest_waiting(const std::string* peer) {
    size_t best = conns_.size();
    for (size_t i = 0; i < conns_.size(); ++i) {
      const auto& c = conns_[i];
      if (c->writing || c->reader.head_complete() || (peer && c->peer != *peer)) continue;
      if (best == conns_.size() || c->accepted_at < conns_[best]->accepted_at) best = i;
    }
    if (best == conns_.size()) return false;
    conns_.erase(conns_.begin() + long(best));
    return true;
  }

  server_instance& server_;
  http_server_config& config_;
  server_runtime& rt_;
  std::shared_ptr<server_runtime> runtime_;
  int listen_fd_ = invalid_socket;
  std::vector<std::unique_ptr<web_connection>> conns_;
};

void server_thread(server_instance* server) {
  http_server_config& config = server->config;
  server_runtime& rt = *server->runtime;
  int fd = tcp_listen("0.0.0.0", config.port);
  {
    std::lock_guard guard(config.listen_mutex);
    config.listen_socket = fd;
  }
  if (fd != invalid_socket) server->bound_port = tcp_local_port(fd);
  server->listening_attempted.set();
  // A port that cannot be bound leaves the server listed but silent.
  if (fd != invalid_socket) {
    for (size_t i = 0; i < config.worker_count; ++i) {
      try {
        rt.workers.emplace_back(worker_main, server);
      } catch (...) {
        break;  // fewer workers still serve
      }
    }
    server_loop(*server).run(fd);
  }
  {
    std::lock_guard lock(rt.queue_mutex);
    rt.queue_cond.notify_all();
  }
  for (auto& w : rt.workers) w.join();
  rt.workers.clear();
  {
    std::lock_guard lock(rt.queue_mutex);
    rt.jobs.clear();
  }
  std::lock_guard guard(config.listen_mutex);
  if (config.listen_socket != invalid_socket) tcp_close(config.listen_socket);
  config.listen_socket = invalid_socket;
}

void server_stop(server_instance& server) {
  server.config.stop = true;
  server_runtime& rt = *server.runtime;
  rt.wake.signal();
  {
    std::lock_guard lock(rt.queue_mutex);
    rt.queue_cond.notify_all();
  }
  {
    // Writers of live streams wake with an error.
    std::lock_guard guard(rt.mutex);
    rt.stopping = true;
    for (int fd : rt.streams) tcp_shutdown(fd);
  }
  if (server.thread.joinable()) server.thread.join();
}
}  // namespace

uint32_t http_request_time_limit() { return request_time_limit_ms_.load(); }
void http_set_request_time_limit(uint32_t ms) { request_time_limit_ms_ = ms; }

int http_request_reader::feed(const void* data, size_t size) {
  size_t old_size = raw.size();
  if (raw.append(data, size) != 0) return http_out_of_memory;
  if (header_end_ != std::string::npos) return raw.size() >= total_needed_ ? http_ok : http_in_progress;
  size_t from = old_size >= 3 ? old_size - 3 : 0;
  size_t blank = raw.data.find("\r\n\r\n", from);
  if (blank == std::string::npos) return raw.size() > http_request_max_bytes ? http_too_large : http_in_progress;
  std::string_view text = raw.data;
  size_t first_eol = text.find("\r\n");
  std::string_view first_line = text.substr(0, first_eol);
  if (first_line.find("HTTP/1.1") == std::string_view::npos && text.find("HTTP/1.1") != std::string_view::npos)
    return http_bad_framing;
  header_end_ = blank + 4;
  // The header lines sit between the request line and the blank line.
  std::string_view block = first_eol < blank ? text.substr(first_eol + 2, blank - first_eol - 2) : "";
  uint64_t length = 0;
  if (auto value = http_header_get(block, "Content-length")) length = parse_uint_text(*value);
  if (header_end_ > http_request_max_bytes || length > http_request_max_bytes - header_end_) return http_too_large;
  total_needed_ = std::max<size_t>(header_end_ + size_t(length), raw.size());
  return raw.size() >= total_needed_ ? http_ok : http_in_progress;
}

size_t http_request_reader::wanted() const {
  if (header_end_ == std::string::npos) return recv_chunk;
  return total_needed_ > raw.size() ? total_needed_ - raw.size() : 0;
}

int http_request_read(int fd, uint32_t recv_timeout_ms, text_buffer& out) {
  http_request_reader reader;
  char chunk[recv_chunk];
  uint64_t start = tick_ms();
  uint64_t deadline = start + http_request_time_limit();
  int code = http_in_progress;
  while (code == http_in_progress) {
    uint64_t now = tick_ms();
    uint64_t limit = reader.head_complete() ? deadline : std::min(deadline, start + http_head_time_limit_ms);
    if (now >= limit) return http_receive_failed;
    uint32_t wait = uint32_t(std::min<uint64_t>(limit - now, recv_timeout_ms ? recv_timeout_ms : limit - now));
    size_t want = std::min(sizeof chunk, reader.wanted());
    long n = tcp_recv_timeout(fd, chunk, want ? want : 1, wait);
    if (n <= 0) return http_receive_failed;
    code = reader.feed(chunk, size_t(n));
  }
  out = std::move(reader.raw);
  return code;
}

http_stream::~http_stream() {
  if (fd_ == invalid_socket) return;
  {
    std::lock_guard guard(runtime_->mutex);
    auto& s = runtime_->streams;
    s.erase(std::remove(s.begin(), s.end(), fd_), s.end());
    if (runtime_->stream_total) --runtime_->stream_total;
    auto it = runtime_->stream_per_peer.find(peer_);
    if (it != runtime_->stream_per_peer.end() && --it->second == 0) runtime_->stream_per_peer.erase(it);
  }
  tcp_close(fd_);
  runtime_->release(peer_);
}

bool http_stream::client_gone() {
  socket_poll_entry e{fd_, socket_readable, 0};
  if (socket_poll(&e, 1, 0) <= 0) return false;
  if (e.got & socket_failed) return true;
  // The client has nothing to say on a stream: what it sends is read and dropped; 0 is its close.
  char scratch[512];
  for (int i = 0; i < 8; ++i) {
    long n = tcp_recv_now(fd_, scratch, sizeof scratch);
    if (n == -2) return false;
    if (n <= 0) return true;
  }
  return false;
}

bool http_stream::send(std::string_view data, uint32_t timeout_ms) {
  uint64_t deadline = tick_ms() + timeout_ms;
  size_t done = 0;
  while (done < data.size()) {
    long n = tcp_send_now(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n != -2) return false;
    uint64_t now = tick_ms();
    if (now >= deadline) return false;
    socket_poll_entry e{fd_, socket_writable, 0};
    socket_poll(&e, 1, int(std::min<uint64_t>(deadline - now, 1000)));
    if (e.got & socket_failed) return false;
  }
  return true;
}

std::unique_ptr<http_stream> http_stream_take(text_buffer& response) {
  web_connection* conn = current_connection_;
  const http_server_config* config = current_config_;
  if (!conn || !config || conn->fd == invalid_socket) return nullptr;
  server_runtime& rt = *conn->runtime;
  {
    // The place is taken before the head goes out, so two requests racing for the last one get one each.
    std::lock_guard guard(rt.mutex);
    if (rt.stopping) return nullptr;
    auto it = rt.stream_per_peer.find(conn->peer);
    size_t of_peer = it == rt.stream_per_peer.end() ? 0 : it->second;
    if (of_peer >= config->max_streams_per_peer || rt.stream_total >= config->max_streams) {
      bool peer_full = of_peer >= config->max_streams_per_peer;
      response.clear();
      http_response_build(503, default_headers(*config) + "\r\nRetry-After: 5",
                          std::string_view(peer_full ? "Too many streams from this address" : "Too many streams"),
                          response);
      agent_log("Stream refused for %s: %s", conn->peer.c_str(),
                peer_full ? "too many streams from this address" : "too many streams");
      return nullptr;
    }
    ++rt.stream_total;
    ++rt.stream_per_peer[conn->peer];
    rt.streams.push_back(conn->fd);
  }
  std::unique_ptr<http_stream> stream(new http_stream());
  // From here the stream owns the place and the socket, whatever happens next.
  stream->fd_ = conn->fd;
  stream->peer_ = conn->peer;
  stream->runtime_ = conn->runtime;
  conn->fd = invalid_socket;
  std::string head = with_security_headers(*config, std::move(response.data));
  response.clear();
  // A stream is many small writes: each event leaves at once, not after the client acknowledged the last.
  tcp_set_nodelay(stream->fd_);
  // A client that stops reading holds at most this much in the kernel; the writer's time limit drops it.
  tcp_set_send_buffer(stream->fd_, stream_send_buffer_bytes);
  if (!head.empty() && !tcp_send_all(stream->fd_, head.data(), head.size())) return nullptr;
  return stream;
}

bool http_request_trusted(const http_request& request) {
  const http_server_config* config = current_config_;
  const std::string* peer = current_peer_;
  if (!config || !peer || !config->authorize) return false;
  if (address_is_loopback(*peer) || config->authorize(*config->user_data, std::nullopt, std::nullopt)) return true;
  bool presented = false;
  return basic_credentials_valid(*config, request, presented);
}

void http_streams_end_all() {
  std::lock_guard guard(web_lock());
  for (auto& server : servers_) {
    std::lock_guard streams_guard(server->runtime->mutex);
    for (int fd : server->runtime->streams) tcp_shutdown(fd);
  }
}

const char* http_status_reason(int status) {
  for (const auto& row : status_table)
    if (row.code == status) return row.reason;
  return "Unknown";
}

int http_response_build(int status, const std::optional<std::string>& headers,
                        const std::optional<std::string_view>& body, text_buffer& response) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_status_reason(status) + "\r\n";
  // An empty block adds no line: a lone CRLF would end the header early.
  if (headers && !headers->empty()) head += *headers + "\r\n";
  if (body) head += "Content-Length:" + std::to_string(body->size()) + "\r\n";
  head += "\r\n";
  if (response.append(head) != 0) return http_out_of_memory;
  if (body && response.append(body->data(), body->size()) != 0) return http_out_of_memory;
  return 0;
}

std::string content_type_headers(const http_server_config& config, const std::optional<std::string>& extension) {
  std::string block = config.response_headers;
  if (!extension) return block;
  if (!block.empty()) block += "\r\n";
  for (const auto& row : content_types) {
    if (equals_nocase(row.extension, *extension)) return block + row.header;
  }
  return block + "Content-Type: application/octet-stream";
}

std::string credential_hash(std::string_view text) {
  sha256_digest digest = sha256_of(text);
  return base64_encode(digest.data(), digest.size());
}

void url_decode(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" with fewer than two characters after it stays as it is.
    if (c == '%' && text.size() - i >= 3) {
      if (text[i + 1] == '%') {
        out += '%';  // "%%": one literal "%", decoding goes on at the second one
        continue;
      }
      // Reading stops at the first non-hexadecimal character: "%4G" is 0x04, "%G1" is 0x00.
      int value = 0;
      for (size_t k = 1; k <= 2; ++k) {
        int h = hex_value(text[i + k]);
        if (h < 0) break;
        value = value * 16 + h;
      }
      out += char(value);
      i += 2;
      continue;
    }
    out += c;
  }
  text = std::move(out);
}

std::optional<std::string> url_query_get(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      if (equals_nocase(param, name)) return std::string();
    } else if (equals_nocase(param.substr(0, eq), name)) {
      return std::string(param.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool route_matches(std::string_view pattern, std::string_view path) {
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == '*') return true;
    if (i == path.size()) return pattern.substr(i) == "/*";
    if (pattern[i] != path[i]) return false;
  }
  return i == path.size();
}

int http_request_parse(http_request& request) {
  std::string_view data = request.raw.data;
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return http_bad_request_line;
  std::string_view line = data.substr(0, eol);
  std::string_view words[3];
  size_t count = 0;
  for (size_t pos = 0; pos < line.size() && count < 3;) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    words[count++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (count < 1) return http_bad_request_line;
  if (equals_nocase(words[0], "GET")) {
    request.method = http_get;
  } else if (equals_nocase(words[0], "POST")) {
    request.method = http_post;
  } else if (equals_nocase(words[0], "HEAD")) {
    request.method = http_head;
  } else {
    return http_bad_request_line;
  }
  if (count < 3 || !equals_nocase(words[2], "HTTP/1.1")) return http_bad_request_line;
  std::string_view target = words[1];
  size_t blank = data.find("\r\n\r\n", eol + 2);
  if (blank == std::string_view::npos) return http_bad_request_line;
  request.headers = std::string(data.substr(eol + 2, blank - eol - 2));
  request.body = std::string(data.substr(blank + 4));
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  url_decode(request.path);
  if (question != std::string_view::npos) {
    request.query = std::string(target.substr(question + 1));
    url_decode(*request.query);
  }
  return http_ok;
}

bool authorize_request(server_instance& server, const std::optional<std::string>& user,
                       const std::optional<std::string>& password) {
  if (settings_read_uint(server.name, "AuthEnable", 0) == 0) return true;
  if (!password) return false;
  std::string wanted_user = settings_read_string(server.name, "AuthUser", "", 128);
  if (!wanted_user.empty() && (!user || credential_hash(*user) != wanted_user)) return false;
  std::string wanted_password = settings_read_string(server.name, "AuthPassword", "", 128);
  return credential_hash(*password) == wanted_password;
}

int serve_static_file(const http_server_config& config, const http_request& request, text_buffer& response) {
  if (!config.document_root) return 1;
  std::string path = request.path;
  if (path.empty() || path[0] != '/') return 1;
  if (path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) return 1;
  // Backslashes and NUL bytes have no business in a file name served here.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return 1;
  std::string rest = path.substr(1);
  const std::string& root = *config.document_root;
  if (root.size() + 1 + rest.size() > 259) return 1;
  std::error_code ec;
  namespace fs = std::filesystem;
  // Symbolic links must not lead out of the folder.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return 1;
  fs::path real_file = fs::canonical(fs::path(root) / rest, ec);
  if (ec) return 1;
  std::string root_text = real_root.string() + "/";
  if (real_file.string().compare(0, root_text.size(), root_text) != 0) return 1;
  if (!fs::is_regular_file(real_file, ec)) return 1;
  std::string content;
  if (!file_read_all(real_file.string(), content) || content.empty()) return 1;
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  std::string extension = dot != std::string::npos && dot > slash ? path.substr(dot) : ".bin";
  return http_response_build(200, content_type_headers(config, extension), std::string_view(content), response) == 0
             ? 0
             : 1;
}

bool request_from_other_site(std::string_view headers) {
  if (auto site = http_header_get(headers, "Sec-Fetch-Site"))
    if (equals_nocase(*site, "cross-site") || equals_nocase(*site, "same-site")) return true;
  auto origin = http_header_get(headers, "Origin");
  if (!origin || origin->empty() || *origin == "null") return origin && *origin == "null";
  // The origin's host and port must be the ones the request was sent to.
  std::string_view o = *origin;
  size_t scheme = o.find("://");
  if (scheme != std::string_view::npos) o.remove_prefix(scheme + 3);
  auto host = http_header_get(headers, "Host");
  return !host || !equals_nocase(o, *host);
}

bool address_is_loopback(std::string_view address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

bool host_is_allowed(std::string_view host, const std::vector<std::string>& names, std::string_view local_address) {
  std::string text = trim_blanks(host);
  std::string_view h = text;
  std::string_view name, port;
  bool bracketed = false;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    bracketed = true;
  } else {
    size_t colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::string n = host_name_form(name);
  if (n.empty()) return false;
  if (bracketed) {
    // IPv6 literals: the loopback address in its usual spellings, or the connection's own address.
    if (n == "::1" || n == "0:0:0:0:0:0:0:1") return true;
    unsigned char v4[4];
    if (n.rfind("::ffff:", 0) == 0 && parse_ipv4(std::string_view(n).substr(7), v4) && v4[0] == 127) return true;
    return !local_address.empty() && n == local_address;
  }
  unsigned char v4[4];
  if (parse_ipv4(n, v4)) return v4[0] == 127 || (!local_address.empty() && n == local_address);
  if (n == local_address) return true;
  return std::find(names.begin(), names.end(), n) != names.end();
}

bool auth_throttled(const std::string& address) {
  std::lock_guard guard(throttle_mutex_);
  auto it = throttle_.find(address);
  return it != throttle_.end() && tick_ms() < it->second.blocked_until;
}

void auth_failure_record(const std::string& address) {
  uint64_t now = tick_ms();
  bool blocked = false;
  {
    std::lock_guard guard(throttle_mutex_);
    if (throttle_.size() >= throttle_max_addresses) {
      for (auto it = throttle_.begin(); it != throttle_.end();) {
        bool stale = now >= it->second.blocked_until &&
                     (it->second.failures.empty() || now - it->second.failures.back() >= throttle_window_ms);
        it = stale ? throttle_.erase(it) : std::next(it);
      }
      // Still full: the table must stay bounded, even if that forgets a few guessers.
      if (throttle_.size() >= throttle_max_addresses) throttle_.clear();
    }
    throttle_entry& e = throttle_[address];
    while (!e.failures.empty() && now - e.failures.front() >= throttle_window_ms) e.failures.pop_front();
    e.failures.push_back(now);
    if (e.failures.size() >= throttle_failures && now >= e.blocked_until) {
      e.blocked_until = now + throttle_block_ms;
      e.failures.clear();
      blocked = true;
    }
  }
  if (blocked)
    agent_log("Too many failed logins from %s: refused for %u s", address.c_str(),
              unsigned(throttle_block_ms / 1000));
}

void auth_throttle_reset() {
  std::lock_guard guard(throttle_mutex_);
  throttle_.clear();
}

void http_after_response(void (*action)()) { after_response_ = action; }

bool server_start(const std::string& section) {
  if (!web_state_init()) return false;
  agent_log("Stop instance \"%s\"", section.c_str());
  std::unique_ptr<server_instance> old;
  {
    std::lock_guard guard(web_lock());
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (equals_nocase((*it)->name, section)) {
        old = std::move(*it);
        servers_.erase(it);
        break;
      }
    }
  }
  if (old) {
    server_stop(*old);
    old.reset();
    agent_log("Server stopped");
  }
  agent_log("Starting server \"%s\"", section.c_str());
  std::unique_ptr<server_instance> server = server_create(section);
  if (!server) {
    agent_log("Failed to create server");
    return false;
  }
  try {
    server->thread = std::thread(server_thread, server.get());
  } catch (...) {
    agent_log("Failed to start server");
    return false;
  }
  // Connections made once this returns are queued by the listening socket.
  server->listening_attempted.wait_ms(listen_wait_ms);
  std::lock_guard guard(web_lock());
  servers_.push_front(std::move(server));
  return true;
}

void server_stop_all() {
  std::list<std::unique_ptr<server_instance>> detached;
  {
    std::lock_guard guard(web_lock());
    detached.swap(servers_);
  }
  for (auto& server : detached) server_stop(*server);
}

void web_stop_all() {
  agent_log("Stopping all servers");
  server_stop_all();
  web_state_teardown();
  agent_log("All servers stopped");
}

uint16_t server_listen_port(const std::string& section) {
  std::lock_guard guard(web_lock());
  for (auto& server : servers_) {
    if (!equals_nocase(server->name, section)) continue;
    std::lock_guard listen_guard(server->config.listen_mutex);
    return server->config.listen_socket == invalid_socket ? 0 : server->bound_port;
  }
  return 0;
}

size_t server_connection_count(const std::string& section) {
  std::shared_ptr<server_runtime> rt;
  {
    std::lock_guard guard(web_lock());
    for (auto& server : servers_)
      if (equals_nocase(server->name, section)) rt = server->runtime;
  }
  if (!rt) return 0;
  std::lock_guard guard(rt->mutex);
  return rt->total;
}

void server_set_document_root(const std::string& folder) {
  std::lock_guard guard(document_root_mutex_);
  document_root_override_ = folder;
}

void server_set_routes(const route* routes, size_t count) {
  std::lock_guard guard(document_root_mutex_);
  routes_override_ = routes;
  routes_override_count_ = routes ? count : 0;
}
