// URL parsing, request text, response framing and templates, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/text.h"
#include "net/http_client.h"
#include "net/http_internal.h"

namespace {

struct url_case {
  const char* text;
  int rc;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* user;
  const char* password;
};

std::string show(const std::optional<std::string>& v) { return v ? "<" + *v + ">" : "absent"; }
std::string show(const char* v) { return v ? std::string("<") + v + ">" : "absent"; }

TEST(UrlParse, PartsAndErrors) {
  const url_case cases[] = {
      {"https://h.example:8443/a?b=1#frag", 0, "https", "h.example", "8443", "a", "b=1", "frag", nullptr, nullptr},
      {"http://host", 0, "http", "host", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"HTTP://host/", 0, "http", "host", nullptr, "", nullptr, nullptr, nullptr, nullptr},
      {"http://host/?q", 0, "http", "host", nullptr, "", "q", nullptr, nullptr, nullptr},
      {"http://host?q", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://host:80?q", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://host?u@evil/", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://host/?u@evil", 0, "http", "host", nullptr, "", "u@evil", nullptr, nullptr, nullptr},
      {"http://host#f", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://u:p@host:81/x/y", 0, "http", "host", "81", "x/y", nullptr, nullptr, "u", "p"},
      {"http://u@host/", 0, "http", "host", nullptr, "", nullptr, nullptr, "u", nullptr},
      {"http://u:@host/", 0, "http", "host", nullptr, "", nullptr, nullptr, "u", ""},
      {"http://[::1]:8080/p", 0, "http", "[::1]", "8080", "p", nullptr, nullptr, nullptr, nullptr},
      {"http://[::1/p", 0, "http", "[::1/p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://host/a#x?y", 0, "http", "host", nullptr, "a", nullptr, "x?y", nullptr, nullptr},
      {"ftp://host/", 0, "ftp", "host", nullptr, "", nullptr, nullptr, nullptr, nullptr},
      {"svn+ssh.x-y://h", 0, "svn+ssh.x-y", "h", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"h2tp://host/", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http:/host/", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http:host", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"host/path", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"://host", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"", 100, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      // The password runs to an '@' that is missing before the end.
      {"http://u:p@", 0, "http", "", nullptr, nullptr, nullptr, nullptr, "u", "p"},
      {"http://u:p", 0, "http", "u", "p", nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http_url u;
    ASSERT_EQ(url_parse(c.text, u), c.rc);
    if (c.rc != 0) {
      EXPECT_FALSE(u.host.has_value());
      continue;
    }
    EXPECT_EQ(show(u.full), show(c.text));
    EXPECT_EQ(show(u.scheme), show(c.scheme));
    EXPECT_EQ(show(u.host), show(c.host));
    EXPECT_EQ(show(u.port), show(c.port));
    EXPECT_EQ(show(u.path), show(c.path));
    EXPECT_EQ(show(u.query), show(c.query));
    EXPECT_EQ(show(u.fragment), show(c.fragment));
    EXPECT_EQ(show(u.user), show(c.user));
    EXPECT_EQ(show(u.password), show(c.password));
  }
}

std::string format(int method, const char* url, const char* extra, const char* user, const char* password,
                   const char* body = nullptr) {
  http_url u;
  EXPECT_EQ(url_parse(url, u), 0);
  std::string out;
  EXPECT_EQ(http_request_format(method, u, extra, user, password, body, body ? std::strlen(body) : 0, out), 0);
  return out;
}

TEST(RequestFormat, RequestLineHostAndBody) {
  EXPECT_EQ(format(http_get, "https://h.example:8443/a?b=1#frag", nullptr, nullptr, nullptr),
            "GET /a?b=1 HTTP/1.1\r\nHost:h.example\r\nConnection:keep-alive\r\n\r\n");
  EXPECT_EQ(format(http_head, "http://h", nullptr, nullptr, nullptr),
            "HEAD / HTTP/1.1\r\nHost:h\r\nConnection:keep-alive\r\n\r\n");
  EXPECT_EQ(format(http_get, "http://h/?q=1", nullptr, nullptr, nullptr).substr(0, 20), "GET /?q=1 HTTP/1.1\r\n");
  EXPECT_EQ(format(http_post, "http://[::1]:81/tap", "X-A:1\r\nX-B:2\r\n", nullptr, nullptr, "{\"a\":1}"),
            "POST /tap HTTP/1.1\r\nHost:[::1]\r\nConnection:keep-alive\r\nX-A:1\r\nX-B:2\r\n"
            "Content-Length:7\r\n\r\n{\"a\":1}");
  // An empty body given still announces its length.
  EXPECT_NE(format(http_post, "http://h/", nullptr, nullptr, nullptr, "").find("Content-Length:0\r\n\r\n"),
            std::string::npos);
}

TEST(RequestFormat, BasicAuthenticationEncodings) {
  struct auth_case {
    const char* url;
    const char* user;
    const char* password;
    const char* encoded;  // null: no Authorization line
  };
  const auth_case cases[] = {
      {"http://h/", "user", nullptr, "user"},
      {"http://h/", "user", "", "user:"},
      {"http://h/", "user", "pw", "user:pw"},
      {"http://h/", "", nullptr, nullptr},
      {"http://h/", "", "pw", ":pw"},
      {"http://h/", nullptr, "pw", nullptr},
      {"http://uu:pp@h/", nullptr, nullptr, "uu:pp"},
      {"http://uu@h/", nullptr, "pw", "uu"},     // the URL's (absent) password replaces the argument
      {"http://uu:@h/", nullptr, "pw", "uu:"},
      {"http://uu:pp@h/", "arg", "argpw", "arg:argpw"},  // arguments win over the URL
      {"http://@h/", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + show(c.user) + " " + show(c.password));
    std::string r = format(http_get, c.url, nullptr, c.user, c.password);
    if (!c.encoded) {
      EXPECT_EQ(r.find("Authorization"), std::string::npos);
    } else {
      EXPECT_NE(r.find("\r\nAuthorization:Basic " + base64_encode(std::string(c.encoded)) + "\r\n"),
                std::string::npos);
    }
  }
  EXPECT_NE(format(http_get, "http://h/", nullptr, "Aladdin", "open sesame")
                .find("Authorization:Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos);
}

// A byte source that hands out the pieces in order, then reports end (0) or a time-out (-2).
http_recv_fn script(std::vector<std::string> pieces, long end = 0, int* calls = nullptr) {
  auto queue = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  return [queue, end, calls](void* data, size_t size) -> long {
    if (calls) ++*calls;
    if (queue->empty()) return end;
    std::string& front = queue->front();
    size_t n = std::min(size, front.size());
    std::memcpy(data, front.data(), n);
    front.erase(0, n);
    if (front.empty()) queue->pop_front();
    return static_cast<long>(n);
  };
}

struct read_result {
  int rc;
  http_response response;
};

read_result read_and_parse(std::vector<std::string> pieces, int method = http_get, uint64_t max = 1 << 20,
                           long end = 0) {
  std::string buffer;
  read_result r{http_response_read(script(std::move(pieces), end), method, max, buffer), {}};
  if (r.rc == 0) r.rc = http_response_parse(std::move(buffer), r.response);
  return r;
}

TEST(ResponseRead, Framings) {
  struct framing_case {
    const char* name;
    std::vector<std::string> pieces;
    int method;
    int rc;
    int status;
    const char* body;
  };
  const std::string big(3000, 'z');
  const framing_case cases[] = {
      {"content length over pieces",
       {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo wo", "rld"}, http_get, 0, 200, "hello world"},
      {"content length larger than one receive",
       {"HTTP/1.1 200 OK\r\ncontent-length:3000\r\n\r\n" + big}, http_get, 0, 200, big.c_str()},
      {"chunked with extensions and trailers",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhel", "lo\r\n6\r\n world\r\n",
        "0;last\r\nX-T: 1\r\n", "\r\n"},
       http_get, 0, 200, "hello world"},
      {"chunked, one byte at a time",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3", "\r", "\n", "a", "b", "c", "\r", "\n", "0",
        "\r", "\n", "\r", "\n"},
       http_get, 0, 200, "abc"},
      {"no length ends at the header section", {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n"}, http_get, 0, 200, ""},
      {"no length keeps what came with the headers", {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nextra"}, http_get, 0, 200,
       "extra"},
      {"head ignores content length", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"}, http_head, 0, 200, ""},
      {"204 ignores content length", {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"}, http_get, 0, 204,
       ""},
      {"HTTP/1.0 refused", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"}, http_get, 101, 0, nullptr},
      {"HTTP/1.1 only on a later line", {"HTTP/1.0 200 OK\r\nVia: HTTP/1.1 proxy\r\n\r\n"}, http_get, 101, 0,
       nullptr},
      {"no version anywhere", {"ICY 200 OK\r\nX: y\r\n\r\n"}, http_get, 101, 0, nullptr},
      {"status without reason", {"HTTP/1.1 200\r\nX: y\r\n\r\n"}, http_get, 101, 0, nullptr},
      {"status not a number", {"HTTP/1.1 abc OK\r\nX: y\r\n\r\n"}, http_get, 101, 0, nullptr},
      {"no header line", {"HTTP/1.1 200 OK\r\n\r\n"}, http_get, 101, 0, nullptr},
      {"closed before the blank line", {"HTTP/1.1 200 OK\r\nX: y\r\n"}, http_get, 202, 0, nullptr},
      {"closed in the middle of the body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}, http_get,
       202, 0, nullptr},
      {"closed in the middle of a chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"},
       http_get, 202, 0, nullptr},
      {"closed in the trailers", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n"}, http_get,
       202, 0, nullptr},
      {"chunk size line without a size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"},
       http_get, 101, 0, nullptr},
      {"chunk data not followed by CRLF",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n"}, http_get, 101, 0, nullptr},
      {"content length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"}, http_get, 101, 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_result r = read_and_parse(c.pieces, c.method);
    ASSERT_EQ(r.rc, c.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(r.response.raw.empty());
      continue;
    }
    EXPECT_EQ(r.response.status, c.status);
    EXPECT_STREQ(r.response.body(), c.body);
    EXPECT_EQ(r.response.body_length, std::strlen(c.body));
    EXPECT_EQ(r.response.raw.size(), r.response.body_offset + r.response.body_length);
  }
}

TEST(ResponseRead, ChunkedLeavesHeadersAndDecodedBodyOnly) {
  read_result r = read_and_parse({"HTTP/1.1 201 Created Now\r\nTransfer-Encoding: chunked\r\nX-Id: 7\r\n\r\n"
                                  "4\r\nab\r\n\r\n0\r\nT: 1\r\n\r\n"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.response.raw, "HTTP/1.1 201 Created Now\r\nTransfer-Encoding: chunked\r\nX-Id: 7\r\n\r\nab\r\n");
  EXPECT_EQ(r.response.reason, "Created");
  EXPECT_EQ(r.response.headers(), "Transfer-Encoding: chunked\r\nX-Id: 7");
  EXPECT_EQ(http_header_get(r.response.headers(), "x-id").value_or(""), "7");
  EXPECT_EQ(r.response.body_length, 4u);
}

TEST(ResponseRead, ReceivesAreBoundedAndTimeOutsFail) {
  // Every receive asks for at most 1024 bytes (1025 in the chunked decoder).
  size_t largest = 0, largest_chunked = 0;
  auto spy = [](size_t& largest, http_recv_fn inner) {
    return [&largest, inner](void* data, size_t size) {
      largest = std::max(largest, size);
      return inner(data, size);
    };
  };
  std::string buffer;
  EXPECT_EQ(http_response_read(spy(largest, script({"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
                                                     std::string(5000, 'a')})),
                               http_get, 1 << 20, buffer),
            0);
  EXPECT_EQ(largest, 1024u);
  EXPECT_EQ(http_response_read(spy(largest_chunked,
                                   script({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                           "1388\r\n" + std::string(5000, 'a') + "\r\n0\r\n\r\n"})),
                               http_get, 1 << 20, buffer),
            0);
  EXPECT_EQ(largest_chunked, 1025u);
  EXPECT_EQ(buffer.size(), std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").size() + 5000);

  // A source that times out (or fails) gives 202, as a close does.
  for (long end : {-2L, -1L}) {
    EXPECT_EQ(read_and_parse({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, http_get, 1 << 20, end).rc, 202);
    EXPECT_EQ(read_and_parse({"HTTP/1.1 200 OK\r\n"}, http_get, 1 << 20, end).rc, 202);
  }
}

TEST(ResponseRead, SizeCapRefusesWithoutReadingEverything) {
  // An announced length beyond the cap fails before the body is received.
  int calls = 0;
  std::string buffer;
  EXPECT_EQ(http_response_read(script({"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", std::string(5000, 'a')},
                                      0, &calls),
                               http_get, 1000, buffer),
            202);
  EXPECT_EQ(calls, 1);
  // Headers that never end and chunked bodies are capped as they grow.
  EXPECT_EQ(read_and_parse({std::string(3000, 'h')}, http_get, 1000).rc, 202);
  EXPECT_EQ(read_and_parse({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                            "400\r\n" + std::string(1024, 'a') + "\r\n0\r\n\r\n"},
                           http_get, 1000)
                .rc,
            202);
  EXPECT_EQ(read_and_parse({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n"},
                           http_get, 1000)
                .rc,
            202);
  // Exactly at the cap is fine.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  EXPECT_EQ(read_and_parse({head + "0123456789"}, http_get, head.size() + 10).rc, 0);
}

TEST(ResponseRead, BufferGrowsWithWhatArrivesNotWithWhatIsClaimed) {
  // A server claims 200 MB within the cap, sends a few bytes and goes away: nothing near the claim is held.
  std::string buffer;
  EXPECT_EQ(http_response_read(script({"HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\nabc"}), http_get,
                               268435456, buffer),
            202);
  EXPECT_LT(buffer.capacity(), 1u << 20);
}

template_table tap_table() {
  return {{{"payload", "P"},
           {"tagtype", "T"},
           {"serial", "S1"},
           {"hwserial", "H"},
           {"time", "12:00"},
           {"reader", std::nullopt},
           {"n", "exact-n"},
           {"uid", "U"},
           {"p", "exact-p"},
           {"x", std::nullopt},
           {"Tag", "tag-row"}}};
}

TEST(TemplateExpand, PlaceholdersEscapesAndEdges) {
  struct tcase {
    const char* in;
    const char* out;
  };
  const tcase cases[] = {
      {"plain text", "plain text"},
      {"100%%", "100%"},
      {"%(payload)/%(SERIAL)", "P/S1"},
      {"%(ti)", "12:00"},            // prefix of "time"
      {"%(tag)", "tag-row"},         // exact (case-insensitive) wins over the earlier prefix "tagtype"
      {"%n|%p|%t|%s|%h|%u", "exact-n|exact-p|T|S1|H|U"},
      {"%(reader)|%(x)|%(nope)|%z", "|||"},  // no value, no value, unknown, unknown
      {"a%20b%2Fc", "a b/c"},
      {"%4g", "\x04"},               // the second character ends the number but is consumed
      {"%(payload", "(payload"},     // no ')': the '%' is dropped
      {"end%", "end"},
      {"%A", "\x0a"},
      {"%", ""},
      {"%%(payload)", "%(payload)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(template_expand(c.in, tap_table()), c.out);
  }
  EXPECT_EQ(template_expand("%00x", tap_table()), std::string("\0x", 2));
}

TEST(TextConcat, AppendsOrCopies) {
  EXPECT_EQ(text_concat(std::nullopt, "b"), "b");
  EXPECT_EQ(text_concat(std::string("a"), "b"), "ab");
  EXPECT_EQ(text_concat(std::string(""), ""), "");
}

}  // namespace

namespace {

TEST(Proxy, AddressesAndCredentials) {
  struct proxy_case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* credentials;  // decoded "user:password", or null for no Proxy-Authorization
  };
  const proxy_case cases[] = {
      {"http://proxy.example:3128", true, "proxy.example", 3128, nullptr},
      {"proxy.example:8080", true, "proxy.example", 8080, nullptr},  // the scheme may be left out
      {"http://proxy.example", true, "proxy.example", 80, nullptr},
      {"http://u:p@10.0.0.1:3128/", true, "10.0.0.1", 3128, "u:p"},
      {"http://us%40er:p%3Ass@[fd00::1]:3128", true, "[fd00::1]", 3128, "us@er:p:ss"},
      {"http://user@proxy:1", true, "proxy", 1, "user:"},
      {"https://proxy.example:443", false, nullptr, 0, nullptr},
      {"socks5://proxy.example:1080", false, nullptr, 0, nullptr},
      {"http://proxy.example:0", false, nullptr, 0, nullptr},
      {"http://proxy.example:99999", false, nullptr, 0, nullptr},
      {"http://proxy.example:3128/some/path", false, nullptr, 0, nullptr},
      {"http://:3128", false, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http_proxy p;
    ASSERT_EQ(http_proxy_parse(c.text, p), c.ok);
    if (!c.ok) continue;
    EXPECT_TRUE(p.use);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.authorization, c.credentials ? "Basic " + base64_encode(std::string(c.credentials)) : "");
  }
}

TEST(Proxy, NoProxyList) {
  const char* list = " intra.example , .corp.example,10.0.0.0/8, 192.168.1.7,[fd00::]/16, ::1 ,*.wild.example";
  struct match_case {
    const char* host;
    bool direct;
  };
  const match_case cases[] = {
      {"intra.example", true},    {"INTRA.example.", true},   {"a.b.intra.example", true},
      {"xintra.example", false},  {"corp.example", true},     {"host.corp.example", true},
      {"example", false},         {"10.1.2.3", true},         {"11.1.2.3", false},
      {"192.168.1.7", true},      {"192.168.1.8", false},     {"[fd00::5]", true},
      {"[fd01::5]", false},       {"[::1]", true},            {"[0:0::1]", true},
      {"127.0.0.1", false},       {"x.wild.example", true},   {"wild.example", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(http_no_proxy_match(list, c.host), c.direct);
  }
  EXPECT_TRUE(http_no_proxy_match("*", "anything.example"));
  EXPECT_FALSE(http_no_proxy_match("", "anything.example"));
  EXPECT_FALSE(http_no_proxy_match("10.0.0.0/x, /8", "10.0.0.1"));  // malformed entries name nothing
}

}  // namespace
