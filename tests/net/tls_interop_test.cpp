// HTTPS against openssl s_server and a Python TLS server on 127.0.0.1, trusting a test CA through a
// bundle file made by our bundle tool.
#include <gtest/gtest.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <filesystem>
#include <memory>

#include "host/settings.h"
#include "net/http_client.h"
#include "net_test_support.h"
#include "support/ends_within.h"

namespace {

class Https : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = new std::string(net_test::make_temp_dir("net-tls"));
    net_test::use_private_data_folder(*root_);
    ASSERT_TRUE(net_test::pki().ok);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    net_test::use_private_data_folder(*root_);
    settings_delete_section("Net");
    settings_write_string("Cloud", "CertBundleFile", net_test::pki().bundle);
  }

  // openssl s_server answering with its status page; returns the port.
  static std::unique_ptr<net_test::peer_process> s_server(const std::string& cert, const std::string& version,
                                                          uint16_t& port) {
    const auto& pki = net_test::pki();
    port = net_test::free_port();
    std::string key = cert.substr(0, cert.size() - 4) + ".key";
    auto p = std::make_unique<net_test::peer_process>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki.dir + "/" + cert, "-key",
        pki.dir + "/" + key, "-www", version, "-quiet"});
    EXPECT_TRUE(net_test::wait_listening(port));
    return p;
  }

  static std::unique_ptr<net_test::peer_process> py_server(std::string& base, const char* version = "any") {
    const auto& pki = net_test::pki();
    auto p = std::make_unique<net_test::peer_process>(std::vector<std::string>{
        "python3", net_test::source_dir() + "/tests/net/http_peer.py", "--cert", pki.dir + "/server.crt", "--key",
        pki.dir + "/server.key", "--tls", version});
    std::string port = p->wait_line("PORT ");
    EXPECT_FALSE(port.empty());
    base = port;
    return p;
  }

  static void counts(http_conn& conn, const std::string& url, int& accepts, int& closed) {
    http_response r;
    accepts = closed = -1;
    ASSERT_EQ(http_client_request(conn, http_get, url + "/count", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
    ASSERT_EQ(std::sscanf(r.body(), "accepts=%d closed=%d", &accepts, &closed), 2);
  }

  static std::string* root_;
};
std::string* Https::root_;

TEST_F(Https, CertificatePolicyAgainstOpensslServer) {
  // s_server -www answers "HTTP/1.0 200 ok", which this client refuses with 101 after a complete
  // handshake and exchange; a rejected certificate stops the exchange with a negative TLS code.
  struct policy_case {
    const char* name;
    const char* cert;
    bool skip;
    int rc;
    const char* log_line;
  };
  // A refusal by the bundle check aborts with its fatal code; a problem the library flagged (expiry)
  // keeps its flags and fails the required verification.
  const policy_case cases[] = {
      {"chain of the test CA", "server.crt", false, 101, "Certificate validated"},
      {"self-signed", "self.crt", false, MBEDTLS_ERR_X509_FATAL_ERROR, "Failed to verify certificate"},
      {"self-signed, verification skipped", "self.crt", true, 101, nullptr},
      {"expired chain of the test CA", "expired.crt", false, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, nullptr},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + version);
      uint16_t port = 0;
      auto server = s_server(c.cert, version, port);
      net_test::log_capture log;
      http_conn conn;
      conn.skip_verification = c.skip;
      http_response r;
      testing::internal::CaptureStdout();  // the TLS library's level-1 debug lines
      int rc = http_client_request(conn, http_get, "https://127.0.0.1:" + std::to_string(port) + "/", nullptr,
                                   nullptr, nullptr, nullptr, 0, r);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc, c.rc);
      if (c.rc < 0) {
        EXPECT_EQ(log.count("Certificate validated"), 0u);
      }
      if (c.log_line) {
        EXPECT_GE(log.count(c.log_line), 1u);
      }
      if (c.skip) {
        EXPECT_TRUE(log.lines().empty());
      }
    }
  }
}

