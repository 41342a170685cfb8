#include "web/http_server.h"

#include <filesystem>
#include <list>
#include <memory>

#include <mbedtls/sha256.h>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "web/rest_api.h"
#include "web/tap_queue.h"
#include "web/web_internal.h"

namespace {
// Newest first, as servers are inserted at the head.
std::list<std::unique_ptr<server_instance>> servers_;
std::mutex document_root_mutex_;
std::string document_root_override_;

thread_local void (*after_response_)() = nullptr;
std::atomic<uint32_t> request_time_limit_ms_{30000};

constexpr uint32_t accept_wait_ms = 250;
constexpr uint32_t listen_wait_ms = 2000;
constexpr size_t recv_chunk = 1024;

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
    {500, "Internal Server Error"},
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
  server->config.port = uint16_t(settings_read_uint(section, "Port", 9190) & 0xFFFF);
  server->document_root = program_document_root();
  server->config.send_timeout_ms = settings_read_uint(section, "SendTimeout", 500);
  server->config.recv_timeout_ms = settings_read_uint(section, "RecvTimeout", 500);
  if (server->config_server) server->config.document_root = server->document_root;
  server->config.response_headers = server->response_headers;
  server->config.authorize = authorize_request;
  server->config.routes = rest_routes;
  server->config.route_count = rest_route_count;
  server->config.user_data = server.get();
  return server;
}

void server_thread(server_instance* server) {
  http_server_config& config = server->config;
  int fd = tcp_listen("0.0.0.0", config.port);
  {
    std::lock_guard guard(config.listen_mutex);
    config.listen_socket = fd;
  }
  if (fd != invalid_socket) server->bound_port = tcp_local_port(fd);
  server->listening_attempted.set();
  // A port that cannot be bound leaves the server listed but silent.
  while (fd != invalid_socket && !config.stop.load()) {
    int conn = tcp_accept(fd, accept_wait_ms);
    if (conn == invalid_socket) continue;
    // Zero would mean "no time-out"; every wait here stays bounded.
    uint32_t recv_ms = config.recv_timeout_ms ? config.recv_timeout_ms : http_request_time_limit();
    uint32_t send_ms = config.send_timeout_ms ? config.send_timeout_ms : http_request_time_limit();
    tcp_set_timeouts(conn, recv_ms, send_ms);
    try {
      http_handle_connection(config, conn);
    } catch (...) {
      // Out of memory inside a handler: the server thread lives on.
      static constexpr char failure[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                                        "Content-Length:12\r\n\r\nServer error";
      tcp_send_all(conn, failure, sizeof failure - 1);
    }
    tcp_close(conn);
  }
  std::lock_guard guard(config.listen_mutex);
  if (config.listen_socket != invalid_socket) tcp_close(config.listen_socket);
  config.listen_socket = invalid_socket;
}

void server_stop(server_instance& server) {
  server.config.stop = true;
  {
    std::lock_guard guard(server.config.listen_mutex);
    // Wakes the accept; the thread closes the socket itself.
    if (server.config.listen_socket != invalid_socket) tcp_shutdown(server.config.listen_socket);
  }
  if (server.thread.joinable()) server.thread.join();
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
}  // namespace

uint32_t http_request_time_limit() { return request_time_limit_ms_.load(); }
void http_set_request_time_limit(uint32_t ms) { request_time_limit_ms_ = ms; }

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
  unsigned char digest[32];
  mbedtls_sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0);
  return base64_encode(digest, sizeof digest);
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

