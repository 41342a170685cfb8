// Live answers against real sockets: /tapstream for client programs, /events for the UI, /log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/log.h"
#include "host/settings.h"
#include "reader/reader.h"
#include "support/temp_env.h"
#include "taps/event_hub.h"
#include "taps/live_events.h"
#include "web/http_server.h"
#include "http_test_client.h"
#include "web/live_routes.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"
#include "taps/tap_routing.h"

using namespace webtest;

namespace {

// One open stream: what has arrived so far, read without blocking longer than asked.
class stream_client {
public:
  stream_client(uint16_t port, const std::string& target, const std::string& extra = "") {
    fd_ = connect_local(port);
    if (fd_ >= 0) send_text(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  }
  // From another loopback address, so the server sees another peer.
  stream_client(const char* source, uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    send_text(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ~stream_client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `needle` has arrived (true) or the wait ends (false).
  bool wait_for(const std::string& needle, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t from = 0;  // only new text is searched, so a long stream stays cheap to follow
    for (;;) {
      if (text_.find(needle, from) != std::string::npos) return true;
      from = text_.size() > needle.size() ? text_.size() - needle.size() : 0;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !read_some(left)) return text_.find(needle, from) != std::string::npos;
    }
  }
  // True once the agent has closed the connection.
  bool wait_closed(int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      read_some(left);
    }
    return true;
  }
  const std::string& text() const { return text_; }

private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    text_.append(buf, size_t(n));
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
  std::string text_;
};

class LiveStreams : public ::testing::Test {
protected:
  void SetUp() override {
    settings_write_uint("WebServer", "Port", 0);
    settings_write_uint("WebServer", "TapServer", 1);
    settings_write_string("WebServer", "ResponseHeaders", "Cors");
    settings_write_string("Cors", "Access-Control-Allow-Origin", "*");
    settings_write_uint("Front", "TapToServer", 1);
    settings_write_uint("Front", "TapPollTimeout", 0);
    settings_write_uint("Back", "TapToServer", 0);
    settings_write_string("Log", "Timestamp", "");
    live_events_install();
    front.name = "Front";
    back.name = "Back";
  }
  void TearDown() override {
    live_streams_stop();
    web_stop_all();
    reader_set_change_observer({});
  }
  void start(const std::string& section = "WebServer") {
    ASSERT_TRUE(server_start(section));
    port = server_listen_port(section);
    ASSERT_NE(port, 0);
  }
  void tap(reader_instance& inst, const std::string& payload) { tap_destinations(inst, payload, "NTAG", "04AA"); }

