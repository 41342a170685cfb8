// Requests through a real forwarding proxy (tests/net/proxy_peer.py) on 127.0.0.1: plain requests in
// absolute form, HTTPS through CONNECT with the certificate checked for the real host, the proxy's
// failures, and the choice between proxy and direct from the settings and the environment.
#include <gtest/gtest.h>
#include <mbedtls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "host/settings.h"
#include "host/text.h"
#include "net/http_client.h"
#include "net_test_support.h"
#include "platform/resolve.h"

namespace {

using net_test::peer_process;

class Proxy : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = new std::string(net_test::make_temp_dir("net-proxy"));
    net_test::use_private_data_folder(*root_);
    ASSERT_TRUE(net_test::pki().ok);
    const auto& pki = net_test::pki();
    const std::string peer = net_test::source_dir() + "/tests/net/http_peer.py";
    plain_ = new peer_process({"python3", peer});
    tls_ = new peer_process({"python3", peer, "--cert", pki.dir + "/server.crt", "--key", pki.dir + "/server.key"});
    plain_port_ = new std::string(plain_->wait_line("PORT "));
    tls_port_ = new std::string(tls_->wait_line("PORT "));
    ASSERT_FALSE(plain_port_->empty());
    ASSERT_FALSE(tls_port_->empty());
    // The agent must never look the destination up itself: any look-up goes to a server that never
    // answers, so a request that tried would fail instead of leaving the machine.
    silent_dns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent_dns_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(silent_dns_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    resolve_use_servers("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  }
  static void TearDownTestSuite() {
    resolve_use_servers("");
    ::close(silent_dns_);
    delete plain_;
    delete tls_;
    delete plain_port_;
    delete tls_port_;
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    net_test::use_private_data_folder(*root_);
    settings_delete_section("Net");
    settings_write_uint("Net", "ConnectTimeout", 2000);
    settings_write_string("Cloud", "CertBundleFile", net_test::pki().bundle);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }

  // A proxy process and its address.
  struct proxy_peer {
    std::unique_ptr<peer_process> process;
    std::string address;  // 127.0.0.1:port
  };
  static proxy_peer start_proxy(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{"python3", net_test::source_dir() + "/tests/net/proxy_peer.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    proxy_peer p{std::make_unique<peer_process>(argv), ""};
    std::string port = p.process->wait_line("PORT ");
    EXPECT_FALSE(port.empty());
    p.address = "127.0.0.1:" + port;
    return p;
  }

  static int request(http_conn& conn, const std::string& url, http_response& r) {
    testing::internal::CaptureStdout();  // the TLS library's debug lines
    int rc = http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r);
    testing::internal::GetCapturedStdout();
    return rc;
  }
  static int request(const std::string& url, http_response& r) {
    http_conn conn;
    return request(conn, url, r);
  }

  static std::string plain(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + *plain_port_ + path;
  }
  static std::string tls(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + *tls_port_ + path;
  }

  static std::string* root_;
  static peer_process* plain_;
  static peer_process* tls_;
  static std::string* plain_port_;
  static std::string* tls_port_;
  static int silent_dns_;
};
std::string* Proxy::root_;
peer_process* Proxy::plain_;
peer_process* Proxy::tls_;
std::string* Proxy::plain_port_;
std::string* Proxy::tls_port_;
int Proxy::silent_dns_ = -1;

TEST_F(Proxy, PlainAndTunnelledRequestsThroughAnAuthenticatingProxy) {
  auto proxy = start_proxy({"--user", "agent", "--password", "s3cr:t"});
  settings_write_string("Net", "Proxy", "http://agent:s3cr%3At@" + proxy.address);
  const std::string auth = "Basic " + base64_encode(std::string("agent:s3cr:t"));
  net_test::log_capture log;

  // Plain: the absolute address goes to the proxy, the origin form and the Host line to the server.
  http_response r;
  ASSERT_EQ(request(plain("proxied.test", "/echo?q=1"), r), 0);
  EXPECT_EQ(proxy.process->wait_line("REQ "), "GET " + plain("proxied.test", "/echo?q=1") + " HTTP/1.1 AUTH " + auth);
  std::string seen = r.body();
  EXPECT_EQ(seen.rfind("GET /echo?q=1 HTTP/1.1\r\nHost:proxied.test\r\n", 0), 0u) << seen;

  // HTTPS: one tunnel, the certificate checked for the real host name, the connection kept.
  http_conn conn;
  ASSERT_EQ(request(conn, tls("proxied.test", "/len"), r), 0);
  EXPECT_STREQ(r.body(), "hello");
  EXPECT_EQ(proxy.process->wait_line("REQ "), "CONNECT proxied.test:" + *tls_port_ + " HTTP/1.1 AUTH " + auth);
  ASSERT_EQ(request(conn, tls("proxied.test", "/chunked"), r), 0);
  EXPECT_STREQ(r.body(), "hello, world0123456789");
  EXPECT_EQ(log.count("Certificate validated"), 1u);
  // The next line of the proxy is this request's: the second one above opened no tunnel.
  ASSERT_EQ(request(plain("marker.test", "/len"), r), 0);
  EXPECT_EQ(proxy.process->wait_line("REQ "), "GET " + plain("marker.test", "/len") + " HTTP/1.1 AUTH " + auth);

  // A proxy address that cannot be used stops the next request; a connection kept from before the
  // proxy was set (direct) is not used instead.
  settings_write_string("Net", "Proxy", "");
  http_conn direct;
  ASSERT_EQ(request(direct, tls("127.0.0.1", "/len"), r), 0);
  settings_write_string("Net", "Proxy", "socks5://" + proxy.address);
  EXPECT_EQ(request(direct, tls("127.0.0.1", "/len"), r), -0x44);
  EXPECT_FALSE(direct.connected);
  settings_write_string("Net", "Proxy", "http://agent:s3cr%3At@" + proxy.address);

  // The server behind the tunnel must prove the name asked for, whatever the proxy connects to.
  http_conn other;
  EXPECT_EQ(request(other, tls("wrong.test", "/len"), r), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);

  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    EXPECT_EQ(line.find(base64_encode(std::string("agent:s3cr:t"))), std::string::npos) << line;
  }
}

TEST_F(Proxy, FailuresAreCommunicationErrorsWithClearLines) {
  auto strict = start_proxy({"--user", "agent", "--password", "right"});
  auto no_tunnels = start_proxy({"--refuse-connect"});
  const std::string down = "127.0.0.1:" + std::to_string(net_test::free_port());
  struct failure_case {
    const char* name;
    std::string proxy;
    int plain_rc;  // plain request through it
    int tls_rc;    // HTTPS request through it
    std::string plain_line, tls_line;
  };
  const failure_case cases[] = {
      {"wrong password", "http://agent:wrong@" + strict.address, http_connect_failed, -0x44,
       "Proxy " + strict.address + " ([Net] Proxy) refused the credentials (407) for proxied.test",
       "Proxy " + strict.address + " ([Net] Proxy) refused the credentials (407) for the tunnel to proxied.test:" +
           *tls_port_},
      {"no credentials", "http://" + strict.address, http_connect_failed, -0x44,
       "Proxy " + strict.address + " ([Net] Proxy) wants credentials (407) for proxied.test",
       "Proxy " + strict.address + " ([Net] Proxy) wants credentials (407) for the tunnel to proxied.test:" +
           *tls_port_},
      {"tunnel refused", "http://" + no_tunnels.address, 0, -0x44, "",
       "Proxy " + no_tunnels.address + " ([Net] Proxy) refused the tunnel to proxied.test:" + *tls_port_ +
           " with status 403"},
      {"proxy down", "http://" + down, http_connect_failed, -0x44,
       "Proxy " + down + " ([Net] Proxy) cannot be reached", "Proxy " + down + " ([Net] Proxy) cannot be reached"},
      {"not an http proxy", "socks5://" + strict.address, http_connect_failed, -0x44,
       "Proxy from [Net] Proxy is not an http proxy address", "Proxy from [Net] Proxy is not an http proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_write_string("Net", "Proxy", c.proxy);
    http_response r;
    {
      net_test::log_capture log;
      EXPECT_EQ(request(plain("proxied.test", "/len"), r), c.plain_rc);
      EXPECT_EQ(log.count(c.plain_line), c.plain_line.empty() ? 0u : 1u);
      for (const auto& line : log.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
    net_test::log_capture log;
    EXPECT_EQ(request(tls("proxied.test", "/len"), r), c.tls_rc);
    EXPECT_EQ(log.count(c.tls_line), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
}

TEST_F(Proxy, SettingsEnvironmentAndNoProxy) {
  auto proxy = start_proxy();
  http_response r;
  // Which way a request went: after it, a marker is sent straight to the proxy; the proxy's next
  // line is either the request's or the marker's.
  auto went_through_proxy = [&](const std::string& url) {
    EXPECT_EQ(request(url, r), 0) << url;
    int fd = tcp_connect("127.0.0.1", uint16_t(std::stoi(proxy.address.substr(10))), 2000);
    EXPECT_GE(fd, 0);
    const std::string marker = "GET " + plain("marker.test", "/len") + " HTTP/1.1\r\nHost:marker.test\r\n\r\n";
    tcp_send_all(fd, marker.data(), marker.size());
    std::string line = proxy.process->wait_line("REQ ");
    bool through = line.find("marker.test") == std::string::npos;
    if (through) {
      EXPECT_NE(proxy.process->wait_line("REQ ").find("marker.test"), std::string::npos);
    }
    tcp_close(fd);
    return through;
  };
  const std::string address = "http://" + proxy.address;

  // The environment, lower or upper case, per scheme, when [Net] Proxy is absent.
  ::setenv("https_proxy", address.c_str(), 1);
  EXPECT_TRUE(went_through_proxy(tls("proxied.test", "/len")));
  EXPECT_FALSE(went_through_proxy(plain("127.0.0.1", "/len")));  // no HTTP_PROXY: direct
  ::setenv("HTTP_PROXY", address.c_str(), 1);
  EXPECT_TRUE(went_through_proxy(plain("127.0.0.1", "/len")));

  // NO_PROXY from the environment (lower case first).
  ::setenv("NO_PROXY", "localhost,127.0.0.0/8", 1);
  EXPECT_FALSE(went_through_proxy(plain("127.0.0.1", "/len")));
  ::setenv("no_proxy", "other.example", 1);
  EXPECT_TRUE(went_through_proxy(plain("127.0.0.1", "/len")));
  // [Net] NoProxy, when present, in its place.
  settings_write_string("Net", "NoProxy", "127.0.0.1");
  EXPECT_FALSE(went_through_proxy(plain("127.0.0.1", "/len")));
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  // [Net] Proxy wins over the environment; left empty it means direct.
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  settings_write_string("Net", "Proxy", address);
  EXPECT_FALSE(went_through_proxy(plain("127.0.0.1", "/len")));
  settings_write_string("Net", "NoProxy", "elsewhere.example");
  EXPECT_TRUE(went_through_proxy(plain("127.0.0.1", "/len")));
  settings_write_string("Net", "Proxy", "");
  EXPECT_FALSE(went_through_proxy(plain("127.0.0.1", "/len")));
}

}  // namespace
