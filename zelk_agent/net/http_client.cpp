#include "net/http_client.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "host/watchdog.h"
#include "net/http_internal.h"
#include "net/net_io.h"
#include "platform/socket.h"

// A hung server must not hold a reader thread for ever: connects and receives are bounded. The
// size cap keeps a runaway response from exhausting memory while leaving room for installer packages.
const net_setting_default net_setting_defaults[4] = {
    {"Net", "ConnectTimeout", 10000},         // ms to look the name up and establish the TCP connection
    {"Net", "RecvTimeout", 30000},            // ms without a single byte from the server
    {"Net", "MaxResponseSize", 268435456},    // bytes held for one response (256 MiB)
    {"Net", "RequestTimeout", 120000},        // ms for a whole request, however the server paces it
};

namespace {
// Every wait stays bounded: 0 (or an unreadable value) means the default, not "for ever".
uint32_t bounded_ms(const net_setting_default& d) {
  uint32_t v = settings_read_uint(d.section, d.key, static_cast<uint32_t>(d.value));
  return v ? v : static_cast<uint32_t>(d.value);
}
}  // namespace

uint32_t http_connect_timeout_ms() { return bounded_ms(net_setting_defaults[0]); }
uint32_t http_recv_timeout_ms() { return bounded_ms(net_setting_defaults[1]); }
uint32_t http_request_timeout_ms() { return bounded_ms(net_setting_defaults[3]); }

uint64_t http_max_response_size() {
  const auto& d = net_setting_defaults[2];
  uint64_t v = settings_read_uint(d.section, d.key, static_cast<uint32_t>(d.value));
  // The body length is reported in 32 bits; 0 means the largest size that can be reported.
  if (v == 0 || v > UINT32_MAX) v = UINT32_MAX;
  return v;
}

