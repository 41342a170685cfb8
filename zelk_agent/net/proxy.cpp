/*
 * Decides whether a request goes through an HTTP proxy and which one. http_proxy_for takes the
 * proxy text from the settings or, when the key is absent, from the environment, then drops it if
 * the target host is on the no-proxy list, and only then has http_proxy_parse split it into host,
 * port and a ready Basic authorization value. Nothing is cached, so each call sees the current
 * settings.
 */
#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "net/http_internal.h"
#include "platform/resolve.h"

namespace {

// Stands for "the key is not in the settings", which differs from a key left empty.
const char absent[] = "\x01";

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a complete escape is decoded, so "%40" gives "@"; a stray "%" or "%zz" is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of an environment variable in lower or upper case (lower first, as most tools do).
std::optional<std::string> environment(const char* lower) {
  const char* v = std::getenv(lower);
  // A variable that is set but empty counts as unset, so an empty lower-case one still lets the
  // upper-case one apply.
  if (!v || !*v) {
    std::string upper;
    for (const char* p = lower; *p; ++p) upper += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    v = std::getenv(upper.c_str());
  }
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool prefix_matches(const std::string& a, const std::string& b, unsigned bits) {
  if (a.size() != b.size() || bits > a.size() * 8) return false;
  size_t whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  unsigned rest = bits % 8;
  // Must return before the mask step: with bits covering the full address, a[whole] would lie past
  // the last byte.
  if (rest == 0) return true;
  // For a /20, two whole bytes are compared above and 4 bits remain, so the mask is 0xF0 and only
  // the upper half of the third byte counts.
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (static_cast<unsigned char>(a[whole]) & mask) == (static_cast<unsigned char>(b[whole]) & mask);
}

}  // namespace

bool http_proxy_parse(std::string_view text, http_proxy& out) {
  out = http_proxy{};
  std::string value = trim_blanks(text);
  // A bare "proxy.example:3128" is accepted as an http URL; any other scheme written out is
  // refused below.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  http_url u;
  if (url_parse(value, u) != http_ok || !u.scheme || *u.scheme != "http" || !u.host || u.host->empty()) return false;
  if (u.query || u.fragment || (u.path && !u.path->empty())) return false;
  uint16_t port = 80;
  if (u.port) {
    // At most five digits reach strtoul, so it cannot overflow; 0 and values above 65535 are
    // refused after it.
    if (u.port->empty() || u.port->size() > 5 || u.port->find_first_not_of("0123456789") != std::string::npos)
      return false;
    unsigned long v = std::strtoul(u.port->c_str(), nullptr, 10);
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
  }
  out.use = true;
  out.host = *u.host;
  out.port = port;
  // An empty user without a password yields no authorization, but an empty user with one does.
  // Both parts are decoded before joining, so a password written "a%40b" is sent as "a@b".
  if (u.user && !(u.user->empty() && !u.password)) {
    std::string credentials = percent_decode(*u.user) + ":" + percent_decode(u.password.value_or(""));
    out.authorization = "Basic " + base64_encode(credentials);
  }
  return true;
}

bool http_no_proxy_match(std::string_view list, std::string_view host_text) {
  std::string host = to_lower_ascii(strip_brackets(host_text));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  std::string host_ip;
  bool host_is_ip = ip_address_bytes(host, host_ip);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = to_lower_ascii(trim_blanks(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An address or a range of addresses.
    std::string address = entry;
    unsigned bits = 0;
    bool range = false;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      std::string b = entry.substr(slash + 1);
      if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) continue;
      bits = static_cast<unsigned>(std::strtoul(b.c_str(), nullptr, 10));
      address = entry.substr(0, slash);
      range = true;
    }
    address = strip_brackets(address);
    std::string entry_ip;
    if (ip_address_bytes(address, entry_ip)) {
      if (host_is_ip && prefix_matches(host_ip, entry_ip, range ? bits : static_cast<unsigned>(entry_ip.size() * 8)))
        return true;
      // An address entry is settled by its bytes alone and is never tried as a name suffix. Host
      // names are not resolved, so a name does not match a range.
      continue;
    }
    if (range || host_is_ip) continue;
    // A name: itself and every name below it.
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    // "*.example.com" has become ".example.com" by now, so it, ".example.com" and "example.com"
    // all end up as the same entry.
    if (entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The dot check keeps matches on label borders: "example.com" covers "api.example.com", where
    // index 15 - 11 - 1 = 3 holds the dot, but not "badexample.com".
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

http_proxy http_proxy_for(std::string_view scheme, std::string_view host) {
  http_proxy none;
  std::string text = settings_read_string("Net", "Proxy", absent);
  std::string origin = "[Net] Proxy";
  std::string no_proxy = settings_read_string("Net", "NoProxy", absent);
  // Only an absent key falls back to the environment. A key left empty means no proxy, even when
  // the variable is set.
  if (text == absent) {
    const char* name = scheme == "https" ? "https_proxy" : "http_proxy";
    auto env = environment(name);
    if (!env) return none;
    text = *env;
    origin = std::string(scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY");
  }
  if (trim_blanks(text).empty()) return none;
  if (no_proxy == absent) no_proxy = environment("no_proxy").value_or("");
  // Tested before parsing, so a host on the list connects directly even if the proxy text is
  // malformed.
  if (http_no_proxy_match(no_proxy, host)) return none;
  http_proxy proxy;
  if (!http_proxy_parse(text, proxy)) {
    // Lets the caller tell a malformed proxy from no proxy at all, with origin naming the setting
    // to correct.
    none.unusable = true;
    none.origin = origin;
    return none;
  }
  proxy.origin = origin;
  return proxy;
}
