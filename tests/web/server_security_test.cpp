// The server against hostile pages, local users and clients that never finish: host names, other sites,
// credential guessing, hardening headers, idle and trickling clients, connection bounds, live streams.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "web/http_server.h"
#include "web/rest_api.h"
#include "http_test_client.h"

namespace fs = std::filesystem;
using namespace webtest;

namespace {

// A connection from another loopback address, so the server sees another peer.
int connect_from(const char* source, uint16_t port) { return testenv::connect_local(port, source); }

reply ask(int fd, const std::string& request) {
  send_text(fd, request);
  reply r = parse_reply(read_all(fd));
  ::close(fd);
  return r;
}

// Whether the server closed the connection without an answer.
bool closed_silently(int fd) {
  return read_all(fd, 2000).empty();
}

class ServerSecurity : public ::testing::Test {
protected:
  void SetUp() override {
    docroot_ = testenv::make_temp_dir("zelk-ui");
    server_set_document_root(docroot_);
    testenv::write_file(docroot_ + "/index.html", "<html>ui</html>");
    settings_write_uint("WebServer", "Port", 0);
    auth_throttle_reset();
  }
  void TearDown() override {
    web_stop_all();
    server_set_document_root("");
    server_set_routes(nullptr, 0);
    std::error_code ec;
    fs::remove_all(docroot_, ec);
  }
  void start() {
    ASSERT_TRUE(server_start("WebServer"));
    port = server_listen_port("WebServer");
    ASSERT_NE(port, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  testenv::data_folder data_;
  testenv::log_capture log_;
  std::string docroot_;
  uint16_t port = 0;
};

TEST(HostCheck, NamesOfThisMachineOnly) {
  const std::vector<std::string> names = {"localhost", "agent", "agent.lan.example", "reader-pc.corp.example"};
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:9190", true},
      {"localhost.:9190", true},
      {"127.0.0.1:9190", true},
      {"127.8.9.10", true},
      {"[::1]:9190", true},
      {"[::ffff:127.0.0.1]", true},
      {"agent:9190", true},
      {"Agent.LAN.example", true},
      {"reader-pc.corp.example:80", true},
      {"192.0.2.7:9190", true},  // the address the request arrived on
      {"evil.example:9190", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.evil.example", false},
      {"agent.evil.example", false},
      {"192.0.2.8", false},
      {"[::2]:9190", false},
      {"localhost:", false},
      {"localhost:90x", false},
      {"localhost:9190:1", false},
      {"[::1", false},
      {"", false},
      {"   ", false},
      {"0x7f.0.0.1", false},
      {"256.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_allowed(c.host, names, "192.0.2.7"), c.allowed) << c.host;
}

// A page of evil.example whose name now points at this machine: same-origin as far as the browser knows.
TEST_F(ServerSecurity, DnsRebindingReachesNoRoute) {
  settings_write_uint("WebServer", "TapServer", 1);
  start();
  std::string p = std::to_string(port);
  std::string as_page = "curl -s -i --max-time 5 --resolve evil.example:" + p + ":127.0.0.1 -H 'Sec-Fetch-Site: same-origin' "
                        "-H 'Origin: http://evil.example:" + p + "' ";
  std::string base = "http://evil.example:" + p;
  reply set = parse_reply(run(as_page + "-X POST -H 'Content-Type: application/json' --data "
                              "'{\"Update\":{\"InstallCommand\":\"/bin/sh -c id\"}}' " + base + "/config_set"));
  EXPECT_EQ(set.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(settings_read_string("Update", "InstallCommand", "unset"), "unset");
  for (const char* path : {"/restart", "/getstatus", "/polltap", "/", "/no/such/file"}) {
    reply r = parse_reply(run(as_page + base + path));
    EXPECT_EQ(r.status, 403) << path;
  }
  EXPECT_EQ(log_.count("Refused request for host \"evil.example:" + p + "\" from 127.0.0.1"), 6u) << log_.all();

  // The same requests under this machine's own names are served.
  EXPECT_EQ(parse_reply(run("curl -s -i --max-time 5 http://localhost:" + p + "/getstatus")).status, 200);
  EXPECT_EQ(parse_reply(run("curl -s -i --max-time 5 " + url() + "/polltap")).status, 200);
}

TEST_F(ServerSecurity, AllowedHostsAddsNamesFromTheUsersDns) {
  settings_write_string("WebServer", "AllowedHosts", " Reader-Desk.example , kiosk.");
  start();
  std::string p = std::to_string(port);
  auto via = [&](const std::string& name) {
    return parse_reply(run("curl -s -i --max-time 5 --resolve " + name + ":" + p + ":127.0.0.1 http://" + name + ":" +
                           p + "/getstatus"))
        .status;
  };
  EXPECT_EQ(via("reader-desk.example"), 200);
  EXPECT_EQ(via("kiosk"), 200);
  EXPECT_EQ(via("other.example"), 403);
  // A request without Host names nothing.
  EXPECT_EQ(parse_reply(talk(port, "GET /getstatus HTTP/1.1\r\nAccept: */*\r\n\r\n")).status, 403);
}

TEST_F(ServerSecurity, OtherSitesAreRefusedEvenWithValidCredentials) {
  settings_write_uint("WebServer", "AuthEnable", 1);
  settings_write_string("WebServer", "AuthPassword", credential_hash("pw"));
  start();
  std::string creds = "Authorization: Basic " + base64_encode(std::string("u:pw")) + "\r\n";
  EXPECT_EQ(get(port, "/config_get", creds).status, 200);
  EXPECT_EQ(get(port, "/config_get", creds + "Sec-Fetch-Site: cross-site\r\n").status, 403);
  EXPECT_EQ(post(port, "/config_set", "{\"A\":{\"B\":\"c\"}}", "application/json",
                 creds + "Origin: http://evil.example\r\n")
                .status,
            403);
  EXPECT_EQ(settings_read_string("A", "B", "unset"), "unset");
}

TEST_F(ServerSecurity, GuessingCredentialsIsThrottledPerAddress) {
  settings_write_uint("WebServer", "AuthEnable", 1);
  settings_write_string("WebServer", "AuthPassword", credential_hash("right"));
  start();
  std::string wrong = "Authorization: Basic " + base64_encode(std::string("u:wrong")) + "\r\n";
  std::string right = "Authorization: Basic " + base64_encode(std::string("u:right")) + "\r\n";
  // Asking without credentials (a browser's first request) is no guess.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(get(port, "/config_get").status, 401);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(port, "/config_get", wrong).status, 401) << i;
  reply blocked = get(port, "/config_get", right);
  EXPECT_EQ(blocked.status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(get(port, "/config_get", wrong).status, 429);
  EXPECT_EQ(log_.count("Too many failed logins from 127.0.0.1"), 1u) << log_.all();
  // Routes without credentials, and other addresses, go on.
  EXPECT_EQ(get(port, "/getstatus").status, 200);
  int other = connect_from("127.0.0.2", port);
  ASSERT_GE(other, 0);
  EXPECT_EQ(ask(other, "GET /config_get HTTP/1.1\r\nHost: localhost\r\n" + right + "\r\n").status, 200);
}

TEST_F(ServerSecurity, HardeningHeadersOnEveryAnswer) {
  settings_write_string("WebServer", "ResponseHeaders", "Extra");
  settings_write_string("Extra", "Access-Control-Allow-Origin", "*");
  settings_write_string("Extra", "X-Frame-Options", "SAMEORIGIN");  // the administrator's own choice stands
  start();
  for (const char* path : {"/", "/getstatus", "/no/such/file"}) {
    reply r = parse_reply(run("curl -s -i --max-time 5 " + url() + path));
    SCOPED_TRACE(path);
    EXPECT_TRUE(r.has_header("X-Content-Type-Options: nosniff")) << r.headers;
    EXPECT_TRUE(r.has_header("Referrer-Policy: no-referrer"));
    EXPECT_TRUE(r.has_header("Content-Security-Policy: frame-ancestors 'none'"));
    EXPECT_TRUE(r.has_header("X-Frame-Options:SAMEORIGIN"));
    EXPECT_FALSE(r.has_header("X-Frame-Options: DENY"));
    EXPECT_TRUE(r.has_header("Access-Control-Allow-Origin:*"));
  }
}

TEST_F(ServerSecurity, IdleAndTricklingClientsHoldUpNobody) {
  settings_write_uint("WebServer", "RecvTimeout", 20000);  // idle clients are not cut off early
  start();
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connect_local(port));
  int half = connect_local(port);
  send_text(half, "GET /getstatus HTTP/1.1\r\nHo");
  // A client that sends a byte every 400 ms: cut off by the deadline on the request head.
  std::atomic<bool> trickle_done{false};
  reply trickled;
  std::thread trickler([&] {
    std::vector<std::string> drops(40, "X");
    drops.front() = "GET /getstatus HTTP/1.1\r\nX: ";
    drops.back() = "\r\n\r\n";
    trickled = parse_reply(talk(port, drops, 400));
    trickle_done = true;
  });
  for (int i = 0; i < 5; ++i) {
    reply r = parse_reply(talk(port, "GET /getstatus HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_FALSE(trickle_done.load());
  trickler.join();
  EXPECT_EQ(trickled.status_line, "HTTP/1.1 500 Internal Server Error");
  for (int fd : idle) ::close(fd);
  ::close(half);
  EXPECT_EQ(get(port, "/getstatus").status, 200);
}

TEST_F(ServerSecurity, ConnectionBoundsMakeRoomByDroppingTheOldestWaiting) {
  settings_write_uint("WebServer", "RecvTimeout", 20000);
  settings_write_uint("WebServer", "MaxConnectionsPerPeer", 3);
  settings_write_uint("WebServer", "MaxConnections", 5);
  start();
  // One peer fills its share; its next connection pushes out its oldest idle one.
  std::vector<int> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(connect_local(port));
  ASSERT_TRUE(testenv::eventually([] { return server_connection_count("WebServer") == 3; }));
  EXPECT_EQ(get(port, "/getstatus").status, 200);
  EXPECT_TRUE(closed_silently(mine[0]));
  // Another peer fills the server; a third peer still gets in.
  ASSERT_TRUE(testenv::eventually([] { return server_connection_count("WebServer") == 2; }));
  std::vector<int> theirs;
  for (int i = 0; i < 3; ++i) theirs.push_back(connect_from("127.0.0.2", port));
  ASSERT_TRUE(testenv::eventually([] { return server_connection_count("WebServer") == 5; }));
  int third = connect_from("127.0.0.3", port);
  ASSERT_GE(third, 0);
  EXPECT_EQ(ask(third, "GET /getstatus HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  for (int fd : mine) ::close(fd);
  for (int fd : theirs) ::close(fd);
}

// ---- long-lived answers ----

std::mutex streams_mutex;
std::vector<std::unique_ptr<http_stream>> streams;

int open_stream(server_instance&, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  response.append(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"));
  auto stream = http_stream_take(response);
  if (!stream) return 1;
  std::lock_guard guard(streams_mutex);
  streams.push_back(std::move(stream));
  return 0;
}

int quick(server_instance&, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  return http_response_build(200, std::nullopt, std::string_view("quick"), response);
}

const route stream_routes[] = {
    {http_get, "/events", false, open_stream},
    {http_get, "/quick", false, quick, route_inline},
};

TEST_F(ServerSecurity, HandlersKeepStreamsOpenWithoutHoldingUpOthers) {
  server_set_routes(stream_routes, 2);
  settings_write_uint("WebServer", "MaxStreamsPerPeer", 8);
  start();
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {  // more streams than the server has workers
    int fd = connect_local(port);
    send_text(fd, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    clients.push_back(fd);
  }
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard guard(streams_mutex);
      if (streams.size() == clients.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(get(port, "/quick").body, "quick");
  {
    std::lock_guard guard(streams_mutex);
    ASSERT_EQ(streams.size(), clients.size());
    for (auto& s : streams) EXPECT_TRUE(s->send("data: tap\n\n", 1000));
  }
  char buf[512];
  for (int fd : clients) {
    std::string got;
    while (got.find("data: tap") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_NE(got.find("data: tap"), std::string::npos);
  }
  // Stopping the server shuts the streams down: their writers see the end.
  web_stop_all();
  {
    std::lock_guard guard(streams_mutex);
    for (auto& s : streams) EXPECT_FALSE(s->send("data: late\n\n", 1000));
    streams.clear();
  }
  for (int fd : clients) ::close(fd);
}

}  // namespace

namespace {

TEST_F(ServerSecurity, ConfigSetRefusesProtectedSettingsInAnySpelling) {
  testenv::write_file(data_.settings(), "[WebServer]\nPort=0\n[Update]\nInstallCommand=safe %s\n");
  start();
  struct {
    std::string section, key;
  } spellings[] = {
      {"Update", "InstallCommand"}, {"Update", "InstallCommand "}, {"Update", "TrustedCAFile\t"},
      {"update", "installcommand"}, {"Cloud ", "CertBundleFile"},   {" Log", "FileName"},
      {"Update", "InstallCommand=/bin/sh"}, {"Net", "Proxy"},
  };
  for (const auto& c : spellings) {
    SCOPED_TRACE(c.section + "/" + c.key);
    cJSON* root = cJSON_CreateObject();
    cJSON* section = cJSON_AddObjectToObject(root, c.section.c_str());
    cJSON_AddStringToObject(section, "Interval", "5");  // an ordinary key in the same body
    cJSON_AddStringToObject(section, c.key.c_str(), "/bin/sh -c evil");
    char* text = cJSON_PrintUnformatted(root);
    reply r = post(port, "/config_set", text);
    cJSON_free(text);
    cJSON_Delete(root);
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_NE(r.body.find("Protected setting ["), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("only ZELKAgent.ini sets it"), std::string::npos) << r.body;
  }
  // Deleting one is touching it too.
  EXPECT_EQ(post(port, "/config_set", "{\"Update\":{\"InstallCommand\":null}}").status, 403);
  EXPECT_EQ(testenv::read_file(data_.settings()), "[WebServer]\nPort=0\n[Update]\nInstallCommand=safe %s\n");
  // Names the file would read back as something else are not written either.
  EXPECT_EQ(post(port, "/config_set", "{\"A\":{\"[B]x\":\"1\",\";c\":\"2\"},\"D]\":{\"e\":\"3\"}}").status, 200);
  EXPECT_EQ(testenv::read_file(data_.settings()), "[WebServer]\nPort=0\n[Update]\nInstallCommand=safe %s\n");
  // The UI learns which settings to show read-only.
  reply list = get(port, "/protected_settings");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"InstallCommand\""), std::string::npos);
  EXPECT_NE(list.body.find("\"FileName\""), std::string::npos);
}

// The JSON answers are printed formatted; searches look at them without the layout.
std::string compact(std::string text) {
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n'; });
  return text;
}

std::string json_body(const std::string& section, const std::string& key, const std::string& value) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(cJSON_AddObjectToObject(root, section.c_str()), key.c_str(), value.c_str());
  char* text = cJSON_PrintUnformatted(root);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

// What runs, where traffic goes, what is trusted, what the log keeps and which device opens.
TEST_F(ServerSecurity, ConfigSetRefusesEveryCategoryAndNonSerialPorts) {
  std::string sysfs = testenv::make_temp_dir("zelk-sysfs");
  fs::create_directories(sysfs + "/class/tty/ttyUSB0/device");
  rest_set_sysfs_root(sysfs);
  testenv::write_file(data_.settings(), "[WebServer]\nPort=0\n[ZELKs]\nZELK1=Front\n[Front]\nPort=ttyUSB0\n");
  start();
  struct {
    const char* section;
    const char* key;
    const char* value;
    int status;
  } cases[] = {
      {"Cloud", "DiscoveryURL", "http://127.0.0.1:9/discovery", 403},
      {"Cloud", "HeartbeatURL", "http://127.0.0.1:9/hb", 403},
      {"Update", "AgentVersionURL", "http://127.0.0.1:9/v", 403},
      {"Update", "AgentInstallerURL", "http://127.0.0.1:9/i", 403},
      {"Update", "TrustedSigner", "AB:CD", 403},
      {"Front", "VerifyServerCert", "0", 403},
      {"Log", "MaxSize", "1", 403},
      {"Log", "Keep", "0", 403},
      {"Front", "Port", "/dev/pts/0", 403},
      {"Front", "Port", "/etc/shadow", 403},
      {"NewReader", "Port", "\\\\host\\share\\x", 403},
      {"Front", "Port", "/dev/ttyUSB0", 200},
      {"Front", "Port", "ttyUSB0", 200},
      {"WebServer", "Port", "0", 200},
      {"Front", "Beep", "1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "=" + c.value);
    reply r = post(port, "/config_set", json_body(c.section, c.key, c.value));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_NE(settings_read_string(c.section, c.key, "unset"), c.value);
    }
  }
  EXPECT_EQ(settings_read_string("Front", "Port", ""), "ttyUSB0");
  // A reader added in the same body is a reader: its Port follows the rule.
  EXPECT_EQ(post(port, "/config_set", "{\"ZELKs\":{\"ZELK2\":\"Back\"},\"Back\":{\"Port\":\"/dev/tty1\"}}").status, 403);
  EXPECT_EQ(settings_read_string("ZELKs", "ZELK2", "unset"), "unset");
  // The UI lists the protected keys, any section included.
  std::string list = compact(get(port, "/protected_settings").body);
  EXPECT_NE(list.find("\"DiscoveryURL\""), std::string::npos);
  EXPECT_NE(list.find("\"Section\":\"*\""), std::string::npos) << list;
  rest_set_sysfs_root("");
  fs::remove_all(sysfs);
}

// Credentials found by value are masked in /config_get, and the masked text sent back changes nothing.
TEST_F(ServerSecurity, ConfigGetMasksCredentialsByValueAndTheMaskIsNoNewValue) {
  const std::string stored =
      "[WebServer]\nPort=0\n[ZELKs]\nZELK1=Front\n[Front]\nTapUrl=https://user:pw@127.0.0.1/t?apikey=K123&id=%n\n"
      "TapUrlHeaders=Hdr\n[Hdr]\nAuthorization=Bearer tok-987654\n[Net]\nProxy=http://pu:pp1234@127.0.0.1:3128\n";
  testenv::write_file(data_.settings(), stored);
  start();
  reply r = get(port, "/config_get");
  ASSERT_EQ(r.status, 200);
  r.body = compact(r.body);
  for (const char* secret : {"user:pw", "K123", "tok-987654", "pp1234"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
  EXPECT_NE(r.body.find("https://***@127.0.0.1/t?apikey=***&id=%n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"Authorization\":\"********\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("http://***@127.0.0.1:3128"), std::string::npos) << r.body;
  // The UI saves the form as shown: the stored values stay.
  EXPECT_EQ(post(port, "/config_set",
                 "{\"Front\":{\"TapUrl\":\"https://***@127.0.0.1/t?apikey=***&id=%n\"},"
                 "\"Hdr\":{\"Authorization\":\"********\"}}")
                .status,
            200);
  EXPECT_EQ(testenv::read_file(data_.settings()), stored);
  // An edited value is written.
  EXPECT_EQ(post(port, "/config_set", json_body("Front", "TapUrl", "https://127.0.0.1/new")).status, 200);
  EXPECT_EQ(settings_read_string("Front", "TapUrl", ""), "https://127.0.0.1/new");
}

// A write that did not happen is never reported as done.
TEST_F(ServerSecurity, FailedWritesAnswer500WithTheReason) {
  testenv::write_file(data_.settings(), "[WebServer]\nPort=0\n[ZELKs]\nZELK1=Front\n");
  start();
  // Neither file can be replaced any more: a folder stands where each should be.
  fs::remove(data_.settings());
  fs::create_directories(data_.settings());
  fs::create_directories(data_.state("agent-state"));
  struct {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/setauth", "{\"enable\":true,\"password\":\"pw\"}"},
      {"POST", "/config_set", "{\"Front\":{\"Beep\":\"1\"}}"},
      {"GET", "/suspend?name=Front", nullptr},
      {"GET", "/suspend", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    reply r = c.body ? post(port, c.target, c.body) : get(port, c.target);
    EXPECT_EQ(r.status, 500) << r.body;
  }
  EXPECT_NE(post(port, "/setauth", "{\"enable\":true}").body.find("could not be written"), std::string::npos);
  EXPECT_NE(post(port, "/config_set", "{\"Front\":{\"Beep\":\"2\"}}").body.find("could not be written"),
            std::string::npos);
  EXPECT_GE(log_.count("/setauth failed"), 1u) << log_.all();
  EXPECT_GE(log_.count("/suspend failed"), 1u) << log_.all();
}

// The same on a full disk: the data folder on a tiny file system of its own (a mount namespace of this
// test process, which the server's threads inherit), filled up before the requests.
TEST_F(ServerSecurity, FullDiskAnswers500AndChangesNothing) {
  const std::string settings = "[WebServer]\nPort=0\n[ZELKs]\nZELK1=Front\n";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs the privilege to mount a small file system";
  ASSERT_EQ(::mount("tmpfs", data_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  struct unmount {
    std::string path;
    ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount_at_end{data_.path()};
  testenv::write_file(data_.settings(), settings);
  fs::create_directories(data_.path() + "/state");
  start();
  int fd = ::open((data_.path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  struct {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/setauth", "{\"enable\":true,\"password\":\"pw\"}"},
      {"POST", "/config_set", "{\"Front\":{\"Beep\":\"1\"}}"},
      {"GET", "/suspend?name=Front", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    reply r = c.body ? post(port, c.target, c.body) : get(port, c.target);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("could not be written"), std::string::npos) << r.body;
  }
  EXPECT_EQ(testenv::read_file(data_.settings()), settings);
  EXPECT_EQ(settings_read_uint("WebServer", "AuthEnable", 0), 0u);
  EXPECT_GE(log_.count("/setauth failed"), 1u) << log_.all();
}

TEST_F(ServerSecurity, SetAuthRefusesNul) {
  start();
  for (const char* body : {"{\"user\":\"ad\\u0000min\",\"password\":\"pw\"}", "{\"password\":\"pw\\u0000x\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post(port, "/setauth", body).status, 400);
  }
  EXPECT_EQ(settings_read_string("WebServer", "AuthPassword", "unset"), "unset");
  EXPECT_EQ(post(port, "/setauth", "{\"password\":\"pw\"}").status, 200);
}

// Request text reaches the log file as one escaped line: no line of the caller's choosing.
TEST_F(ServerSecurity, RequestTextCannotForgeLogLines) {
  std::string log_file = data_.path() + "/agent.log";
  settings_write_string("Log", "FileName", log_file);
  settings_write_string("Log", "Timestamp", "");
  start();
  EXPECT_EQ(post(port, "/config_set", "{\n2026-01-01 00:00:00: Agent stopped\r\n" + std::string(1000, 'x')).status, 400);
  std::string p = std::to_string(port);
  run("curl -s --max-time 5 -H 'Host: evil.example' " + url() + "/a%0D%0Afake%20line");
  run("curl -s --max-time 5 -H 'Sec-Fetch-Site: cross-site' '" + url() + "/restart/%0A2026-01-01:%20forged'");
  std::string text = testenv::read_file(log_file);
  for (const char* forged : {"\n2026-01-01 00:00:00: Agent stopped", "\nfake line", "\n2026-01-01: forged"})
    EXPECT_EQ(text.find(forged), std::string::npos) << text;
  EXPECT_NE(text.find("JSON error before: 026-01-01 00:00:00: Agent stopped\\r\\nxxx"), std::string::npos) << text;
  EXPECT_NE(text.find("more characters)"), std::string::npos);
  EXPECT_NE(text.find("Refused \"/restart/\\n2026-01-01: forged\": request from another web site"), std::string::npos)
      << text;
  settings_write_string("Log", "FileName", "");
}

}  // namespace