namespace {

constexpr size_t recv_piece = 1024;
constexpr size_t chunk_recv_piece = 1025;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Strict decimal: digits only (surrounding blanks allowed); false on anything else or overflow.
bool parse_decimal(std::string_view text, uint64_t& out) {
  std::string t = trim_blanks(text);
  if (t.empty() || t.size() > 19) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool append_bytes(std::string& buffer, const char* data, size_t n) {
  try {
    buffer.append(data, n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int too_large(uint64_t max_size) {
  agent_log("HTTP response larger than %llu bytes refused", static_cast<unsigned long long>(max_size));
  return http_recv_failed;
}

// Status code of the first line, for deciding whether a body can follow; 0 when unreadable.
int peek_status(std::string_view head) {
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return 0;
  uint64_t v = 0;
  std::string_view rest = head.substr(sp + 1, 3);
  if (rest.size() != 3 || !parse_decimal(rest, v)) return 0;
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URL parsing and request text

int url_parse(std::string_view url, http_url& out) {
  out = http_url{};
  try {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return http_bad_url;
    for (size_t i = 0; i < colon; ++i)
      if (!is_scheme_char(url[i])) return http_bad_url;
    if (url.substr(colon + 1, 2) != "//") return http_bad_url;
    http_url u;
    u.scheme = to_lower_ascii(url.substr(0, colon));
    size_t pos = colon + 3;

    // User information ends at an '@' before the end of the authority.
    size_t slash = url.find_first_of("/?#", pos);
    size_t at = url.find('@', pos);
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
      size_t end = pos;
      while (end < url.size() && url[end] != ':' && url[end] != '@') ++end;
      u.user = std::string(url.substr(pos, end - pos));
      if (end < url.size() && url[end] == ':') {
        size_t p_end = url.find('@', end + 1);
        if (p_end == std::string_view::npos) return http_bad_url;
        u.password = std::string(url.substr(end + 1, p_end - end - 1));
        end = p_end;
      }
      if (end >= url.size() || url[end] != '@') return http_bad_url;
      pos = end + 1;
    }

    size_t host_end;
    if (pos < url.size() && url[pos] == '[') {
      size_t close = url.find(']', pos);
      host_end = close == std::string_view::npos ? url.size() : close + 1;
    } else {
      // '?' and '#' end the host too, so that a query without the path's '/' is refused below.
      host_end = url.find_first_of(":/?#", pos);
      if (host_end == std::string_view::npos) host_end = url.size();
    }
    u.host = std::string(url.substr(pos, host_end - pos));
    pos = host_end;
    if (pos < url.size() && url[pos] == ':') {
      size_t port_end = url.find_first_of("/?#", pos + 1);
      if (port_end == std::string_view::npos) port_end = url.size();
      u.port = std::string(url.substr(pos + 1, port_end - pos - 1));
      pos = port_end;
    }
    u.full = std::string(url);
    if (pos >= url.size()) {
      out = std::move(u);
      return http_ok;
    }
    if (url[pos] != '/') return http_bad_url;
    ++pos;
    size_t path_end = pos;
    while (path_end < url.size() && url[path_end] != '?' && url[path_end] != '#') ++path_end;
    u.path = std::string(url.substr(pos, path_end - pos));
    pos = path_end;
    if (pos < url.size() && url[pos] == '?') {
      size_t q_end = url.find('#', pos + 1);
      if (q_end == std::string_view::npos) q_end = url.size();
      u.query = std::string(url.substr(pos + 1, q_end - pos - 1));
      pos = q_end;
    }
    if (pos < url.size() && url[pos] == '#') u.fragment = std::string(url.substr(pos + 1));
    out = std::move(u);
    return http_ok;
  } catch (const std::bad_alloc&) {
    out = http_url{};
    return http_out_of_memory;
  }
}

int http_request_format(int method, const http_url& url, const char* extra_headers, const char* user,
                        const char* password, const void* body, size_t body_length, std::string& out) {
  static const char* const verbs[] = {"GET /", "POST /", "HEAD /"};
  if (method < 0 || method > 2) method = 0;
  try {
    std::string r = verbs[method];
    if (url.path) r += *url.path;
    if (url.query) {
      r += '?';
      r += *url.query;
    }
    r += " HTTP/1.1\r\nHost:";
    r += url.host.value_or("");
    r += "\r\nConnection:keep-alive\r\n";

    std::optional<std::string> u, p;
    if (user) {
      u = user;
      if (password) p = password;
    } else if (url.user) {
      u = url.user;
      p = url.password;
    }
    if (u) {
      std::string credentials = *u;
      if (p) credentials += ":" + *p;
      if (!credentials.empty()) r += "Authorization:Basic " + base64_encode(credentials) + "\r\n";
    }
    if (extra_headers) r += extra_headers;
    if (body) {
      char line[48];
      std::snprintf(line, sizeof line, "Content-Length:%zu\r\n", body_length);
      r += line;
    }
    r += "\r\n";
    if (body && body_length) r.append(static_cast<const char*>(body), body_length);
    out = std::move(r);
    return http_ok;
  } catch (const std::bad_alloc&) {
    return http_out_of_memory;
  }
}

// ---------------------------------------------------------------------------------------------
// Response framing

int http_chunked_decode(const http_recv_fn& recv, std::string& buffer, size_t header_length, uint64_t max_size) {
  std::string pending;
  std::string body;
  try {
    pending = buffer.substr(header_length);
    buffer.resize(header_length);
  } catch (const std::bad_alloc&) {
    return http_out_of_memory;
  }
  size_t start = 0;  // consumed bytes at the front of pending
  char piece[chunk_recv_piece];
  auto receive_more = [&]() -> int {
    if (!recv) return http_not_connected;
    long n = recv(piece, sizeof piece);
    if (n <= 0) return http_recv_failed;
    // Drop what has been consumed before growing, so pending stays small.
    if (start > 0) {
      pending.erase(0, start);
      start = 0;
    }
    if (header_length + body.size() + pending.size() + static_cast<size_t>(n) > max_size) return too_large(max_size);
    if (!append_bytes(pending, piece, static_cast<size_t>(n))) return http_out_of_memory;
    return http_ok;
  };

  bool last_seen = false;
  while (!last_seen) {
    std::string_view view = std::string_view(pending).substr(start);
    size_t eol = view.find("\r\n");
    if (eol == std::string_view::npos) {
      if (int rc = receive_more()) return rc;
      continue;
    }
    // Hex size at the start of the line; extensions after it are ignored.
    size_t i = 0;
    uint64_t size = 0;
    while (i < eol && is_hex(view[i])) {
      if (size > (max_size >> 4)) return too_large(max_size);
      size = size * 16 + static_cast<uint64_t>(hex_value(view[i]));
      ++i;
    }
    if (i == 0) return http_bad_response;  // a size line without a size is not the last chunk
    if (size == 0) {
      start += eol + 2;
      last_seen = true;
      break;
    }
    if (header_length + body.size() + size > max_size) return too_large(max_size);
    if (view.size() < eol + 2 + size + 2) {
      if (int rc = receive_more()) return rc;
      continue;
    }
    if (view.substr(eol + 2 + size, 2) != "\r\n") return http_bad_response;
    if (!append_bytes(body, view.data() + eol + 2, size)) return http_out_of_memory;
    start += eol + 2 + size + 2;
  }
  // Trailer fields are read and ignored up to the blank line.
  for (;;) {
    std::string_view view = std::string_view(pending).substr(start);
    if (view.substr(0, 2) == "\r\n") break;
    size_t eol = view.find("\r\n");
    if (eol != std::string_view::npos) {
      start += eol + 2;
      continue;
    }
    if (int rc = receive_more()) return rc;
  }
  if (!append_bytes(buffer, body.data(), body.size())) return http_out_of_memory;
  return http_ok;
}

int http_response_read(const http_recv_fn& recv, int method, uint64_t max_size, std::string& buffer) {
  buffer.clear();
  if (!recv) return http_not_connected;
  char piece[recv_piece];
  size_t blank = std::string::npos;
  while (blank == std::string::npos) {
    long n = recv(piece, sizeof piece);
    if (n <= 0) return http_recv_failed;
    size_t old = buffer.size();
    if (old + static_cast<size_t>(n) > max_size) return too_large(max_size);
    if (!append_bytes(buffer, piece, static_cast<size_t>(n))) return http_out_of_memory;
    blank = buffer.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
  }
  size_t header_length = blank + 4;
  size_t first_eol = buffer.find("\r\n");
  size_t version = buffer.find("HTTP/1.1");
  if (version != std::string::npos && version > first_eol) return http_bad_response;

  // Headers without the status line.
  std::string_view head(buffer.data(), blank);
  std::string_view block = first_eol < blank ? head.substr(first_eol + 2) : std::string_view();

  // Responses that never carry a body end at the blank line whatever their headers say.
  int status = peek_status(head);
  if (method == http_head || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    buffer.resize(header_length);
    return http_ok;
  }

  auto te = http_header_get(block, "Transfer-Encoding");
  if (te && equals_nocase(trim_blanks(*te), "chunked")) return http_chunked_decode(recv, buffer, header_length, max_size);

  auto cl = http_header_get(block, "Content-length");
  if (cl) {
    uint64_t length = 0;
    if (!parse_decimal(*cl, length)) return http_bad_response;
    if (length > max_size || header_length + length > max_size) return too_large(max_size);
    // The buffer grows with what arrives: a claimed length reserves nothing up front.
    uint64_t have = buffer.size() - header_length;
    while (have < length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length - have, recv_piece));
      long n = recv(piece, want);
      if (n <= 0) return http_recv_failed;
      if (!append_bytes(buffer, piece, static_cast<size_t>(n))) return http_out_of_memory;
      have += static_cast<uint64_t>(n);
    }
  }
  return http_ok;
}

int http_response_parse(std::string&& buffer, http_response& out) {
  out = http_response{};
  size_t eol = buffer.find("\r\n");
  if (eol == std::string::npos) return http_bad_response;
  std::string_view line(buffer.data(), eol);
  // Words of the status line, split at spaces.
  std::string_view words[3];
  size_t count = 0, i = 0;
  while (i < line.size() && count < 3) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > b) words[count++] = line.substr(b, i - b);
  }
  if (count < 3 || !equals_nocase(words[0], "HTTP/1.1")) return http_bad_response;
  uint64_t status = 0;
  if (!parse_decimal(words[1], status) || status > 999) return http_bad_response;
  size_t second = eol + 2;
  size_t blank = buffer.find("\r\n\r\n", second);
  if (blank == std::string::npos) return http_bad_response;
  uint64_t body_length = buffer.size() - (blank + 4);
  if (body_length > UINT32_MAX) return http_bad_response;
  try {
    out.reason = std::string(words[2]);
  } catch (const std::bad_alloc&) {
    return http_out_of_memory;
  }
  out.status = static_cast<int>(status);
  out.header_offset = second;
  out.header_length = blank - second;
  out.body_offset = blank + 4;
  out.body_length = static_cast<uint32_t>(body_length);
  out.raw = std::move(buffer);
  return http_ok;
}

// ---------------------------------------------------------------------------------------------
// Connections

http_conn::~http_conn() { http_conn_close(*this); }

void http_conn_close(http_conn& conn) {
  conn.tls_ctx.reset();  // close-notify, shutdown and close happen in the TLS layer
  if (conn.socket != invalid_socket) {
    tcp_shutdown(conn.socket);
    tcp_close(conn.socket);
  }
  conn.socket = invalid_socket;
  conn.host.reset();
  conn.route.clear();
  conn.connected = false;
  conn.tls = false;
  conn.skip_verification = false;
}

namespace {

// Port text or scheme name to a port number; false when it names no TCP port.
bool service_port(const std::string& service, uint16_t& port) {
  if (service == "http") port = 80;
  else if (service == "https") port = 443;
  else {
    uint64_t v = 0;
    if (!parse_decimal(service, v) || v > 65535 || trim_blanks(service) != service) return false;
    port = static_cast<uint16_t>(v);
  }
  return true;
}

// The resolver wants an IPv6 literal without its brackets.
std::string resolver_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Where a proxy's failures are told: the address only, never the credentials.
std::string proxy_name(const http_proxy& proxy) {
  return log_excerpt(proxy.host, 100) + ":" + std::to_string(proxy.port) + " (" + proxy.origin + ")";
}

// Reads the proxy's answer head to a CONNECT, one byte at a time so that nothing of the tunnel is
// taken; the status code, or 0 when the answer is not an HTTP status line, -1 when none came.
int read_connect_answer(int fd, net_bounds& bounds) {
  std::string head;
  char c;
  while (head.size() < 8192) {
    long n = net_recv(fd, &c, 1, bounds);
    if (n <= 0) return -1;
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
      // "HTTP/1.1 200 Connection established"; HTTP/1.0 answers are common here and fine.
      if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return 0;
      int status = 0;
      for (size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        status = status * 10 + (head[i] - '0');
      }
      return status;
    }
  }
  return 0;
}

// Asks the proxy on fd for a tunnel to authority (host:port). True when it is open.
bool proxy_tunnel(int fd, const http_proxy& proxy, const std::string& authority, net_bounds& bounds) {
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost:" + authority + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization:" + proxy.authorization + "\r\n";
  request += "\r\n";
  int status = net_send_all(fd, request.data(), request.size(), bounds) ? read_connect_answer(fd, bounds) : -1;
  if (status >= 200 && status < 300) return true;
  if (bounds.cancelled) return false;
  std::string name = proxy_name(proxy);
  std::string target = log_excerpt(authority, 300);
  if (status == 407)
    agent_log(proxy.authorization.empty() ? "Proxy %s wants credentials (407) for the tunnel to %s"
                                          : "Proxy %s refused the credentials (407) for the tunnel to %s",
              name.c_str(), target.c_str());
  else if (status > 0)
    agent_log("Proxy %s refused the tunnel to %s with status %d", name.c_str(), target.c_str(), status);
  else if (status == 0)
    agent_log("Proxy %s gave no valid answer to the tunnel request for %s", name.c_str(), target.c_str());
  else
    agent_log("Proxy %s did not answer the tunnel request for %s", name.c_str(), target.c_str());
  return false;
}

int http_connect(http_conn& conn, const http_url& url, const http_proxy& proxy, bool& reused, net_bounds& bounds) {
  reused = false;
  const std::string& scheme = *url.scheme;
  bool https = scheme == "https";
  if (!https && scheme != "http") return http_bad_scheme;
  const std::string host = url.host.value_or("");
  // A kept connection serves only its own route; a proxy that cannot be used never falls back to it.
  if (https && conn.connected && conn.tls && conn.tls_ctx && conn.host && equals_nocase(*conn.host, host) &&
      conn.route == proxy.key() && !proxy.unusable) {
    reused = true;
    return http_ok;
  }
  if (conn.connected) {
    bool skip = conn.skip_verification;
    http_conn_close(conn);
    conn.skip_verification = skip;  // the caller's choice holds for this request
  }
  if (bounds.must_end()) return http_connect_failed;
  conn.host.reset();
  if (proxy.unusable) {
    agent_log("Proxy from %s is not an http proxy address (http://host:port, user and password optional); "
              "request not sent",
              proxy.origin.c_str());
    return https ? MBEDTLS_ERR_NET_CONNECT_FAILED : http_connect_failed;
  }
  std::string service = url.port ? *url.port : scheme;

  uint16_t port = 0;
  std::string name = resolver_host(host);
  bool port_ok = service_port(service, port);
  // Resolves and connects; a socket, or the code of the failure in the form of this scheme.
  auto open_transport = [&]() -> int {
    if (!port_ok) {
      if (https) return MBEDTLS_ERR_NET_UNKNOWN_HOST;
      std::printf("Error: Servname not supported for ai_socktype\n");
      std::fflush(stdout);
      return -http_unresolved;
    }
    net_connect_failure why = net_connect_failure::none;
    std::string message;
    if (proxy.use) {
      // The destination's name is the proxy's business: only the proxy's own name is looked up here.
      int fd = net_connect(resolver_host(proxy.host), proxy.port, http_connect_timeout_ms(), bounds, why, message);
      if (fd == invalid_socket) {
        if (!bounds.cancelled)
          agent_log("Proxy %s cannot be reached%s%s", proxy_name(proxy).c_str(), message.empty() ? "" : ": ",
                    message.c_str());
        return https ? MBEDTLS_ERR_NET_CONNECT_FAILED : -http_connect_failed;
      }
      if (!https) return fd;
      if (proxy_tunnel(fd, proxy, host + ":" + std::to_string(port), bounds)) return fd;
      tcp_close(fd);
      return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    int fd = net_connect(name, port, http_connect_timeout_ms(), bounds, why, message);
    if (fd != invalid_socket) return fd;
    if (why == net_connect_failure::unresolved) {
      std::printf("Error: %s\n", message.empty() ? "Name or service not known" : message.c_str());
      std::fflush(stdout);
      return https ? MBEDTLS_ERR_NET_UNKNOWN_HOST : -http_unresolved;
    }
    return https ? MBEDTLS_ERR_NET_CONNECT_FAILED : -http_connect_failed;
  };

  if (https) {
    tls_context_ptr ctx(tls_context_create());
    if (!ctx) return http_connect_failed;
    int rc = tls_connect(ctx.get(), name, conn.skip_verification, bounds, open_transport);
    if (rc != 0) return rc;
    conn.tls_ctx = std::move(ctx);
  } else {
    int fd = open_transport();
    if (fd < 0) return -fd;
    conn.socket = fd;
  }
  try {
    conn.host = host;
    conn.route = proxy.key();
  } catch (const std::bad_alloc&) {
    http_conn_close(conn);
    return http_out_of_memory;
  }
  conn.tls = https;
  conn.connected = true;
  watchdog_beat();  // the connection took a wait of its own
  return http_ok;
}

// Sends are bounded like receives, so a server that stops reading cannot hold the thread.
int send_request(http_conn& conn, const std::string& request, net_bounds& bounds) {
  if (conn.tls) {
    if (!conn.tls_ctx) return http_not_connected;
    return tls_write(conn.tls_ctx.get(), request.data(), request.size());
  }
  if (!conn.connected || conn.socket == invalid_socket) return http_not_connected;
  return net_send_all(conn.socket, request.data(), request.size(), bounds) ? http_ok : http_send_failed;
}

// Notes whether any byte arrived and whether a receive ended by time-out.
struct recv_trace {
  bool got_bytes = false;
  bool timed_out = false;
};

http_recv_fn receiver(http_conn& conn, recv_trace& trace, net_bounds& bounds) {
  if (conn.tls) {
    tls_context* ctx = conn.tls_ctx.get();
    if (!ctx) return {};
    return [ctx, &trace](void* data, size_t size) -> long {
      long n = tls_read(ctx, data, size);
      if (n > 0) {
        trace.got_bytes = true;
        watchdog_beat();
      }
      if (n == MBEDTLS_ERR_SSL_TIMEOUT) trace.timed_out = true;
      return n;
    };
  }
  int fd = conn.socket;
  if (!conn.connected || fd == invalid_socket) return {};
  return [fd, &trace, &bounds](void* data, size_t size) -> long {
    long n = net_recv(fd, data, size, bounds);
    if (n > 0) {
      trace.got_bytes = true;
      watchdog_beat();
    }
    if (n == -2) trace.timed_out = true;
    return n;
  };
}

// The TLS layer waits with the bounds of the request in progress, and with none once it is over.
struct tls_bounds_guard {
  http_conn& conn;
  ~tls_bounds_guard() {
    if (conn.tls_ctx) tls_set_bounds(conn.tls_ctx.get(), nullptr);
  }
};

void close_keeping_choices(http_conn& conn) {
  bool skip = conn.skip_verification;
  http_conn_close(conn);
  conn.skip_verification = skip;
}

}  // namespace

int http_client_request(http_conn& conn, int method, std::string_view url_text, const char* extra_headers,
                        const char* user, const char* password, const void* body, size_t body_length,
                        http_response& response) {
  response = http_response{};
  http_url url;
  if (int rc = url_parse(url_text, url)) return rc;
  std::string request;
  if (int rc = http_request_format(method, url, extra_headers, user, password, body, body_length, request))
    return rc;
  uint64_t max_size = http_max_response_size();
  http_proxy proxy;
  if (url.scheme && (*url.scheme == "http" || *url.scheme == "https")) proxy = http_proxy_for(*url.scheme, url.host.value_or(""));
  bool plain_via_proxy = proxy.use && *url.scheme == "http";
  if (plain_via_proxy) {
    // The proxy is told the whole address; its credentials go in a line of their own.
    try {
      std::string authority = "http://" + url.host.value_or("");
      if (url.port) authority += ":" + *url.port;
      request.insert(request.find(' ') + 1, authority);
      if (!proxy.authorization.empty())
        request.insert(request.find("\r\n") + 2, "Proxy-Authorization:" + proxy.authorization + "\r\n");
    } catch (const std::bad_alloc&) {
      return http_out_of_memory;
    }
  }

  net_bounds bounds;
  bounds.stop = conn.stop;
  bounds.idle_ms = http_recv_timeout_ms();
  uint32_t request_timeout = http_request_timeout_ms();
  bounds.deadline = tick_ms() + request_timeout;
  tls_bounds_guard guard{conn};

  // A kept TLS connection may have been closed by the server while idle; that shows as a failed
  // send or as the connection closing before a single byte of the answer. Then open a fresh one
  // and try once more, as browsers do: the server has not answered the request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    int rc = http_connect(conn, url, proxy, reused, bounds);
    if (rc == http_ok && conn.tls_ctx) tls_set_bounds(conn.tls_ctx.get(), &bounds);
    recv_trace trace;
    if (rc == http_ok) rc = send_request(conn, request, bounds);
    std::string buffer;
    if (rc == http_ok) rc = http_response_read(receiver(conn, trace, bounds), method, max_size, buffer);
    if (rc == http_ok) rc = http_response_parse(std::move(buffer), response);
    if (rc == http_ok && plain_via_proxy && response.status == 407) {
      // The proxy's refusal is no answer of the server: a communication failure.
      agent_log(proxy.authorization.empty() ? "Proxy %s wants credentials (407) for %s"
                                            : "Proxy %s refused the credentials (407) for %s",
                proxy_name(proxy).c_str(), log_excerpt(url.host.value_or(""), 100).c_str());
      response = http_response{};
      close_keeping_choices(conn);
      return http_connect_failed;
    }
    if (rc == http_ok) {
      // The server will not take another request on this connection.
      auto connection = http_header_get(response.headers(), "Connection");
      if (conn.tls && connection && equals_nocase(trim_blanks(*connection), "close")) close_keeping_choices(conn);
      return http_ok;
    }
    response = http_response{};
    // Whatever is left of a failed exchange must not be read as the next response.
    close_keeping_choices(conn);
    if (bounds.cancelled) return http_cancelled;
    if (bounds.expired) {
      agent_log("HTTP request to %s cut after %u ms (RequestTimeout)", log_excerpt(url.host.value_or(""), 100).c_str(),
                request_timeout);
      return rc;
    }
    // A server that is merely slow is not retried: that would double the wait.
    bool stale = reused && !trace.got_bytes && !trace.timed_out && !bounds.expired &&
                 (rc == http_send_failed || rc == http_recv_failed);
    if (!stale) return rc;
  }
  return http_recv_failed;
}