  testenv::data_folder data_;
  uint16_t port = 0;
  reader_instance front, back;
};

TEST_F(LiveStreams, TapStreamCarriesEveryTapOfClientReadersAndLeavesTheQueueAlone) {
  start();
  stream_client a(port, "/tapstream"), b(port, "/tapstream/");
  ASSERT_TRUE(a.wait_for("retry:"));
  ASSERT_TRUE(b.wait_for("retry:"));
  EXPECT_NE(a.text().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(a.text().find("Access-Control-Allow-Origin:*"), std::string::npos) << "cross-origin pages as for /polltap";

  tap(front, "one");
  tap(back, "not-for-clients");
  tap(front, "two");
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->wait_for("\"payload\":\"two\""));
    EXPECT_NE(c->text().find("event: tap\ndata: {\"name\":\"Front\",\"serialno\":\"\",\"uid\":\"\",\"payload\":\"one\""), std::string::npos);
    EXPECT_EQ(c->text().find("not-for-clients"), std::string::npos);
  }
  // Polling clients still get every queued tap.
  reply polled = get(port, "/polltaps");
  EXPECT_NE(polled.body.find("\"one\""), std::string::npos);
  EXPECT_NE(polled.body.find("\"two\""), std::string::npos);
}

TEST_F(LiveStreams, OnlyTapsFromAndRolesDecide) {
  settings_write_uint("Back", "TapToServer", 1);
  settings_write_string("WebServer", "OnlyTapsFrom", "back");
  settings_write_uint("ConfigOnly", "Port", 0);
  settings_write_uint("ConfigOnly", "TapServer", 0);
  start();
  ASSERT_TRUE(server_start("ConfigOnly"));
  uint16_t config_port = server_listen_port("ConfigOnly");
  EXPECT_EQ(get(config_port, "/tapstream").status, 404);

  stream_client c(port, "/tapstream");
  ASSERT_TRUE(c.wait_for("retry:"));
  tap(front, "front-tap");
  tap(back, "back-tap");
  ASSERT_TRUE(c.wait_for("back-tap"));
  EXPECT_EQ(c.text().find("front-tap"), std::string::npos);
}

TEST_F(LiveStreams, AClientThatDoesNotReadIsDroppedAndNobodyWaits) {
  start();
  stream_client idle(port, "/tapstream"), reading(port, "/tapstream");
  ASSERT_TRUE(reading.wait_for("retry:"));
  ASSERT_TRUE(idle.wait_for("retry:"));
  // Big taps fill the idle client's socket and then its queue; routing never waits for it, and a
  // client that reads gets every one.
  bool all_arrived = false;
  std::thread reader_thread([&] { all_arrived = reading.wait_for("\"payload\":\"last\"", 60000); });
  std::string big(16000, 'x');
  for (int i = 0; i < 1200; ++i) {
    tap(front, big + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tap(front, "last");
  reader_thread.join();
  EXPECT_TRUE(all_arrived);
  // Searched from the end: from the front, every 'x' would start a 16 kB comparison.
  EXPECT_NE(reading.text().rfind(big + "1199\""), std::string::npos);
  EXPECT_TRUE(idle.wait_closed(10000)) << "the idle client is let go";
}

// Streams take at most 4 places per address and 16 per server; one more is told so at once, other routes
// still answer, a closed client's place comes back, and new credentials end every stream.
TEST_F(LiveStreams, StreamsAreBoundedAndEndWithNewCredentials) {
  start();
  std::vector<std::unique_ptr<stream_client>> open;
  const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* source : sources) {
    for (int i = 0; i < 4; ++i) {
      open.push_back(std::make_unique<stream_client>(source, port, i % 2 ? "/events" : "/tapstream"));
      ASSERT_TRUE(open.back()->wait_for("retry:")) << source << " stream " << i;
    }
    if (source == sources[0]) {
      stream_client fifth(source, port, "/tapstream");
      EXPECT_TRUE(fifth.wait_for("HTTP/1.1 503")) << fifth.text();
      EXPECT_TRUE(fifth.wait_for("Too many streams from this address"));
      EXPECT_TRUE(fifth.wait_closed());
    }
  }
  stream_client seventeenth("127.0.0.5", port, "/events");
  EXPECT_TRUE(seventeenth.wait_for("HTTP/1.1 503")) << seventeenth.text();
  EXPECT_TRUE(seventeenth.wait_closed());
  EXPECT_EQ(get(port, "/getstatus").status, 200);
  EXPECT_EQ(get(port, "/polltaps").status, 200);

  // A place given back is found by a new client after a few tries (no fixed pause).
  auto admitted_eventually = [&](const char* source) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto next = std::make_unique<stream_client>(source, port, "/tapstream");
      if (next->wait_for("retry:", 2000)) {
        open.push_back(std::move(next));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // A client that goes away gives its place back without any event being sent to it.
  open.erase(open.begin());
  EXPECT_TRUE(admitted_eventually("127.0.0.5"));

  ASSERT_EQ(post(port, "/setauth", "{\"enable\":false}").status, 200);
  for (auto& client : open) EXPECT_TRUE(client->wait_closed(5000));
  open.clear();
  for (const char* source : sources) EXPECT_TRUE(admitted_eventually(source)) << source;
}

TEST_F(LiveStreams, EventStreamAndLogForTheUi) {
  start();
  stream_client ui(port, "/events");
  ASSERT_TRUE(ui.wait_for("retry:"));
  tap(back, "ui-sees-all");  // a reader that serves no clients still shows in the UI
  ASSERT_TRUE(ui.wait_for("event: tap\ndata: {\"name\":\"Back\""));
  reader_notify_change(front, reader_change_connected);
  ASSERT_TRUE(ui.wait_for("event: reader\ndata: {\"name\":\"Front\",\"connected\":true}"));
  web_set_config_changed();
  ASSERT_TRUE(ui.wait_for("event: config"));
  agent_log("a line for the log view");
  ASSERT_TRUE(ui.wait_for("event: log\ndata: {\"line\":\"a line for the log view\"}"));

  reply log = get(port, "/log?lines=2");
  EXPECT_EQ(log.status, 200);
  EXPECT_NE(log.body.find("a line for the log view\n"), std::string::npos);
  EXPECT_EQ(std::count(log.body.begin(), log.body.end(), '\n'), 2);
  EXPECT_EQ(get(port, "/log?lines=many").status, 400);

  // The stop of the agent ends open streams at once.
  live_streams_stop();
  web_stop_all();
  EXPECT_TRUE(ui.wait_closed(30000)) << "the stream is still open 30 s after the stop";
}

TEST_F(LiveStreams, EventsAndLogFollowTheConfigurationRules) {
  settings_write_uint("WebServer", "AuthEnable", 1);
  settings_write_string("WebServer", "AuthPassword", credential_hash("pw"));
  start();
  EXPECT_EQ(get(port, "/events").status, 401);
  EXPECT_EQ(get(port, "/log").status, 401);
  stream_client ui(port, "/events", "Authorization: Basic " + base64_encode(":pw") + "\r\n");
  EXPECT_TRUE(ui.wait_for("retry:"));
}

}  // namespace
