/*
 * Drives the agent's web server over real loopback connections and checks status lines, headers,
 * bodies and the settings, state and log entries left behind. The fixture prepares a temporary
 * data folder and document root, each test writes its settings and then calls start(), and
 * requests go to the port that start() stored. Settings, saved state, the tap queue, the login
 * throttle and the restart flag live in this same process, so tests read and change them directly
 * while the server runs. TearDown stops the servers before the document root is deleted.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <mutex>

#include "host/agent.h"
#include "host/log.h"
#include "support/log_capture.h"
#include "host/settings.h"
#include "host/text.h"
#include "support/temp_env.h"
#include "web/http_server.h"
#include "web/rest_api.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"
#include "http_test_client.h"
#include "support/json_doc.h"

namespace fs = std::filesystem;
using namespace webtest;

namespace {

using testenv::json_doc;

// Shared setup for the tests below. Settings written before start() shape how the server comes up;
// several tests also change settings afterwards and expect the next request to follow them.
class WebServer : public ::testing::Test {
protected:
  void SetUp() override {
    docroot_ = testenv::make_temp_dir("zelk-ui");
    server_set_document_root(docroot_);
    // Port 0 lets the system pick a free port, so a test run does not collide with a running
    // agent. The real number is known only after start().
    settings_write_uint("WebServer", "Port", 0);
    settings_write_uint("WebServer", "TapServer", 1);
    // In milliseconds. Tests that send a request in pieces pick their pauses around this value: 50
    // and 100 stay below it, 600 goes beyond it.
    settings_write_uint("WebServer", "RecvTimeout", 300);
    // The count of failed logins belongs to the process, not to a server, so failures from an
    // earlier test would otherwise carry over into this one.
    auth_throttle_reset();
    testenv::write_file(docroot_ + "/index.html", "<html>ui</html>");
  }
  // Routes that run the update check keep it on this machine: a closed local port.
  static void keep_update_check_local() {
    settings_write_string("Update", "AgentVersionURL", "http://127.0.0.1:9/ZELKAgent.txt");
    settings_write_string("Update", "AgentInstallerURL", "http://127.0.0.1:9/ZELKAgent.msi");
  }
  // The servers go first, because they may still be reading files from the document root. The
  // error_code overload of remove_all keeps a failed deletion from throwing out of TearDown.
  void TearDown() override {
    web_stop_all();
    server_set_document_root("");
    std::error_code ec;
    fs::remove_all(docroot_, ec);
  }
  // The ASSERT macros need a function returning void, so the port is handed over through the
  // field. Each call overwrites it: after starting a second section, port belongs to that one and
  // the first must be looked up by name.
  void start(const std::string& section = "WebServer") {
    ASSERT_TRUE(server_start(section));
    port = server_listen_port(section);
    ASSERT_NE(port, 0);
  }
  bool logged(const std::string& text) { return log_.has(text); }
  // Builds a complete header line including its line end, since the request helpers take extra
  // headers as raw text. For example "u:pw" becomes "Authorization: Basic dTpwdw==" plus CRLF.
  static std::string basic(const std::string& user_password) {
    return "Authorization: Basic " + base64_encode(user_password) + "\r\n";
  }
  // Puts a tap straight into the queue that the poll routes read, so no reader hardware is needed.
  // The queue takes ownership of the entry.
  void push_tap(const std::string& reader, const std::string& payload, const char* type = "MIFARE",
                const char* uid = "04A1", const std::string& hw = "HW1") {
    auto e = std::make_unique<tap_entry>();
    e->reader_name = reader;
    e->serial_number = "SN1";
    e->hardware_serial = hw;
    e->payload = payload;
    // Building a std::string from a null pointer is undefined, so a null type becomes empty text
    // here and a null uid leaves the field as it was constructed.
    e->tag_type = type ? type : "";
    if (uid) e->tag_uid = uid;
    e->tap_time = 1700000000;
    tap_queue_push(std::move(e));
  }

  // Declared first, so it is constructed before the other members and destroyed after them. The
  // settings file that the tests read and write lives here.
  testenv::data_folder data_;
  std::string docroot_;
  // Port of the server most recently started through start(); 0 until then.
  uint16_t port = 0;
  // Captures from construction on, so lines logged during SetUp can be found as well as those of
  // the test body.
  testenv::log_capture log_;
};

// First in this file: the restart flag of the process is still clear.
TEST_F(WebServer, RestartAnswersBeforeRestarting) {
  start();
  // Other tests below request /restart too and nothing clears the flag, so this expectation relies
  // on the default order of execution, which is the order of definition.
  EXPECT_FALSE(agent_restart_requested());
  reply r = get(port, "/restart");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.has_header("Content-Type: application/json"));
  EXPECT_EQ(r.body, "");
  // The route raises a flag and the process keeps running, which is why the test can receive the
  // whole answer first and look at the flag afterwards.
  EXPECT_TRUE(agent_restart_requested());
}

// ---- wire format, seen by a real client ----

TEST_F(WebServer, WireFormatWithCurl) {
  // ResponseHeaders holds the name of another section, whose entries are sent as header lines.
  // Name and value are joined by a colon without a space, hence "X-A:1" below.
  settings_write_string("WebServer", "ResponseHeaders", "ExtraHeaders");
  settings_write_string("ExtraHeaders", "X-A", "1");
  settings_write_string("ExtraHeaders", "X-B", "");
  settings_write_uint("WebServer", "AuthEnable", 1);
  start();
  // With -i curl prints the headers in front of the body, so its output can be parsed like a raw
  // reply. The time limit keeps a server that does not close the connection from hanging the test.
  std::string curl = "curl -s -i --max-time 5 ";
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string base = curl + url;

  reply status = parse_reply(run(base + "/getstatus"));
  EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(status.has_header("X-A:1")) << status.headers;
  EXPECT_EQ(status.headers.find("X-B"), std::string::npos);
  EXPECT_TRUE(status.has_header("Content-Type: application/json"));
  // The declared length has to equal the number of body bytes that curl really received.
  EXPECT_TRUE(status.has_header("Content-Length:" + std::to_string(status.body.size())));
  EXPECT_EQ(status.headers.find("Connection"), std::string::npos);
  json_doc doc(status.body);
  EXPECT_TRUE(cJSON_IsObject(doc.root));

  // Every answer carries the browser hardening lines, after the server's own header lines.
  const std::string hardening =
      "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY"
      "\r\nContent-Security-Policy: frame-ancestors 'none'";

  // Protected route without credentials: realm line after the default header block.
  reply denied = parse_reply(run(base + "/config_get"));
  EXPECT_EQ(denied.status_line, "HTTP/1.1 401 Unauthorized");
  // Compared as one string, so the order counts too: configured headers, content type, realm,
  // length, then the hardening lines. The length 23 is 14 for "Authentication", 1 for the space
  // and 8 for "required".
  EXPECT_EQ(denied.headers,
            "X-A:1\r\nContent-Type: text/plain\r\nWWW-Authenticate: Basic realm=\"ZELK Agent\"\r\nContent-Length:23" +
                hardening);
  EXPECT_EQ(denied.body, "Authentication required");

  reply missing = parse_reply(run(base + "/no/such/file"));
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.headers, "X-A:1\r\nContent-Type: text/plain\r\nContent-Length:9" + hardening);
  EXPECT_EQ(missing.body, "Not found");

  // A status-only answer has no Content-Length: curl reads it until the connection closes.
  settings_write_uint("WebServer", "AuthEnable", 0);
  // Authentication was switched off while the server was running, and this request already passes
  // without credentials, so the setting is read per request. The exact comparison below also shows
  // that no Content-Type is sent when there is no body.
  std::string set =
      run(curl + "-X POST -H 'Content-Type: application/json' --data '{\"S\":{\"K\":\"v\"}}' " + url + "/config_set");
  EXPECT_EQ(set, "HTTP/1.1 200 OK\r\nX-A:1" + hardening + "\r\n\r\n");
  EXPECT_EQ(settings_read_string("S", "K", ""), "v");

  // curl's own verdict on an HTTP/1.0 request.
  EXPECT_EQ(run(curl + "--http1.0 -o /dev/null -w '%{http_code}' " + url + "/getstatus"), "400");
}

// Sends malformed, oversized and unfinished requests over plain sockets, since a regular HTTP
// client would refuse to produce most of them.
TEST_F(WebServer, RequestFramingAndHostileClients) {
  start();
  // Unreadable request lines give 400, sizes over the limit 413, and requests that never become
  // complete 500. HEAD and POST are known methods, so they get 404 for a file where DELETE gets
  // 400. A declared length is judged before the body arrives: 2000000 is refused although a single
  // byte follows, and -1 counts as too large. With 50 bytes declared and 2 sent, the other 48
  // never come.
  struct {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"HTTP/1.0 request line", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
      {"no header line", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
      {"unknown method", "DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
      {"missing target", "GET\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
      {"garbage", "\x01\x02\xff\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
      {"version on a later line", "GET /\r\nX: HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error",
       "Server error"},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"POST to a file", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
       "Not found"},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Payload too large"},
      {"huge declared body", "POST /config_set HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large", "Payload too large"},
      {"negative length", "POST /config_set HTTP/1.1\r\nContent-Length: -1\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large", "Payload too large"},
      {"body shorter than declared", "POST /config_set HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{}",
       "HTTP/1.1 500 Internal Server Error", "Server error"},
      {"header never ends", "GET / HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 500 Internal Server Error", "Server error"},
  };
  // The same server instance answers the whole table, so each row also shows that the row before
  // it did no lasting harm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = parse_reply(talk(port, c.request));
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, c.body);
  }

  // A client that hangs up midway, and one that trickles bytes slower than RecvTimeout: both let go,
  // and the server goes on serving.
  int fd = connect_local(port);
  // Stops in the middle of a header name, then closes the socket without waiting for an answer.
  send_text(fd, "GET /getstatus HTTP/1.1\r\nHo");
  ::close(fd);
  // Pauses of 600 ms are twice the RecvTimeout of 300 ms. The test accepts an error reply or none
  // at all, because the server may have closed the connection before the client is done sending.
  reply slow = parse_reply(talk(port, {"GET /getstatus HTTP/1.1\r\n", "Host: localhost\r\n", "\r\n"}, 600));
  EXPECT_NE(slow.status, 200);
  EXPECT_EQ(get(port, "/getstatus").status, 200);

  // Bytes that trickle in just faster than RecvTimeout still meet the limit on the whole request.
  http_set_request_time_limit(1000);
  // 40 pieces with 100 ms between them take 39 pauses, about 3.9 s. Each pause is shorter than
  // RecvTimeout, so that timeout does not fire; the limit of 1000 ms on the whole request has to
  // end it after roughly ten pieces.
  std::vector<std::string> drops(40, "X");
  drops.front() = "GET /getstatus HTTP/1.1\r\nX: ";
  drops.back() = "\r\n\r\n";  // complete after about 4 s, were there no limit
  reply trickled = parse_reply(talk(port, drops, 100));
  // The limit applies to the whole process, so it is raised again before the next request and the
  // later tests.
  http_set_request_time_limit(30000);
  EXPECT_EQ(trickled.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(get(port, "/getstatus").status, 200);
}

// Checks that the body is collected until Content-Length is reached, however the network splits
// it. The odd spelling of the header name and of the content type shows that both are compared
// without regard to case.
TEST_F(WebServer, BodyArrivesInPieces) {
  start();
  std::string body = "{\"Pieces\":{\"Key\":\"" + std::string(3000, 'v') + "\"}}";
  std::string head = "POST /config_set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: Application/JSON\r\ncontent-LENGTH: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  // The body has 18 + 3000 + 3 = 3021 bytes, sent as 1000, 1500 and 521 after the header. The 50
  // ms pauses make separate receives likely and stay well below RecvTimeout.
  reply r = parse_reply(talk(port, {head, body.substr(0, 1000), body.substr(1000, 1500), body.substr(2500)}, 50));
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(settings_read_string("Pieces", "Key", ""), std::string(3000, 'v'));
}

// ---- static files ----

TEST_F(WebServer, StaticFilesStayInTheFolder) {
  fs::create_directories(docroot_ + "/sub");
  testenv::write_file(docroot_ + "/empty.txt", "");
  testenv::write_file(docroot_ + "/LICENSE", "text");
  testenv::write_file(docroot_ + "/sub/app.js", "js");
  // Shares its beginning with the /getstatus route but must still be served as a file, so routes
  // may not be matched by prefix alone.
  testenv::write_file(docroot_ + "/getstatus.json", "{\"file\":1}");
  std::string outside = testenv::make_temp_dir("zelk-outside");
  testenv::write_file(outside + "/secret.txt", "secret");
  // Both links sit inside the document root but lead out of it. A check of the path text alone
  // would let them through, so the resolved location has to count.
  fs::create_symlink(outside + "/secret.txt", docroot_ + "/link.txt");
  fs::create_symlink(outside, docroot_ + "/linkdir");
  testenv::write_file(data_.path() + "/../secret.html", "secret");
  settings_write_uint("WebServer", "AuthEnable", 1);  // static files never ask for credentials
  start();

  // Escapes are decoded before the lookup, so /sub%2fapp.js is found, and the rules must hold for
  // the decoded path. /a/../index.html is refused although it would end up inside the folder. A
  // decoded %00 would cut a C string short at index.html, and %5c is a backslash, a separator on
  // Windows. An empty file and a folder also count as not found.
  struct {
    const char* target;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html", "<html>ui</html>"},
      {"/index.html?x=1", 200, "text/html", "<html>ui</html>"},
      {"/sub/app.js", 200, "application/javascript", "js"},
      {"/sub%2fapp.js", 200, "application/javascript", "js"},
      {"/LICENSE", 200, "application/octet-stream", "text"},
      {"/getstatus.json", 200, "application/json", "{\"file\":1}"},
      {"/a/../index.html", 404, "", "Not found"},
      {"//index.html", 404, "", "Not found"},
      {"/%2e%2e/secret.txt", 404, "", "Not found"},
      {"/sub/%2E%2E/index.html", 404, "", "Not found"},
      {"/%2F/index.html", 404, "", "Not found"},
      {"/empty.txt", 404, "", "Not found"},
      {"/link.txt", 404, "", "Not found"},
      {"/linkdir/secret.txt", 404, "", "Not found"},
      {"/sub", 404, "", "Not found"},
      {"/index.html%00.png", 404, "", "Not found"},
      {"/..%5c..%5csecret.html", 404, "", "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    reply r = get(port, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Rows without a content type are the 404 rows; for those the status and body are enough.
    if (!c.content_type.empty()) {
      EXPECT_TRUE(r.has_header("Content-Type: " + c.content_type)) << r.headers;
    }
  }
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// Every route: which role serves it and whether it asks for credentials.
struct route_case {
  const char* method;
  const char* target;
  // True if the route needs the TapServer role, false if it belongs to the configuration role.
  bool tap_role;
  // True if the route answers 401 without credentials while AuthEnable is 1. Among the
  // configuration routes listed, /getstatus is the one that stays open.
  bool protected_route;
};
// The targets are chosen to have little effect: queryzelks=false keeps serial ports from being
// opened, and the name Nobody matches no reader. Add a row here when a route is added, since both
// role and credential tests walk this table.
const route_case every_route[] = {
    {"GET", "/config_get", false, true},     {"POST", "/config_set", false, true},
    {"GET", "/polltap", true, false},        {"GET", "/polltaps", true, false},
    {"GET", "/pollcard", true, false},       {"GET", "/getconnected", true, false},
    {"GET", "/getports?queryzelks=false", false, true}, {"GET", "/getstatus", false, false},
    {"GET", "/restart", false, true},        {"POST", "/setauth", false, true},
    {"GET", "/update_now", false, true},     {"GET", "/update_check", false, true},
    {"GET", "/suspend?name=Nobody", false, true}, {"GET", "/resume?name=Nobody", false, true},
};

// An empty JSON object is valid input for both POST routes and changes nothing. That matters in
// the credentials test, where /setauth runs in mid-loop and the password must still work for the
// rows after it.
reply call(uint16_t port, const route_case& c, const std::string& extra_headers = "") {
  if (std::string(c.method) == "POST") return post(port, c.target, "{}", "application/json", extra_headers);
  return get(port, c.target, extra_headers);
}

TEST_F(WebServer, RolesDecideWhichRoutesAnswer) {
  keep_update_check_local();
  // Splits the roles over two servers: "WebServer" keeps configuration only, "Taps" serves taps
  // only. ConfigServer is not written for "WebServer", so this also relies on that role being on
  // by default.
  settings_write_uint("WebServer", "TapServer", 0);
  settings_write_uint("Taps", "Port", 0);
  settings_write_uint("Taps", "ConfigServer", 0);
  settings_write_uint("Taps", "TapServer", 1);
  start();
  start("Taps");
  // After the second start() the field port refers to "Taps", so both ports are looked up by
  // section name.
  uint16_t tap_port = server_listen_port("Taps");
  uint16_t config_port = server_listen_port("WebServer");
  ASSERT_NE(tap_port, config_port);

  for (const auto& c : every_route) {
    SCOPED_TRACE(c.target);
    // A route of the other role answers 404, just like an unknown path, not 401 or 403.
    EXPECT_EQ(call(config_port, c).status, c.tap_role ? 404 : 200);
    EXPECT_EQ(call(tap_port, c).status, c.tap_role ? 200 : 404);
  }
  EXPECT_EQ(get(tap_port, "/").status, 404);  // no static files without the configuration role
  // A file named like a declined route is served on a configuration server.
  testenv::write_file(docroot_ + "/polltap", "file");
  EXPECT_EQ(get(config_port, "/polltap").body, "file");
}

TEST_F(WebServer, ProtectedRoutesAskForCredentials) {
  settings_write_uint("WebServer", "AuthEnable", 1);
  // The settings hold the hash, while the client sends the plain password. No AuthUser is set, so
  // the user name "u" below is accepted.
  settings_write_string("WebServer", "AuthPassword", credential_hash("pw"));
  start();
  for (const auto& c : every_route) {
    SCOPED_TRACE(c.target);
    reply anonymous = call(port, c);
    EXPECT_EQ(anonymous.status, c.protected_route ? 401 : 200);
    // Comparing the two booleans checks both directions: the realm line must be there on protected
    // routes and absent on the open ones.
    EXPECT_EQ(anonymous.has_header("WWW-Authenticate: Basic realm=\"ZELK Agent\""), c.protected_route);
    EXPECT_EQ(call(port, c, basic("u:pw")).status, 200);
  }
}

TEST_F(WebServer, RestartingByNameReplacesTheServerAndStopJoinsAll) {
  start();
  uint16_t first = port;
  settings_write_uint("WebServer", "Port", 0);
  // A section name identifies one running server, so starting it again first stops the old
  // instance. The log lines below are the trace of that replacement.
  start();
  EXPECT_TRUE(logged("Stop instance \"WebServer\""));
  EXPECT_TRUE(logged("Server stopped"));
  EXPECT_TRUE(logged("Starting server \"WebServer\""));
  EXPECT_EQ(get(port, "/getstatus").status, 200);
  // With port 0 the system may hand out the same number again, and then a connection to it would
  // reach the new server.
  if (first != port) {
    EXPECT_EQ(connect_local(first), -1);
  }
  // TearDown calls this once more, so a call with no server left running has to be accepted as
  // well.
  web_stop_all();
  EXPECT_TRUE(logged("Stopping all servers"));
  EXPECT_TRUE(logged("All servers stopped"));
  EXPECT_FALSE(web_ready());
  // A stopped server reports port 0, the same value as one that could not listen.
  EXPECT_EQ(server_listen_port("WebServer"), 0);
  EXPECT_EQ(connect_local(port), -1);
}

TEST_F(WebServer, PortKeepsLowSixteenBits) {
  settings_write_uint("WebServer", "Port", 70000);
  // Calls server_start directly because start() insists on a port other than 0. Here server_start
  // may report success while the port is taken by another program, and the test is then skipped.
  // The number follows from 70000 - 65536 = 4464.
  ASSERT_TRUE(server_start("WebServer"));
  uint16_t p = server_listen_port("WebServer");
  if (p == 0) GTEST_SKIP() << "port 4464 is busy on this machine";
  EXPECT_EQ(p, 4464);
}

// ---- authentication ----

TEST_F(WebServer, BasicAuthentication) {
  settings_write_uint("WebServer", "AuthEnable", 1);
  settings_write_string("WebServer", "AuthUser", credential_hash("admin"));
  // The password contains a colon on purpose. Credentials are split at the first one, so
  // "admin:s3cret:x" means user "admin" and password "s3cret:x"; splitting at the last colon would
  // reject the right login.
  settings_write_string("WebServer", "AuthPassword", credential_hash("s3cret:x"));
  start();
  // Anything that cannot be read as Basic credentials gets the same 401 as a wrong password. The
  // scheme name itself is compared without regard to case.
  struct {
    const char* name;
    std::string header;
    int status;
  } cases[] = {
      {"no header", "", 401},
      {"other scheme", "Authorization: Bearer abc\r\n", 401},
      {"bad base64", "Authorization: Basic %%%%\r\n", 401},
      {"no colon", "Authorization: Basic " + base64_encode(std::string("admin")) + "\r\n", 401},
      {"wrong password", basic("admin:nope"), 401},
      {"wrong user", basic("root:s3cret:x"), 401},
      {"scheme without value", "Authorization: Basic\r\n", 401},
      {"right", basic("admin:s3cret:x"), 200},
      {"scheme in any case", "Authorization: bAsIc " + base64_encode(std::string("admin:s3cret:x")) + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_throttle_reset();  // more failures in a row than the guessing limit allows
    reply r = get(port, "/config_get", c.header);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_TRUE(r.has_header("WWW-Authenticate: Basic realm=\"ZELK Agent\""));
    }
  }
  // Unprotected routes never ask.
  EXPECT_EQ(get(port, "/getstatus").status, 200);

  // Without AuthUser any user name passes with the right password; an empty AuthPassword admits nobody.
  settings_write_string("WebServer", "AuthUser", "");
  // The server was not restarted after the change, so user and password are looked up again for
  // each request.
  EXPECT_EQ(get(port, "/config_get", basic("anyone:s3cret:x")).status, 200);
  settings_write_string("WebServer", "AuthPassword", "");
  EXPECT_EQ(get(port, "/config_get", basic("anyone:")).status, 401);
}

TEST_F(WebServer, SetAuthStoresHashesOnly) {
  start();
  // The content type has to be application/json with no parameter after it; even a charset makes
  // the request invalid. An empty or broken body is refused too.
  struct {
    std::string body;
    std::string content_type;
    int status;
  } bad[] = {
      {"{\"enable\":true}", "application/json; charset=utf-8", 400},
      {"{\"enable\":true}", "", 400},
      {"", "application/json", 400},
      {"{enable", "application/json", 400},
  };
  for (const auto& c : bad) EXPECT_EQ(post(port, "/setauth", c.body, c.content_type).status, c.status) << c.body;
  // Reading with the default "unset" tells a key that was never written from one stored with some
  // value.
  EXPECT_EQ(settings_read_string("WebServer", "AuthEnable", "unset"), "unset");

  // A string "enable" is not a boolean: unchanged.
  EXPECT_EQ(post(port, "/setauth", "{\"enable\":\"true\",\"user\":\"\",\"password\":5}").status, 200);
  // Values of the wrong type are skipped without an error: the reply is 200, and neither the
  // string "true" nor the number 5 reaches the settings.
  EXPECT_EQ(settings_read_string("WebServer", "AuthEnable", "unset"), "unset");
  EXPECT_EQ(settings_read_string("WebServer", "AuthPassword", "unset"), "unset");

  // A trailing slash in the path and any letter case in the member names are accepted.
  reply r = post(port, "/setauth/", "{\"Enable\":true,\"USER\":\"admin\",\"password\":\"pa55\"}");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.raw.find("Content-Length"), std::string::npos);
  EXPECT_EQ(settings_read_uint("WebServer", "AuthEnable", 0), 1u);
  EXPECT_EQ(settings_read_string("WebServer", "AuthUser", ""), credential_hash("admin"));
  EXPECT_EQ(settings_read_string("WebServer", "AuthPassword", ""), credential_hash("pa55"));
  // Searches the settings file on disk, so a plain password would be noticed under whatever key it
  // was stored.
  EXPECT_EQ(testenv::read_file(data_.settings()).find("pa55"), std::string::npos);
  // Effective at the next request.
  EXPECT_EQ(get(port, "/config_get").status, 401);
  EXPECT_EQ(get(port, "/config_get", basic("admin:pa55")).status, 200);
  json_doc status(get(port, "/getstatus").body);
  EXPECT_TRUE(cJSON_IsTrue(status["AuthEnabled"]));

  // null clears the user name: any name then passes with the password.
  EXPECT_EQ(post(port, "/setauth", "{\"user\":null}", "application/json", basic("admin:pa55")).status, 200);
  // The default comes back, so null removed the key. The password was not mentioned in that
  // request and therefore keeps its value.
  EXPECT_EQ(settings_read_string("WebServer", "AuthUser", "unset"), "unset");
  EXPECT_EQ(settings_read_string("WebServer", "AuthPassword", ""), credential_hash("pa55"));
  EXPECT_EQ(get(port, "/config_get", basic("someone:pa55")).status, 200);
}

// ---- configuration routes ----

TEST_F(WebServer, ConfigGetFiltersAndMasksSecrets) {
  settings_write_string("Cloud", "TapAuthPwd", "kelp472");
  settings_write_string("Cloud", "UserAgent", "ua");
  settings_write_string("Mail", "SmtpPassword", "hunter2");
  // The two literals are joined by the compiler into the single key EmptyPwd, which is read back
  // below.
  settings_write_string("Mail", "Empty" "Pwd", "");
  start();
  json_doc all(get(port, "/config_get").body);
  ASSERT_TRUE(cJSON_IsObject(all.root));
  cJSON* cloud = all["Cloud"];
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cloud, "TapAuthPwd")->valuestring, secret_mask);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cloud, "UserAgent")->valuestring, "ua");
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(all["Mail"], "SmtpPassword")->valuestring, secret_mask);
  // A secret without a value is shown as it is, so the UI can tell "not set" from "set but
  // hidden".
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(all["Mail"], "EmptyPwd")->valuestring, "");
  EXPECT_EQ(get(port, "/config_get").body.find("kelp472"), std::string::npos);
  // Sections in file order.
  std::vector<std::string> order;
  for (cJSON* s = all.root->child; s; s = s->next) order.push_back(s->string);
  // WebServer comes first because SetUp wrote it before the test added its own sections.
  EXPECT_EQ(order, (std::vector<std::string>{"WebServer", "Cloud", "Mail"}));

  // The section filter ignores letter case, but the reply uses the spelling from the file.
  json_doc one(get(port, "/config_get?section=webserver").body);
  EXPECT_EQ(cJSON_GetArraySize(one.root), 1);
  EXPECT_NE(one["WebServer"], nullptr);

  json_doc ports(get(port, "/config_get/?key=Port").body);
  // The key filter works inside the sections and does not drop them: Cloud and Mail have no Port
  // and still appear, as empty objects.
  EXPECT_EQ(cJSON_GetArraySize(ports.root), 3);
  EXPECT_EQ(cJSON_GetArraySize(ports["WebServer"]), 1);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(ports["WebServer"], "Port")->valuestring, "0");
  EXPECT_EQ(cJSON_GetArraySize(ports["Cloud"]), 0);
}

// The UI masks from the list the agent serves, so both always agree on which keys are secret.
TEST_F(WebServer, SecretKeysServedToTheUiAreTheOnesMasked) {
  // "authuser" is secret while "TapAuthUser" is not, so that entry has to match the whole key and
  // not just its ending.
  const char* keys[] = {"TapAuthPwd", "SmtpPassword", "authuser", "ApiToken", "ClientSecret", "TapAuthUser",
                        "passuid", "PasswordHint", "Port"};
  for (const char* k : keys) settings_write_string("Keys", k, "v");
  start();
  json_doc all(get(port, "/config_get?section=Keys").body);
  json_doc list(get(port, "/protected_settings").body);
  cJSON* patterns = list["SecretKeys"];
  ASSERT_TRUE(cJSON_IsArray(patterns));
  // Repeats the matching that a client does with the served list. A leading * means "ends with",
  // anything else must equal the whole key, both in lower case.
  auto served_secret = [&](std::string key) {
    for (cJSON* p = patterns->child; p; p = p->next) {
      std::string pattern = to_lower_ascii(p->valuestring);
      key = to_lower_ascii(key);
      // For a pattern such as "*pwd" the ending has 4 - 1 = 3 characters, so in "tapauthpwd" the
      // comparison starts at 10 - 3 = 7. The size check comes first because the subtraction is
      // unsigned and would wrap for a shorter key.
      if (pattern[0] == '*' ? key.size() >= pattern.size() - 1 &&
                                  key.compare(key.size() - (pattern.size() - 1), std::string::npos, pattern, 1) == 0
                            : key == pattern)
        return true;
    }
    return false;
  };
  int masked = 0;
  for (const char* k : keys) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(all["Keys"], k);
    ASSERT_NE(v, nullptr) << k;
    bool is_masked = std::string(v->valuestring) == secret_mask;
    EXPECT_EQ(is_masked, served_secret(k)) << k;
    masked += is_masked;
  }
  // The fixed count keeps the test from passing when both sides agree on masking nothing or
  // everything.
  EXPECT_EQ(masked, 5);  // the first five; a tag UID or a hint is no secret
}

TEST_F(WebServer, ConfigSetWritesDeletesAndRefusesBadInput) {
  settings_write_string("WebServer", "Other", "x");
  settings_write_string("Cloud", "TapAuthPwd", "kelp472");
  start();
  // Settings written before the server started do not count as a change; the flag concerns what
  // arrives later.
  json_doc before(get(port, "/getstatus").body);
  EXPECT_TRUE(cJSON_IsFalse(before["ConfigChanged"]));

  // Numbers are ignored but the answer is 200; nothing counts as a change.
  EXPECT_EQ(post(port, "/config_set", "{\"WebServer\":{\"Port\":9200}}").status, 200);
  EXPECT_EQ(settings_read_string("WebServer", "Port", ""), "0");
  EXPECT_TRUE(cJSON_IsFalse(json_doc(get(port, "/getstatus").body)["ConfigChanged"]));

  // A string value is stored, null deletes the key, and a top-level member that is not an object
  // is ignored because it names no section.
  reply ok = post(port, "/config_set", "{\"WebServer\":{\"Port\":\"9200\",\"Other\":null},\"Top\":\"ignored\"}");
  EXPECT_EQ(ok.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(settings_read_string("WebServer", "Port", ""), "9200");
  EXPECT_EQ(settings_read_string("WebServer", "Other", "gone"), "gone");
  // The request still goes to the old port: a new Port value is stored at once but the running
  // server keeps listening where it was. ConfigChanged tells the UI about that difference.
  EXPECT_TRUE(cJSON_IsTrue(json_doc(get(port, "/getstatus").body)["ConfigChanged"]));

  // The mask that /config_get shows is never stored; line breaks would split the file.
  EXPECT_EQ(post(port, "/config_set", std::string("{\"Cloud\":{\"TapAuthPwd\":\"") + secret_mask +
                                          "\",\"X\":\"a\\n[Evil]\\nk=v\"}}")
                .status,
            200);
  // After JSON decoding, X holds real line breaks. Written as it is, it would add a section [Evil]
  // with k=v to the settings file, so the value is dropped while the request as a whole still gets
  // 200.
  EXPECT_EQ(settings_read_string("Cloud", "TapAuthPwd", ""), "kelp472");
  EXPECT_EQ(settings_read_string("Evil", "k", "none"), "none");
  EXPECT_EQ(settings_read_string("Cloud", "X", "none"), "none");
  EXPECT_TRUE(logged("Ignoring setting \"X\""));

  struct {
    const char* name;
    std::string body;
    std::string content_type;
  } bad[] = {
      {"charset parameter", "{\"A\":{\"B\":\"1\"}}", "application/json; charset=utf-8"},
      {"no content type", "{\"A\":{\"B\":\"1\"}}", ""},
      {"other type", "{\"A\":{\"B\":\"1\"}}", "text/plain"},
      {"empty body", "", "application/json"},
      {"broken JSON", "{\"A\":{\"B\":oops}}", "application/json"},
  };
  // These requests are refused as a whole, before a single value is written.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    reply r = post(port, "/config_set", c.body, c.content_type);
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(settings_read_string("A", "B", "none"), "none");
  }
  // The log quotes the input from the point where parsing stopped, which in {"A":{"B":oops}} is
  // the word oops.
  EXPECT_TRUE(logged("JSON error before: oops}}"));
}

TEST_F(WebServer, StatusListsReadersAndVersions) {
  // ZELKs lists reader names under numbered keys; each name is also the section that holds the
  // settings of that reader.
  settings_write_string("ZELKs", "1", "Front");
  settings_write_string("ZELKs", "2", "Back");
  // Suspension and the version found by an update check are kept in the saved state, apart from
  // the settings, so they are written there directly.
  state_write_uint("agent-state", "Suspend", "Back", 1);
  state_write_string("agent-state", "Update", "NewVer", "9.8.7.6");
  start();
  json_doc s(get(port, "/getstatus/").body);
  ASSERT_TRUE(cJSON_IsObject(s.root));
  std::vector<std::string> order;
  for (cJSON* m = s.root->child; m; m = m->next) order.push_back(m->string);
  // Clients see the members in this order, so the list is compared as a sequence and not just by
  // name.
  EXPECT_EQ(order, (std::vector<std::string>{"Version", "NewVersionAvailable", "StartTime", "ConfigChanged",
                                             "AuthEnabled", "ZELKs"}));
  EXPECT_STREQ(s["Version"]->valuestring, agent_version_text().c_str());
  EXPECT_STREQ(s["NewVersionAvailable"]->valuestring, "9.8.7.6");
  EXPECT_EQ(strlen(s["StartTime"]->valuestring), 19u);
  EXPECT_TRUE(cJSON_IsFalse(s["AuthEnabled"]));
  // The suspended reader appears with name and flag only; the stopped one not at all.
  cJSON* readers = s["ZELKs"];
  ASSERT_EQ(cJSON_GetArraySize(readers), 1);
  cJSON* back = cJSON_GetArrayItem(readers, 0);
  EXPECT_EQ(cJSON_GetArraySize(back), 2);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(back, "Name")->valuestring, "Back");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(back, "Suspended")));

  // A suspended reader is listed by /getstatus but does not count as connected.
  EXPECT_EQ(get(port, "/getconnected").body, "ERROR,No ZELKs found");
}

TEST_F(WebServer, UpdateRoutesReportNoUpdate) {
  keep_update_check_local();
  // Left by an earlier check: the failed check of this request must not report it.
  state_write_string("agent-state", "Update", "NewVer", "9.8.7.6");
  start();
  json_doc now(get(port, "/update_now").body);
  EXPECT_TRUE(cJSON_IsFalse(now["Updated"]));
  // A null pointer means the member is absent from the reply, which is how these routes say that
  // there is no new version.
  EXPECT_EQ(now["NewVersion"], nullptr);
  EXPECT_STREQ(now["CurrentVersion"]->valuestring, agent_version_text().c_str());
  json_doc check(get(port, "/update_check").body);
  EXPECT_STREQ(check["CurrentVersion"]->valuestring, agent_version_text().c_str());
  EXPECT_EQ(check["NewVersionAvailable"], nullptr);
}

TEST_F(WebServer, SuspendAndResumeAreRecorded) {
  settings_write_string("ZELKs", "1", "Front");
  settings_write_string("ZELKs", "2", "Back");
  settings_write_string("Front", "Port", "COM7");
  start();
  // Reads the saved state directly, so the check does not depend on another route. A reader
  // without an entry counts as not suspended.
  auto suspended = [](const char* name) { return state_read_uint("agent-state", "Suspend", name, 0) != 0; };

  // The port is translated to a reader through the Port setting in its section, without regard to
  // case: com7 finds COM7 and therefore Front.
  reply r = get(port, "/suspend?port=com7");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.has_header("Content-Type: application/json"));
  EXPECT_EQ(r.raw.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(suspended("Front"));
  EXPECT_FALSE(suspended("Back"));
  EXPECT_EQ(get(port, "/suspend?port=COM99").status, 200);  // no reader there: nothing happens
  EXPECT_FALSE(suspended("Back"));

  EXPECT_EQ(get(port, "/resume?name=Front").status, 200);
  EXPECT_FALSE(suspended("Front"));
  // Without a name or port the request applies to all readers listed under ZELKs, and the same
  // holds for /resume below.
  EXPECT_EQ(get(port, "/suspend").status, 200);
  EXPECT_TRUE(suspended("Front"));
  EXPECT_TRUE(suspended("Back"));
  EXPECT_EQ(get(port, "/resume/").status, 200);
  EXPECT_FALSE(suspended("Front"));
  EXPECT_FALSE(suspended("Back"));
}

// Builds a small copy of the Linux sysfs layout with one USB serial device and one plain port, so
// the listing does not depend on the hardware of the machine.
TEST_F(WebServer, PortListingFromFakeTree) {
  std::string sys = testenv::make_temp_dir("zelk-sys");
  fs::path usb = fs::path(sys) / "devices/usb1/1-1";
  // As in the real sysfs, the tty's device link leads to the interface folder, while the USB ids
  // and the product name are files in its parent. The listing has to climb up to find them.
  fs::create_directories(usb / "1-1:1.0");
  testenv::write_file((usb / "idVendor").string(), "303a\n");
  testenv::write_file((usb / "idProduct").string(), "8001\n");
  testenv::write_file((usb / "bcdDevice").string(), "0100\n");
  testenv::write_file((usb / "product").string(), "Reader\n");
  fs::create_directories(fs::path(sys) / "devices/platform/serial8250");
  for (const char* tty : {"ttyACM0", "ttyS0"}) {
    fs::create_directories(fs::path(sys) / "class/tty" / tty);
    // DEVNAME names devices that do not exist, so an attempt to open one fails at once and no real
    // port is touched.
    testenv::write_file((fs::path(sys) / "class/tty" / tty / "uevent").string(),
                        std::string("DEVNAME=zelk-missing-") + tty + "\n");
  }
  fs::create_symlink(usb / "1-1:1.0", fs::path(sys) / "class/tty/ttyACM0/device");
  fs::create_symlink(fs::path(sys) / "devices/platform/serial8250", fs::path(sys) / "class/tty/ttyS0/device");
  rest_set_sysfs_root(sys);
  start();

  // Without queryzelks=false the agent may try to ask the device for its serial number. The
  // attempt must fail quietly and leave the same listing.
  for (const char* target : {"/getports?queryzelks=false", "/getports"}) {
    SCOPED_TRACE(target);
    json_doc doc(get(port, target).body);
    cJSON* ports = doc["Ports"];
    ASSERT_EQ(cJSON_GetArraySize(ports), 2);
    cJSON* reader = cJSON_GetArrayItem(ports, 0);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(reader, "Port")->valuestring, "zelk-missing-ttyACM0");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(reader, "IsUSBZelk")));
    EXPECT_NE(std::string(cJSON_GetObjectItemCaseSensitive(reader, "Description")->valuestring).find("Reader"),
              std::string::npos);
    // Not running, and the port cannot be opened (or was not asked): no serial number.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(reader, "ZELKSerialNumber"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(reader, "ZELKInstanceName"), nullptr);
    cJSON* plain = cJSON_GetArrayItem(ports, 1);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(plain, "IsUSBZelk")));
    EXPECT_EQ(cJSON_GetArraySize(plain), 3);
  }
  // The root folder is a process-wide setting and the fake tree is about to be deleted, so it is
  // reset first.
  rest_set_sysfs_root("");
  std::error_code ec;
  fs::remove_all(sys, ec);
}

// ---- tap routes ----

TEST_F(WebServer, PollRoutes) {
  // Written in lower case while the taps below come from "Front" and "FRONT": the reader filter
  // ignores letter case.
  settings_write_string("WebServer", "OnlyTapsFrom", "front");
  start();
  // With nothing queued the three routes differ: /polltap sends an object without a Tap member,
  // /polltaps an empty array, /pollcard plain text.
  EXPECT_EQ(get(port, "/polltap").body, "{\n}");
  EXPECT_EQ(cJSON_GetArraySize(json_doc(get(port, "/polltaps").body)["Taps"]), 0);
  reply card = get(port, "/pollcard");
  EXPECT_EQ(card.body, "NO CARD");
  EXPECT_TRUE(card.has_header("Content-Type: text/plain"));

  // /polltap: newest of the filtered reader, older ones gone, other readers untouched.
  push_tap("Front", "1");
  push_tap("Back", "b");
  push_tap("FRONT", "2");
  reply tap = get(port, "/polltap/");
  EXPECT_TRUE(tap.has_header("Content-Type: application/json"));
  json_doc one(tap.body);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(one["Tap"], "payload")->valuestring, "2");
  // Of the three taps, "2" was returned and "1" was dropped as older than it, which leaves Back's
  // tap "b".
  EXPECT_EQ(tap_queue_size(), 1u);

  // /polltaps defaults to every tap, oldest first.
  settings_write_string("WebServer", "OnlyTapsFrom", "");
  push_tap("Front", "3");
  json_doc all(get(port, "/polltaps").body);
  // The two are "b", left over from the step before, and the new "3".
  ASSERT_EQ(cJSON_GetArraySize(all["Taps"]), 2);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(all["Taps"], 0), "payload")->valuestring, "b");

  // /pollcard: the reader's hardware serial, the tag type and UID when there is one.
  push_tap("Front", "card", "MIFARE", "04A1", "HW9");
  // The fields are OK, payload, an empty one, hardware serial, type and UID. The serial number SN1
  // of the tap does not appear.
  EXPECT_EQ(get(port, "/pollcard").body, "OK,card,,HW9,MIFARE,04A1");
  push_tap("Front", "card", "NTAG", nullptr, "HW9");
  // Without a UID the field is left out together with its comma, so the line has five fields and
  // not six.
  EXPECT_EQ(get(port, "/pollcard").body, "OK,card,,HW9,NTAG");
  // A tap lacking the hardware serial is consumed all the same.
  push_tap("Front", "card", "NTAG", nullptr, "");
  EXPECT_EQ(get(port, "/pollcard").body, "NO CARD");
  EXPECT_EQ(tap_queue_size(), 0u);

  // LatestTapOnly 0 hands /pollcard the oldest.
  settings_write_uint("WebServer", "LatestTapOnly", 0);
  // The server has been running since the start of the test, so the poll settings are read again
  // at each request.
  push_tap("Front", "old");
  push_tap("Front", "new");
  EXPECT_EQ(get(port, "/pollcard").body, "OK,old,,HW1,MIFARE,04A1");
}

}  // namespace
