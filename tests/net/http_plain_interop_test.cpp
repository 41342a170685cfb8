// The HTTP client against a real loopback server (tests/net/http_peer.py).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/settings.h"
#include "host/text.h"
#include "net/http_client.h"
#include "net_test_support.h"
#include "support/ends_within.h"
#include "platform/resolve.h"

namespace {

class PlainHttp : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = new std::string(net_test::make_temp_dir("net-plain"));
    net_test::use_private_data_folder(*root_);
    peer_ = new net_test::peer_process({"python3", net_test::source_dir() + "/tests/net/http_peer.py"});
    std::string port = peer_->wait_line("PORT ");
    ASSERT_FALSE(port.empty()) << "peer did not start";
    base_ = new std::string("http://127.0.0.1:" + port);
  }
  static void TearDownTestSuite() {
    delete peer_;
    std::filesystem::remove_all(*root_);
    delete root_;
    delete base_;
  }
  void SetUp() override {
    net_test::use_private_data_folder(*root_);
    settings_delete_section("Net");
  }

  int get(const std::string& path, http_response& r, const char* user = nullptr, const char* password = nullptr) {
    http_conn conn;
    return http_client_request(conn, http_get, *base_ + path, nullptr, user, password, nullptr, 0, r);
  }

  static std::string* root_;
  static std::string* base_;
  static net_test::peer_process* peer_;
};
std::string* PlainHttp::root_;
std::string* PlainHttp::base_;
net_test::peer_process* PlainHttp::peer_;

