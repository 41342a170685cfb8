// The gate: every rule that decides whether a request reaches a handler, and what bounds a server's
// connections and streams. Host names (DNS rebinding), pages of other sites, Basic credentials and
// their throttle, the loopback rule for protected routes, browser hardening headers.
#include <algorithm>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/sha256.h"
#include "platform/socket.h"
#include "web/server_internal.h"

namespace {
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
}  // namespace

std::string host_name_form(std::string_view name) {
  std::string out = to_lower_ascii(trim_blanks(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::vector<std::string> allowed_host_names(const std::string& section) {
  std::vector<std::string> names;
  names.push_back("localhost");
  for (const auto& name : local_host_names()) names.push_back(host_name_form(name));
  // Names users give this machine in their own DNS.
  std::string allowed = settings_read_string(section, "AllowedHosts", "", 1024);
  for (size_t pos = 0; pos <= allowed.size();) {
    size_t comma = allowed.find(',', pos);
    if (comma == std::string::npos) comma = allowed.size();
    std::string name = host_name_form(std::string_view(allowed).substr(pos, comma - pos));
    if (!name.empty()) names.push_back(name);
    pos = comma + 1;
  }
  return names;
}

void connection_bounds_read(const std::string& section, http_server_config& config) {
  config.max_connections = std::max<uint32_t>(1, settings_read_uint(section, "MaxConnections", 128));
  config.max_connections_per_peer = std::max<uint32_t>(1, settings_read_uint(section, "MaxConnectionsPerPeer", 64));
  // Streams never take more than half of the places, so the other routes still answer.
  config.max_streams = std::min<size_t>(settings_read_uint(section, "MaxStreams", 16), config.max_connections / 2);
  config.max_streams_per_peer =
      std::min<size_t>(settings_read_uint(section, "MaxStreamsPerPeer", 4), config.max_connections_per_peer / 2);
}

std::string hardening_lines(const std::string& response_headers) {
  std::string lines;
  for (const auto& h : hardening_headers)
    if (!http_header_get(response_headers, h.name)) lines += std::string(h.line) + "\r\n";
  return lines;
}

// The hardening lines go in just before the blank line that ends the head.
std::string with_security_headers(const http_server_config& config, std::string&& response) {
  if (config.security_headers.empty()) return std::move(response);
  size_t blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return std::move(response);
  response.insert(blank + 2, config.security_headers);
  return std::move(response);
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

bool connection_place_take(server_runtime& rt, const http_server_config& config, const std::string& peer,
                           bool& peer_full) {
  std::lock_guard guard(rt.mutex);
  auto it = rt.per_peer.find(peer);
  size_t of_peer = it == rt.per_peer.end() ? 0 : it->second;
  peer_full = of_peer >= config.max_connections_per_peer;
  bool server_full = rt.total >= config.max_connections;
  if (peer_full || server_full) return false;
  ++rt.total;
  ++rt.per_peer[peer];
  return true;
}

bool stream_place_take(server_runtime& rt, const http_server_config& config, int fd, const std::string& peer,
                       text_buffer& response) {
  // The place is taken before the head goes out, so two requests racing for the last one get one each.
  std::lock_guard guard(rt.mutex);
  if (rt.stopping) return false;
  auto it = rt.stream_per_peer.find(peer);
  size_t of_peer = it == rt.stream_per_peer.end() ? 0 : it->second;
  if (of_peer >= config.max_streams_per_peer || rt.stream_total >= config.max_streams) {
    bool peer_full = of_peer >= config.max_streams_per_peer;
    response.clear();
    http_response_build(503, default_headers(config) + "\r\nRetry-After: 5",
                        std::string_view(peer_full ? "Too many streams from this address" : "Too many streams"),
                        response);
    agent_log("Stream refused for %s: %s", peer.c_str(),
              peer_full ? "too many streams from this address" : "too many streams");
    return false;
  }
  ++rt.stream_total;
  ++rt.stream_per_peer[peer];
  rt.streams.push_back(fd);
  return true;
}

bool http_request_trusted(const http_request& request) {
  const http_server_config* config = handler_config();
  const std::string* peer = handler_peer();
  if (!config || !peer || !config->authorize) return false;
  if (address_is_loopback(*peer) || config->authorize(*config->user_data, std::nullopt, std::nullopt)) return true;
  bool presented = false;
  return basic_credentials_valid(*config, request, presented);
}

std::string credential_hash(std::string_view text) {
  sha256_digest digest = sha256_of(text);
  return base64_encode(digest.data(), digest.size());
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