// ---------------------------------------------------------------------------------------------
// Templates and texts

std::string template_expand(std::string_view text, const template_table& table) {
  std::string out;
  auto substitute = [&](std::string_view name) {
    const template_pair* match = nullptr;
    for (const auto& row : table) {
      if (row.name && equals_nocase(row.name, name)) {
        match = &row;
        break;
      }
    }
    if (!match) {
      for (const auto& row : table) {
        if (row.name && std::strlen(row.name) >= name.size() &&
            equals_nocase(std::string_view(row.name).substr(0, name.size()), name)) {
          match = &row;
          break;
        }
      }
    }
    if (match && match->value) out += *match->value;
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone '%' at the end is dropped
    char next = text[i + 1];
    if (next == '%') {
      out += '%';
      i += 2;
    } else if (next == '(') {
      size_t close = text.find(')', i + 2);
      if (close == std::string_view::npos) {
        ++i;  // drop the '%', go on with the '('
        continue;
      }
      substitute(text.substr(i + 2, close - i - 2));
      i = close + 1;
    } else if (is_hex(next)) {
      int v = hex_value(next);
      if (i + 2 < text.size() && is_hex(text[i + 2])) v = v * 16 + hex_value(text[i + 2]);
      out += static_cast<char>(v);
      // Both characters after the '%' are consumed, hexadecimal or not.
      i = std::min(i + 3, text.size());
    } else {
      substitute(text.substr(i + 1, 1));
      i += 2;
    }
  }
  return out;
}

std::string text_concat(std::optional<std::string> first, std::string_view second) {
  if (!first) return std::string(second);
  first->append(second);
  return std::move(*first);
}