int http_request_read(int fd, uint32_t recv_timeout_ms, text_buffer& out) {
  char chunk[recv_chunk];
  uint64_t deadline = tick_ms() + http_request_time_limit();
  size_t header_end = std::string::npos;  // offset of the body once the blank line was seen
  size_t total_needed = 0;
  for (;;) {
    if (header_end != std::string::npos && out.size() >= total_needed) return http_ok;
    uint64_t now = tick_ms();
    if (now >= deadline) return http_receive_failed;
    uint32_t wait = uint32_t(std::min<uint64_t>(deadline - now, recv_timeout_ms ? recv_timeout_ms : deadline - now));
    size_t want = recv_chunk;
    if (header_end != std::string::npos) want = std::min(want, total_needed - out.size());
    long n = tcp_recv_timeout(fd, chunk, want, wait);
    if (n <= 0) return http_receive_failed;
    size_t old_size = out.size();
    if (out.append(chunk, size_t(n)) != 0) return http_out_of_memory;
    if (header_end != std::string::npos) continue;
    size_t from = old_size >= 3 ? old_size - 3 : 0;
    size_t blank = out.data.find("\r\n\r\n", from);
    if (blank == std::string::npos) {
      if (out.size() > http_request_max_bytes) return http_too_large;
      continue;
    }
    std::string_view data = out.data;
    size_t first_eol = data.find("\r\n");
    std::string_view first_line = data.substr(0, first_eol);
    if (first_line.find("HTTP/1.1") == std::string_view::npos && data.find("HTTP/1.1") != std::string_view::npos)
      return http_bad_framing;
    header_end = blank + 4;
    // The header lines sit between the request line and the blank line.
    std::string_view block = first_eol < blank ? data.substr(first_eol + 2, blank - first_eol - 2) : "";
    uint64_t length = 0;
    if (auto value = http_header_get(block, "Content-length")) length = parse_uint_text(*value);
    if (header_end > http_request_max_bytes || length > http_request_max_bytes - header_end) return http_too_large;
    total_needed = std::max<size_t>(header_end + size_t(length), out.size());
  }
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

void http_after_response(void (*action)()) { after_response_ = action; }

void http_handle_connection(http_server_config& config, int fd) {
  after_response_ = nullptr;
  std::string default_headers = config.response_headers;
  if (!default_headers.empty()) default_headers += "\r\n";
  default_headers += "Content-Type: text/plain";

  text_buffer response;
  http_request request;
  int code = http_request_read(fd, config.recv_timeout_ms, request.raw);
  if (code == http_ok) code = http_request_parse(request);
  bool answered = false;
  if (code == http_ok) {
    const route* matched = nullptr;
    for (size_t i = 0; i < config.route_count; ++i) {
      const route& r = config.routes[i];
      if (r.method == request.method && route_matches(r.pattern, request.path)) {
        matched = &r;
        break;
      }
    }
    server_instance& server = *config.user_data;
    if (matched && matched->requires_auth && !config.authorize(server, std::nullopt, std::nullopt)) {
      bool allowed = false;
      if (auto header = http_header_get(request.headers, "Authorization")) {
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
        if (equals_nocase(scheme, "Basic") && !encoded.empty() && base64_decode(encoded, decoded)) {
          size_t colon = decoded.find(':');
          if (colon != std::string::npos)
            allowed = config.authorize(server, decoded.substr(0, colon), decoded.substr(colon + 1));
        }
      }
      if (!allowed) {
        std::string headers = default_headers + "\r\nWWW-Authenticate: Basic realm=\"ZELK Agent\"";
        http_response_build(401, headers, std::string_view("Authentication required"), response);
        answered = true;
      }
    } else if (matched && matched->requires_auth && request_from_other_site(request.headers)) {
      // A page of another site in a local browser must not change settings or restart the agent.
      agent_log("Refused \"%s\": request from another web site", request.path.c_str());
      http_response_build(403, default_headers, std::string_view("Forbidden"), response);
      answered = true;
    } else if (matched && matched->requires_auth && !address_is_loopback(tcp_peer_address(fd))) {
      // Without credentials the protected routes (settings, restart, update) serve this machine only.
      agent_log("Refused \"%s\" from %s: enable authentication to allow other hosts", request.path.c_str(),
                tcp_peer_address(fd).c_str());
      http_response_build(403, default_headers, std::string_view("Forbidden"), response);
      answered = true;
    }
    if (!answered && matched) {
      if (matched->handler(server, config.document_root, request, response) == 0) {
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
      http_response_build(404, default_headers, std::string_view("Not found"), response);
    }
  } else if (code == http_too_large) {
    http_response_build(413, default_headers, std::string_view("Payload too large"), response);
  } else if (code == http_bad_request_line) {
    http_response_build(400, default_headers, std::string_view("Bad request"), response);
  } else {
    http_response_build(500, default_headers, std::string_view("Server error"), response);
  }
  tcp_send_all(fd, response.data.data(), response.size());
  if (code == http_too_large) drain_input(fd);
  if (auto action = after_response_) {
    after_response_ = nullptr;
    action();
  }
}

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

void server_set_document_root(const std::string& folder) {
  std::lock_guard guard(document_root_mutex_);
  document_root_override_ = folder;
}