TEST_F(Https, FullExchangesAndConnectionReuse) {
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    std::string port;
    auto server = py_server(port, version);
    const std::string by_ip = "https://127.0.0.1:" + port, by_name = "https://localhost:" + port;
    net_test::log_capture log;
    http_conn conn;
    http_response r;
    ASSERT_EQ(http_client_request(conn, http_get, by_ip + "/len", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
    EXPECT_STREQ(r.body(), "hello");
    EXPECT_EQ(log.count("Certificate validated"), 1u);
    ASSERT_EQ(http_client_request(conn, http_get, by_ip + "/chunked", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
    EXPECT_STREQ(r.body(), "hello, world0123456789");
    int accepts = 0, closed = 0;
    counts(conn, by_ip, accepts, closed);
    EXPECT_EQ(accepts, 1);  // three requests, one handshake
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(log.count("Certificate validated"), 1u);

    // Another host name on the same server: a new handshake, and the first connection is released.
    counts(conn, by_name, accepts, closed);
    EXPECT_EQ(accepts, 2);
    for (int i = 0; i < 50 && closed < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      counts(conn, by_name, accepts, closed);
    }
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(accepts, 2);

    // A server that ends the kept connection without notice: the next request reconnects once.
    ASSERT_EQ(http_client_request(conn, http_get, by_name + "/drop", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
    EXPECT_STREQ(r.body(), "drop");
    {
      // Once the server has ended it, the next request meets a connection that is gone.
      http_conn probe;
      int probe_accepts = 0, probe_closed = 0;
      EXPECT_TRUE(testenv::eventually([&] {
        counts(probe, by_name, probe_accepts, probe_closed);
        return probe_closed > closed;
      }));
      http_conn_close(probe);
    }
    ASSERT_EQ(http_client_request(conn, http_get, by_name + "/len", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
    EXPECT_STREQ(r.body(), "hello");
    // "Connection: close" is honoured: the next request opens a new connection.
    ASSERT_EQ(http_client_request(conn, http_get, by_name + "/close", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
    EXPECT_FALSE(conn.connected);
    counts(conn, by_name, accepts, closed);
    EXPECT_EQ(accepts, 5);  // the probe's connection among them

    // A POST with Basic authentication over the kept connection.
    ASSERT_EQ(http_client_request(conn, http_post, by_name + "/echo", "X-T:1\r\n", "u", "p", "ab", 2, r), 0);
    EXPECT_NE(std::string(r.body()).find("Authorization:Basic dTpw\r\nX-T:1\r\nContent-Length:2\r\n\r\nab"),
              std::string::npos);
    http_conn_close(conn);
    EXPECT_FALSE(conn.connected);
    EXPECT_FALSE(conn.tls_ctx);
  }
}

TEST_F(Https, BrokenBundleFailsHandshakesUnlessSkipped) {
  std::string port;
  auto server = py_server(port);
  settings_write_string("Cloud", "CertBundleFile", net_test::pki().truncated_bundle);
  const std::string url = "https://127.0.0.1:" + port + "/len";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    net_test::log_capture log;
    http_conn conn;
    http_response r;
    testing::internal::CaptureStdout();
    int rc = http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(rc, 0);
    // Every connection tries the load again and logs both lines.
    EXPECT_EQ(log.count("Invalid certificate bundle"), 1u);
    EXPECT_EQ(log.count("Failed to initialise crt bundle"), 1u);
    EXPECT_EQ(log.count("No certificates in bundle"), 1u);
  }
  http_conn conn;
  conn.skip_verification = true;
  http_response r;
  ASSERT_EQ(http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r), 0);
  EXPECT_STREQ(r.body(), "hello");
}

TEST_F(Https, ConcurrentFirstConnectionsShareOneBundle) {
  std::string port;
  auto server = py_server(port);
  // A different file each run, so the threads below race to load it.
  std::string copy = *root_ + "/race_bundle.bin";
  ASSERT_TRUE(net_test::write_file(copy, net_test::read_file(net_test::pki().bundle)));
  settings_write_string("Cloud", "CertBundleFile", copy);
  net_test::log_capture log;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      http_conn conn;
      for (int i = 0; i < 3; ++i) {
        http_response r;
        if (http_client_request(conn, http_get, "https://127.0.0.1:" + port + "/len", nullptr, nullptr, nullptr,
                                nullptr, 0, r) != 0 ||
            std::string(r.body()) != "hello")
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.count("Using certificate bundle file"), 1u);  // loaded once, shared by all
  EXPECT_EQ(log.count("Certificate validated"), 4u);          // one handshake per connection record
}

TEST_F(Https, RefusalsAndTimeOuts) {
  std::string port;
  auto server = py_server(port);
  http_conn conn;
  http_response r;
  int accepts = 0, closed = 0;
  counts(conn, "https://127.0.0.1:" + port, accepts, closed);
  http_conn_close(conn);

  // A 256-character host name is refused before any traffic.
  std::string long_host(256, 'a');
  EXPECT_EQ(http_client_request(conn, http_get, "https://" + long_host + ":" + port + "/", nullptr, nullptr, nullptr,
                                nullptr, 0, r),
            MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  int accepts_after = 0;
  counts(conn, "https://127.0.0.1:" + port, accepts_after, closed);
  EXPECT_EQ(accepts_after, accepts + 1);  // only the count request itself
  http_conn_close(conn);

  // Nothing listening: connect failure; a service that is no port: unknown host.
  EXPECT_EQ(http_client_request(conn, http_get, "https://127.0.0.1:" + std::to_string(net_test::free_port()) + "/",
                                nullptr, nullptr, nullptr, nullptr, 0, r),
            -0x44);
  EXPECT_EQ(http_client_request(conn, http_get, "https://127.0.0.1:noport/", nullptr, nullptr, nullptr, nullptr, 0, r),
            -0x52);

  // A server that accepts but never speaks TLS: the handshake gives up after the receive time-out.
  settings_write_uint("Net", "RecvTimeout", 300);
  int silent = tcp_listen("127.0.0.1", 0);
  ASSERT_GE(silent, 0);
  testing::internal::CaptureStdout();
  int rc = 0;
  testenv::ends_within(30000, "a handshake with a server that never speaks", [&] {
    rc = http_client_request(conn, http_get, "https://127.0.0.1:" + std::to_string(tcp_local_port(silent)) + "/",
                             nullptr, nullptr, nullptr, nullptr, 0, r);
  });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, MBEDTLS_ERR_SSL_TIMEOUT);
  tcp_close(silent);

  // A TLS server that hangs on a kept connection: 202 within the time-out, the connection is dropped
  // (its late answer must not be read as the next response) and the request is not sent again.
  http_conn probe;
  counts(probe, "https://127.0.0.1:" + port, accepts, closed);
  ASSERT_EQ(http_client_request(conn, http_get, "https://127.0.0.1:" + port + "/len", nullptr, nullptr, nullptr,
                                nullptr, 0, r),
            0);
  // The server holds the request for 30 s: ending well before that is the receive time-out's doing.
  testenv::ends_within(20000, "a request the server never answers", [&] {
    EXPECT_EQ(http_client_request(conn, http_get, "https://127.0.0.1:" + port + "/hang", nullptr, nullptr, nullptr,
                                  nullptr, 0, r),
              202);
  });
  EXPECT_FALSE(conn.connected);
  counts(probe, "https://127.0.0.1:" + port, accepts_after, closed);
  EXPECT_EQ(accepts_after, accepts + 1);
}

}  // namespace

namespace {

// A stop from another thread ends every kind of wait of an exchange, plain and TLS, long before the
// 30 s receive time-out; the result is told apart from a communication error.
TEST_F(Https, StopFromAnotherThreadEndsEveryWait) {
  std::string tls_port;
  auto tls_server = py_server(tls_port);
  net_test::peer_process plain_server({"python3", net_test::source_dir() + "/tests/net/http_peer.py"});
  std::string plain_port = plain_server.wait_line("PORT ");
  ASSERT_FALSE(plain_port.empty());
  // Accepts (through the backlog) and never reads or speaks.
  int silent = tcp_listen("127.0.0.1", 0);
  ASSERT_GE(silent, 0);
  const std::string silent_port = std::to_string(tcp_local_port(silent));
  const std::string big(32 << 20, 'x');  // more than the socket buffers take

  struct stop_case {
    const char* name;
    std::string url;
    int method;
  };
  const stop_case cases[] = {
      {"plain, server never answers", "http://127.0.0.1:" + plain_port + "/hang", http_get},
      {"plain, server never reads the body", "http://127.0.0.1:" + silent_port + "/", http_post},
      {"TLS handshake, server never speaks", "https://127.0.0.1:" + silent_port + "/", http_get},
      {"TLS, server never answers", "https://127.0.0.1:" + tls_port + "/hang", http_get},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::atomic<bool> ended{false};
    http_conn conn;
    conn.stop = stop.get_token();
    int rc = 0;
    std::thread request([&] {
      http_response r;
      testing::internal::CaptureStdout();
      rc = http_client_request(conn, c.method, c.url, nullptr, nullptr, nullptr,
                               c.method == http_post ? big.data() : nullptr, c.method == http_post ? big.size() : 0, r);
      testing::internal::GetCapturedStdout();
      ended = true;
    });
    int held = -1;
    testenv::scope_exit join_request([&] {
      stop.request_stop();
      if (request.joinable()) request.join();
      if (held >= 0) ::close(held);
    });
    // Stop only once the request waits on its peer: the answering servers report the hanging request,
    // the silent one is seen through its backlog (taken and never read).
    if (c.url.find(silent_port) != std::string::npos) {
      pollfd pending{silent, POLLIN, 0};
      ASSERT_EQ(::poll(&pending, 1, 10000), 1);
      held = ::accept(silent, nullptr, nullptr);
      EXPECT_GE(held, 0);
    } else {
      auto& peer = c.url.rfind("https", 0) == 0 ? *tls_server : plain_server;
      EXPECT_EQ(peer.wait_line("HANG "), "/hang");
    }
    stop.request_stop();
    // Ended by the stop: without it this takes the 30 s receive time-out.
    EXPECT_TRUE(testenv::eventually([&] { return ended.load(); }, 10000, 10));
    request.join();
    EXPECT_EQ(rc, http_cancelled);
    EXPECT_FALSE(conn.connected);
  }
  tcp_close(silent);

  // A stop already given ends the request before it connects.
  http_conn conn;
  std::stop_source given;
  given.request_stop();
  conn.stop = given.get_token();
  http_response r;
  EXPECT_EQ(http_client_request(conn, http_get, "https://127.0.0.1:" + tls_port + "/len", nullptr, nullptr, nullptr,
                                nullptr, 0, r),
            http_cancelled);
  // Without the stop the same record works.
  conn.stop = {};
  ASSERT_EQ(http_client_request(conn, http_get, "https://127.0.0.1:" + tls_port + "/len", nullptr, nullptr, nullptr,
                                nullptr, 0, r),
            0);
  EXPECT_STREQ(r.body(), "hello");
}

}  // namespace

namespace {

// [Net] ExtraCAFile: CAs trusted besides the bundle; a file that cannot be used adds nothing.
TEST_F(Https, ExtraCAFileTrustsMoreCAsAndRefusesBadFiles) {
  const auto& pki = net_test::pki();
  auto other = std::make_unique<net_test::peer_process>(std::vector<std::string>{
      "python3", net_test::source_dir() + "/tests/net/http_peer.py", "--cert", pki.dir + "/other_server.crt", "--key",
      pki.dir + "/other_server.key"});
  std::string other_port = other->wait_line("PORT ");
  ASSERT_FALSE(other_port.empty());
  std::string port;
  auto server = py_server(port);  // issued by the CA of the bundle
  const std::string other_url = "https://127.0.0.1:" + other_port + "/len";
  const std::string bundle_url = "https://127.0.0.1:" + port + "/len";

  const std::string both = *root_ + "/extra_both.pem", garbage = *root_ + "/extra_garbage.pem",
                    truncated = *root_ + "/extra_truncated.pem", missing = *root_ + "/no_such_file.pem";
  std::string other_pem = net_test::read_file(pki.dir + "/other_ca.crt");
  ASSERT_TRUE(net_test::write_file(both, net_test::read_file(pki.dir + "/self.crt") + other_pem));
  ASSERT_TRUE(net_test::write_file(garbage, "not a certificate\n"));
  // A good certificate followed by a broken one: the file is refused as a whole.
  ASSERT_TRUE(net_test::write_file(truncated, other_pem + other_pem.substr(0, other_pem.size() / 2)));

  struct extra_case {
    const char* name;
    std::string file;
    bool other_trusted;
    const char* log_line;  // logged once, at the first connection that reads the file
  };
  const extra_case cases[] = {
      {"none", "", false, nullptr},
      {"two CAs in PEM", both, true, "Trusting 2 extra CA certificates from "},
      {"garbage", garbage, false, "Extra CA file "},
      {"one good, one cut short", truncated, false, "Extra CA file "},
      {"missing", missing, false, "Extra CA file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_write_string("Net", "ExtraCAFile", c.file);
    net_test::log_capture log;
    for (int i = 0; i < 2; ++i) {
      http_conn conn;
      http_response r;
      testing::internal::CaptureStdout();
      int rc = http_client_request(conn, http_get, other_url, nullptr, nullptr, nullptr, nullptr, 0, r);
      testing::internal::GetCapturedStdout();
      if (c.other_trusted) {
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(r.body(), "hello");
      } else {
        EXPECT_LT(rc, 0);
      }
      // The bundle is trusted as before.
      http_conn conn2;
      testing::internal::CaptureStdout();
      rc = http_client_request(conn2, http_get, bundle_url, nullptr, nullptr, nullptr, nullptr, 0, r);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(log.count(c.log_line ? c.log_line : "extra CA"), c.log_line ? 1u : 0u);
    if (!c.other_trusted && c.log_line) {
      EXPECT_EQ(log.count("no extra CA is trusted"), 1u);
    }
  }
}

}  // namespace