TEST_F(PlainHttp, FramingsFromARealServer) {
  struct framing_case {
    const char* path;
    int rc;
    const char* body;
  };
  const framing_case cases[] = {
      {"/len", 0, "hello"},
      {"/chunked", 0, "hello, world0123456789"},
      {"/nolength", 0, ""},  // the server keeps the connection open: the answer ends at the headers
      {"/http10", 101, nullptr},
      {"/late11", 101, nullptr},
      {"/midbody", 202, nullptr},
      {"/close", 0, "bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http_response r;
    ASSERT_EQ(get(c.path, r), c.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(r.raw.empty());
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_STREQ(r.body(), c.body);
    EXPECT_EQ(r.body_length, std::strlen(c.body));
  }
}

TEST_F(PlainHttp, RequestAsTheServerSeesIt) {
  http_conn conn;
  http_response r;
  const char body[] = "{\"k\":\"v\"}";
  ASSERT_EQ(http_client_request(conn, http_post, *base_ + "/echo?b=1#never", "X-One:1\r\n", "user", "", body,
                                sizeof body - 1, r),
            0);
  std::string port = base_->substr(base_->rfind(':') + 1);
  EXPECT_EQ(std::string(r.body()),
            "POST /echo?b=1 HTTP/1.1\r\nHost:127.0.0.1\r\nConnection:keep-alive\r\nAuthorization:Basic " +
                base64_encode(std::string("user:")) + "\r\nX-One:1\r\nContent-Length:9\r\n\r\n{\"k\":\"v\"}");

  // User information in the URL is used when no user is given, and never sent in the Host line.
  ASSERT_EQ(http_client_request(conn, http_get, "http://me:secret@127.0.0.1:" + port + "/echo", nullptr, nullptr,
                                nullptr, nullptr, 0, r),
            0);
  EXPECT_NE(std::string(r.body()).find("Host:127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(std::string(r.body()).find("Authorization:Basic " + base64_encode(std::string("me:secret"))),
            std::string::npos);
}

TEST_F(PlainHttp, PlainConnectionsAreNeverReused) {
  http_response r;
  ASSERT_EQ(get("/count", r), 0);
  std::string before = r.body();
  http_conn conn;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(http_client_request(conn, http_get, *base_ + "/len", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
  http_conn_close(conn);
  ASSERT_EQ(get("/count", r), 0);
  int a0 = 0, a1 = 0, c0 = 0, c1 = 0;
  std::sscanf(before.c_str(), "accepts=%d closed=%d", &a0, &c0);
  std::sscanf(r.body(), "accepts=%d closed=%d", &a1, &c1);
  EXPECT_EQ(a1 - a0, 4);  // three requests plus this count
}

TEST_F(PlainHttp, HungServerAndOversizedAnswerAreBounded) {
  settings_write_uint("Net", "RecvTimeout", 300);
  http_response r;
  // Bounded by the setting rather than by the server (which waits 30 s).
  testenv::ends_within(20000, "a request the server never answers", [&] { EXPECT_EQ(get("/hang", r), 202); });

  settings_write_uint("Net", "MaxResponseSize", 1000);
  net_test::log_capture log;
  EXPECT_EQ(get("/big", r), 202);
  EXPECT_EQ(log.count("HTTP response larger than 1000 bytes refused"), 1u);
  EXPECT_TRUE(r.raw.empty());
  settings_delete_key("Net", "MaxResponseSize");
  EXPECT_EQ(get("/big", r), 0);
  EXPECT_EQ(r.body_length, 1000000u);
}

TEST_F(PlainHttp, RequestTimeoutCutsADrippingServer) {
  // A byte every 100 ms never trips the receive time-out; the whole request is still bounded.
  settings_write_uint("Net", "RequestTimeout", 1000);
  net_test::log_capture log;
  http_response r;
  // The drip lasts 100 s.
  testenv::ends_within(60000, "a request to a dripping server", [&] { EXPECT_EQ(get("/drip", r), 202); });
  EXPECT_EQ(log.count("HTTP request to 127.0.0.1 cut after 1000 ms (RequestTimeout)"), 1u);
  EXPECT_TRUE(r.raw.empty());
  // The record is usable afterwards.
  EXPECT_EQ(get("/len", r), 0);
}

// A name server on a loopback port that never answers: look-ups end at ConnectTimeout or at a stop.
TEST_F(PlainHttp, NameLookUpsAreBoundedAndStoppable) {
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(dns, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_TRUE(resolve_use_servers("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));
  const std::string url = "http://lookup-test.example/";

  settings_write_uint("Net", "ConnectTimeout", 500);
  http_conn conn;
  http_response r;
  testing::internal::CaptureStdout();
  int rc = 0;
  testenv::ends_within(30000, "a look-up the name server never answers", [&] {
    rc = http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r);
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, http_unresolved);
  EXPECT_NE(out.find("Error: Name look-up timed out"), std::string::npos) << out;
  char query[512];
  EXPECT_GT(::recv(dns, query, sizeof query, MSG_DONTWAIT), 0);  // it asked our server, nobody else

  // A long limit, ended by a stop from another thread.
  settings_write_uint("Net", "ConnectTimeout", 60000);
  std::stop_source stop;
  std::atomic<bool> ended{false};
  conn.stop = stop.get_token();
  while (::recv(dns, query, sizeof query, MSG_DONTWAIT) > 0) {
  }
  std::thread request([&] {
    rc = http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r);
    ended = true;
  });
  testenv::scope_exit join_request([&] {
    stop.request_stop();
    if (request.joinable()) request.join();
  });
  // Its query has reached our server, which never answers: the look-up is waiting.
  EXPECT_TRUE(testenv::eventually([&] { return ::recv(dns, query, sizeof query, MSG_DONTWAIT) > 0; }, 10000, 10));
  stop.request_stop();
  // Ended by the stop, not by the 60 s limit.
  EXPECT_TRUE(testenv::eventually([&] { return ended.load(); }, 10000, 10));
  request.join();
  EXPECT_EQ(rc, http_cancelled);

  resolve_use_servers("");
  ::close(dns);
}

TEST_F(PlainHttp, LimitSettings) {
  EXPECT_EQ(http_connect_timeout_ms(), 10000u);
  EXPECT_EQ(http_recv_timeout_ms(), 30000u);
  EXPECT_EQ(http_request_timeout_ms(), 120000u);
  EXPECT_EQ(http_max_response_size(), 268435456u);
  // Zero never means an unbounded wait.
  settings_write_uint("Net", "ConnectTimeout", 0);
  settings_write_uint("Net", "RecvTimeout", 0);
  settings_write_uint("Net", "RequestTimeout", 0);
  settings_write_uint("Net", "MaxResponseSize", 0);
  EXPECT_EQ(http_connect_timeout_ms(), 10000u);
  EXPECT_EQ(http_recv_timeout_ms(), 30000u);
  EXPECT_EQ(http_request_timeout_ms(), 120000u);
  EXPECT_EQ(http_max_response_size(), 4294967295u);
  settings_write_uint("Net", "RecvTimeout", 1500);
  EXPECT_EQ(http_recv_timeout_ms(), 1500u);
}

TEST_F(PlainHttp, ConnectionErrors) {
  http_conn conn;
  http_response r;
  uint16_t closed_port = net_test::free_port();
  EXPECT_EQ(http_client_request(conn, http_get, "http://127.0.0.1:" + std::to_string(closed_port) + "/", nullptr,
                                nullptr, nullptr, nullptr, 0, r),
            200);
  // A service name that names no port fails as a resolution error, without any lookup leaving the host.
  testing::internal::CaptureStdout();
  int rc = http_client_request(conn, http_get, "http://127.0.0.1:noport/", nullptr, nullptr, nullptr, nullptr, 0, r);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 206);
  EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
  EXPECT_EQ(http_client_request(conn, http_get, "ftp://127.0.0.1/", nullptr, nullptr, nullptr, nullptr, 0, r), 103);
  EXPECT_EQ(http_client_request(conn, http_get, "http://127.0.0.1?x", nullptr, nullptr, nullptr, nullptr, 0, r), 100);
  EXPECT_FALSE(conn.connected);
  // A record that failed is still usable.
  EXPECT_EQ(http_client_request(conn, http_get, *base_ + "/len", nullptr, nullptr, nullptr, nullptr, 0, r), 0);
}

}  // namespace
