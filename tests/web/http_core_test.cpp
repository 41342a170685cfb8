/*
 * Checks the text-level pieces of the HTTP server and client without opening a socket: decoding,
 * query look-up, routing, request parsing, response building and the checks on who is asking. Most
 * tests walk a table of cases and name the failing input in the message. Requests are put into the
 * raw buffer of an http_request, which http_request_parse then splits into method, path, query,
 * headers and body. One test feeds the client's formatted request to that same parser, so the two
 * sides cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "net/http_client.h"
#include "web/http_server.h"

namespace {

TEST(HttpCore, UrlDecode) {
  struct {
    // Strings rather than char pointers, because "%G1" decodes to a single zero byte: compared as
    // a C string that result would look empty.
    std::string in, out;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"%41%42", "AB"},
      {"%4G", std::string("\x04") + ""},  // reading stops at the first non-hex character
      {"%G1", std::string(1, '\0')},
      {"%%41", "%A"},                     // "%%" gives "%", decoding goes on at the second one
      {"50%", "50%"},                     // fewer than two characters after "%"
      {"5%4", "5%4"},
      {"a+b", "a+b"},                     // "+" stays
      {"%2e%2E", ".."},
  };
  for (const auto& c : cases) {
    // url_decode rewrites its argument in place, so it works on a copy and the original stays
    // available for the failure message.
    std::string text = c.in;
    url_decode(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// An absent parameter gives nullopt, while one without a value, "flag" or "empty=", gives an empty
// string. Callers can tell the two apart, and a request with no query at all counts as absent.
TEST(HttpCore, QueryParameters) {
  std::optional<std::string> q = "section=WebServer&flag&Key=Port&key=Other&empty=";
  EXPECT_EQ(url_query_get(q, "SECTION"), "WebServer");
  EXPECT_EQ(url_query_get(q, "key"), "Port");  // first match wins, names without case
  EXPECT_EQ(url_query_get(q, "flag"), "");
  EXPECT_EQ(url_query_get(q, "empty"), "");
  EXPECT_EQ(url_query_get(q, "missing"), std::nullopt);
  EXPECT_EQ(url_query_get(std::nullopt, "key"), std::nullopt);
}

TEST(HttpCore, RoutePatterns) {
  struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/polltaps/*", "/polltaps/anything", true}, {"/polltaps/*", "/polltaps", true},
      {"/polltaps/*", "/polltaps/", true},         {"/polltaps/*", "/polltaps.json", false},
      {"/getstatus/*", "/getstatus", true},        {"/getstatus/*", "/getstatu", false},
      {"/config_set", "/config_set", true},        {"/config_set", "/config_set/", false},
      {"/config_set", "/config_se", false},        {"/polltap/*", "/polltaps", false},
      {"/polltap/*", "/PollTap", false},
  };
  for (const auto& c : cases) EXPECT_EQ(route_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(HttpCore, ResponseFormat) {
  text_buffer with_body;
  ASSERT_EQ(http_response_build(200, std::string("X-A:1\r\nContent-Type: text/plain"), std::string_view("hi"), with_body), 0);
  EXPECT_EQ(with_body.data, "HTTP/1.1 200 OK\r\nX-A:1\r\nContent-Type: text/plain\r\nContent-Length:2\r\n\r\nhi");
  text_buffer status_only;
  // No body and an empty body differ: nullopt leaves Content-Length out, while the empty string
  // below sends "Content-Length:0".
  ASSERT_EQ(http_response_build(410, std::nullopt, std::nullopt, status_only), 0);
  EXPECT_EQ(status_only.data, "HTTP/1.1 410 Gond\r\n\r\n");
  text_buffer unknown;
  http_response_build(299, std::string(""), std::string_view(""), unknown);
  EXPECT_EQ(unknown.data, "HTTP/1.1 299 Unknown\r\nContent-Length:0\r\n\r\n");
  EXPECT_STREQ(http_status_reason(301), "Moved Permantely");
  EXPECT_STREQ(http_status_reason(413), "Payload Too Large");
}

// Extensions match without regard to case and unknown ones fall back to application/octet-stream.
// Configured headers come first, joined by CRLF with none at the end, since http_response_build
// adds the line end itself.
TEST(HttpCore, ContentTypeHeaders) {
  http_server_config plain;
  EXPECT_EQ(content_type_headers(plain, std::string(".JSON")), "Content-Type: application/json");
  EXPECT_EQ(content_type_headers(plain, std::string(".jpeg")), "Content-Type: image/jpg");
  EXPECT_EQ(content_type_headers(plain, std::string(".bin")), "Content-Type: application/octet-stream");
  EXPECT_EQ(content_type_headers(plain, std::nullopt), "");
  http_server_config extra;
  extra.response_headers = "X-A:1";
  EXPECT_EQ(content_type_headers(extra, std::string(".txt")), "X-A:1\r\nContent-Type: text/plain");
  EXPECT_EQ(content_type_headers(extra, std::nullopt), "X-A:1");
}

// Fixed results, because the AuthPassword setting holds this function's output: a changed result
// would no longer match passwords already stored.
TEST(HttpCore, CredentialHash) {
  EXPECT_EQ(credential_hash(""), "47SHJpz0IBGy+/JSlO+3KGnpNeJms7SDsOFLP9sZiXX=");
  EXPECT_EQ(credential_hash("abc"), "unqTe93Cu+fGVDVoSs8bG4UBXgOMY4mlpDW/QfQCFu6=");
}

// Method and version are accepted in any letter case and a further word after the version is
// ignored, but HTTP/1.0 and PUT are refused. Path and query are separated at "?" and both come out
// decoded: "/a%20b?x=%41&y" gives "/a b" and "x=A&y".
TEST(HttpCore, RequestParse) {
  struct {
    const char* raw;
    int code;
    int method;
    const char* path;
    std::optional<std::string> query;
  } cases[] = {
      {"GET /a%20b?x=%41&y HTTP/1.1\r\nHost: h\r\n\r\n", http_ok, http_get, "/a b", "x=A&y"},
      {"post /config_set HTTP/1.1\r\nHost: h\r\n\r\n{}", http_ok, http_post, "/config_set", std::nullopt},
      {"HEAD / http/1.1 extra\r\nHost: h\r\n\r\n", http_ok, http_head, "/", std::nullopt},
      {"PUT / HTTP/1.1\r\nHost: h\r\n\r\n", http_bad_request_line, 0, "", std::nullopt},
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", http_bad_request_line, 0, "", std::nullopt},
      {"GET HTTP/1.1\r\nHost: h\r\n\r\n", http_bad_request_line, 0, "", std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n", http_bad_request_line, 0, "", std::nullopt},  // no header line at all
      {"GET / HTTP/1.1", http_bad_request_line, 0, "", std::nullopt},
      {"\r\n\r\n", http_bad_request_line, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    http_request r;
    r.raw.append(std::string_view(c.raw));
    EXPECT_EQ(http_request_parse(r), c.code) << c.raw;
    // After a failed parse only the code is checked; the other columns of those rows are
    // placeholders.
    if (c.code != http_ok) continue;
    EXPECT_EQ(r.method, c.method) << c.raw;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.headers, "Host: h");
  }
  http_request body;
  // Two header lines keep the CRLF between them but lose the final one. The body is whatever
  // follows the blank line, even without a Content-Length header.
  body.raw.append(std::string_view("POST /x HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n{\"a\":1}"));
  ASSERT_EQ(http_request_parse(body), http_ok);
  EXPECT_EQ(body.headers, "A: 1\r\nB: 2");
  EXPECT_EQ(body.body, "{\"a\":1}");
}

// The client and the server share their method and result names, so one file can hold both sides: what
// the client writes, the server reads back as the same request.
TEST(HttpCore, ClientRequestsParseOnTheServer) {
  struct {
    int method;
    const char* url;
    const char* body;
    const char* path;
    std::optional<std::string> query;
  } cases[] = {
      {http_get, "http://127.0.0.1:9190/config_get?section=Net", nullptr, "/config_get", "section=Net"},
      {http_post, "http://127.0.0.1/config_set", "Port=1", "/config_set", std::nullopt},
      {http_head, "http://localhost/a%20b", nullptr, "/a b", std::nullopt},
  };
  for (const auto& c : cases) {
    http_url url;
    ASSERT_EQ(url_parse(c.url, url), http_ok) << c.url;
    std::string text;
    // A null body goes with length 0, as strlen must not be given a null pointer. The path stays
    // encoded in the request line, where a bare blank would split it, and the server turns
    // "/a%20b" back into "/a b".
    ASSERT_EQ(http_request_format(c.method, url, nullptr, nullptr, nullptr, c.body, c.body ? strlen(c.body) : 0, text),
              http_ok);
    http_request request;
    request.raw.append(text);
    ASSERT_EQ(http_request_parse(request), http_ok) << text;
    EXPECT_EQ(request.method, c.method) << c.url;
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.body, c.body ? c.body : "");
  }
}

// An Origin must agree with Host down to the port, so localhost:9191 is another site to
// localhost:9190. Of the Sec-Fetch-Site values tried, "same-origin" and "none" pass, while even
// "same-site" is refused. With neither header present the request is let through, which keeps curl
// working.
TEST(HttpCore, RequestsFromOtherSites) {
  struct {
    const char* headers;
    bool other;
  } cases[] = {
      {"Host: 127.0.0.1:9190", false},  // curl and other programs
      {"Host: localhost:9190\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://localhost:9190", false},
      {"Host: localhost:9190\r\nSec-Fetch-Site: none", false},  // typed into the address bar
      {"Host: localhost:9190\r\nSec-Fetch-Site: cross-site", true},
      {"Host: localhost:9190\r\nSec-Fetch-Site: same-site", true},
      {"Host: localhost:9190\r\nOrigin: http://evil.example", true},
      {"Host: localhost:9190\r\nOrigin: http://localhost:9191", true},
      {"Host: localhost:9190\r\nOrigin: null", true},
  };
  for (const auto& c : cases) EXPECT_EQ(request_from_other_site(c.headers), c.other) << c.headers;
}

TEST(HttpCore, LoopbackPeers) {
  // Protected routes without authentication answer only these.
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(address_is_loopback(a)) << a;
  // Addresses with 127 in a later place guard against a plain substring search, and an IPv4-mapped
  // address is judged by the IPv4 part inside it. An empty address does not count as loopback.
  for (const char* a : {"", "10.0.0.1", "192.168.1.127", "::ffff:10.0.0.1", "fe80::1", "1.127.0.0"})
    EXPECT_FALSE(address_is_loopback(a)) << a;
}

}  // namespace
