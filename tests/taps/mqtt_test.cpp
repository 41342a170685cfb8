// The agent program with a simulated reader publishing its taps to Debian's mosquitto broker, watched
// by mosquitto_sub: plain and TLS, with and without credentials, outages, restarts, status and will.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/settings.h"
#include "platform/socket.h"
#include "reader_sim_client.h"
#include "support/temp_env.h"
#include "web/http_test_client.h"

namespace fs = std::filesystem;
using testenv::eventually;

namespace {

// Runs the real agent and mosquitto as child processes and judges the agent by the messages a
// subscriber receives, the files left in its outbox folder, its log and its metrics. The fixture
// keeps the broker options, host name and ports that the broker configuration, the mosquitto
// clients and the agent's settings are all built from. The order of calls therefore matters:
// configure and start the broker, subscribe the consumer, write the settings, and only then start
// the agent. Taps then go from the simulated reader through the agent and the broker to taps.txt,
// which the checks read again on every poll.
std::string broker_program() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
    if (fs::exists(p)) return p;
  return {};
}

// A child in its own process group that dies with the test, its output to a file.
class child {
public:
  // After the fork the child side ends in execvp or _exit(127), so it never returns into the test
  // program it is a copy of. If fork fails, pid_ is -1 and running() is false.
  child(const std::vector<std::string>& argv, const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Append mode, because a broker started a second time writes to the same log and must not
      // wipe what the first one said.
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execvp finds the end of the argument list by this null pointer.
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // Set on both sides of the fork: whichever process runs first, the group exists before stop()
    // signals it.
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~child() { stop(SIGKILL); }
  // A copy would signal and reap the same process a second time.
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  bool running() const { return pid_ > 0; }
  // Signals the whole group, then gives the process 10 s to end before SIGKILL. It returns only
  // once the child is reaped, so its port and files are free for a successor.
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::killpg(pid_, signal);
    int status;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended and
    // been reaped.
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10000, 20)) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Makes a later call do nothing, so the destructor is harmless after an explicit stop().
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

// Tells only that something listens on the port: no MQTT or TLS is spoken, so it serves for every
// kind of listener here.
bool accepts(uint16_t port) {
  int fd = tcp_connect("127.0.0.1", port, 500);
  if (fd < 0) return false;
  tcp_close(fd);
  return true;
}

// Text that does not parse, a missing member and one that is not a string all give "": cJSON takes
// the null pointers that result.
std::string json_member(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
  // Copied before the tree is deleted, since valuestring belongs to it.
  std::string value = cJSON_IsString(item) ? item->valuestring : "";
  cJSON_Delete(root);
  return value;
}

struct broker_options {
  bool tls = false;
  bool credentials = false;
  // A base name: configure_broker() adds .crt and .key, so "address_only" means address_only.crt
  // and address_only.key.
  const char* certificate = "server";  // of the test PKI
};

// The test PKI, once per test program.
const std::string& pki_dir() {
  // The result is kept even when the script fails: it is then empty on every call, which the TLS
  // tests check for before using it.
  static std::string dir = [] {
    std::string d = testenv::make_temp_dir("zelk-mqtt-pki");
    std::string cmd = testenv::source_dir() + "/tests/support/make_test_pki.sh " + d + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? d : std::string();
  }();
  return dir;
}

class MqttTaps : public ::testing::Test {
protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown() still runs;
  // tmp may then be empty.
  void SetUp() override {
    if (!fs::exists(testenv::agent_executable())) GTEST_SKIP() << "the agent program is not built";
    if (broker_program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_TRUE(reader.started());
    tmp = testenv::make_temp_dir("zelk-mqtt");
    broker_port = testenv::free_port();
    web_port = testenv::free_port();
  }
  void TearDown() override {
    // Both programs keep files in tmp, so they are ended before the folder is removed.
    sub.reset();
    broker.reset();
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }

  // Writes the broker's configuration; sessions persist across its restarts, as a consumer expects.
  void configure_broker(const broker_options& o) {
    // Remembered for client_args() and write_settings(), which must match what the broker expects.
    options = o;
    std::string conf = "listener " + std::to_string(broker_port) + " 127.0.0.1\npersistence true\npersistence_location " +
                       tmp + "/\nlog_dest stdout\n";
    // Started as root, the broker would change to its own user, who cannot read our private folders.
    if (::geteuid() == 0) conf += "user root\n";
    if (o.credentials) {
      std::string cmd = "mosquitto_passwd -b -c " + tmp + "/passwd reader s3cret-pw >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ::chmod((tmp + "/passwd").c_str(), 0600);
      // Without the refusal of anonymous clients, a wrong or missing password would go unnoticed.
      conf += "allow_anonymous false\npassword_file " + tmp + "/passwd\n";
    } else {
      conf += "allow_anonymous true\n";
    }
    if (o.tls) {
      ASSERT_FALSE(pki_dir().empty());
      std::string cert = pki_dir() + "/" + o.certificate;
      conf += "certfile " + cert + ".crt\nkeyfile " + cert + ".key\n";
    }
    testenv::write_file(tmp + "/mosquitto.conf", conf);
  }
  void start_broker() {
    // The new process is forked before the old child object is destroyed, so a running broker has
    // to be stopped first or the port is still taken.
    broker = std::make_unique<child>(std::vector<std::string>{broker_program(), "-c", tmp + "/mosquitto.conf"},
                                     tmp + "/broker.log");
    // Clients started right after this would otherwise race the broker's opening of its port.
    ASSERT_TRUE(eventually([&] { return accepts(broker_port); }, 10000, 20)) << testenv::read_file(tmp + "/broker.log");
  }
  // Uses the broker's own password and the test CA whatever the agent was given, so the consumer
  // gets in even in the rows where the agent must fail.
  std::vector<std::string> client_args(const std::string& program) const {
    std::vector<std::string> a = {program, "-h", "127.0.0.1", "-p", std::to_string(broker_port), "-V", "311"};
    if (options.credentials) a.insert(a.end(), {"-u", "reader", "-P", "s3cret-pw"});
    if (options.tls) a.insert(a.end(), {"--cafile", pki_dir() + "/ca.crt"});
    return a;
  }
  // A lasting consumer of every tap (QoS 1, persistent session: it misses nothing while it is away).
  void start_consumer() {
    auto a = client_args("mosquitto_sub");
    // The fixed client ID is what lets the broker find the stored session again. The format writes
    // topic, blank, payload, which received() splits at the first blank; "+" stands for the one
    // level that differs per reader.
    a.insert(a.end(), {"-q", "1", "-c", "-i", "tap-consumer", "-t", "zelk/test/+/tap", "-F", "%t %p"});
    sub = std::make_unique<child>(a, tmp + "/taps.txt");
    // Subscribed once a probe published through the broker comes back.
    ASSERT_TRUE(eventually([&] {
      // Published again on each try, because a message sent before the subscription exists is not
      // kept for it. Its payload, "probe", starts with none of the prefixes the tests ask for.
      auto p = client_args("mosquitto_pub");
      p.insert(p.end(), {"-q", "1", "-t", "zelk/test/probe/tap", "-m", "{\"payload\":\"probe\"}"});
      std::string cmd;
      // The quotes carry the JSON's braces and double quotes through the shell; no argument may
      // itself hold a single quote.
      for (auto& s : p) cmd += "'" + s + "' ";
      (void)std::system((cmd + ">/dev/null 2>&1").c_str());
      return testenv::read_file(tmp + "/taps.txt").find("probe") != std::string::npos;
    }, 10000, 200));
  }
  // The retained status as a new subscriber sees it ("" when there is none).
  std::string status_now() {
    auto a = client_args("mosquitto_sub");
    // Ends after one message, or after 2 s without any. "%r" is the retain flag, so a retained
    // "online" reads "1 online", while one that arrives live would read "0 online".
    a.insert(a.end(), {"-t", "zelk/test/status", "-C", "1", "-W", "2", "-F", "%r %p"});
    std::string cmd;
    for (auto& s : a) cmd += "'" + s + "' ";
    std::string out;
    if (FILE* p = ::popen((cmd + "2>/dev/null").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // password: the agent's [Mqtt] Password (the broker's when null); trust_ca: the test CA in ExtraCAFile.
  void write_settings(const char* password = nullptr, bool trust_ca = true) {
    // Every cloud and update URL points at this loopback address, so the run depends on no outside
    // service.
    const std::string dead = "http://127.0.0.1:9";
    std::string broker_url =
        std::string(options.tls ? "mqtts" : "mqtt") + "://" + broker_host + ":" + std::to_string(broker_port);
    std::string mqtt = "[Mqtt]\nBroker=" + broker_url + "\nTopicPrefix=zelk/test\n";
    if (options.credentials) mqtt += "User=reader\nPassword=" + std::string(password ? password : "s3cret-pw") + "\n";
    testenv::write_file(
        data.settings(),
        "[Cloud]\nDiscoveryURL=" + dead + "/d\nFileURL=" + dead + "/f\nHeartbeatURL=" + dead + "/h\nAuthURL=" + dead +
            "/a\nTapURL=" + dead + "/t\nConnTestUrl=" + dead + "/c\nTapRetries=0\n[Net]\nConnectTimeout=1000\n" +
            "RecvTimeout=1000\n" + (options.tls && trust_ca ? "ExtraCAFile=" + pki_dir() + "/ca.crt\n" : std::string()) +
            "[Log]\nFileName=" + log_path() + "\n[Update]\nAgentVersionURL=" + dead + "/v.txt\nAgentInstallerURL=" +
            dead + "/a.msi\n[WebServers]\nDefaultWebServer=WebServer\n[WebServer]\nPort=" + std::to_string(web_port) +
            "\n[ZELKs]\n1=Front\n[Front]\nPort=" + reader.port() + "\nTapToMqtt=1\n" + mqtt);
  }

  std::string log_path() const { return data.path() + "/agent.log"; }
  std::string log_text() const { return testenv::read_file(log_path()); }

  // Ready means that the agent's web server answers and that its status shows the reader's serial
  // number; before that a tap could come too early.
  bool reader_up() {
    return eventually([&] {
      return webtest::get(web_port, "/getstatus").body.find("\"SerialNumber\"") != std::string::npos;
    }, 20000, 100);
  }

  struct message {
    std::string topic, payload, id;
  };
  // Returns the messages whose payload starts with the prefix, in order of arrival and with
  // repeats. A line "zelk/test/7/tap {"payload":"m-1","id":"x"}" gives that topic, "m-1" and "x".
  // A line still being written does not parse, has an empty payload and is left out until a later
  // call.
  std::vector<message> received(const std::string& prefix) {
    std::vector<message> out;
    std::istringstream in(testenv::read_file(tmp + "/taps.txt"));
    for (std::string line; std::getline(in, line);) {
      size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      message m{line.substr(0, blank), json_member(line.substr(blank + 1), "payload"),
                json_member(line.substr(blank + 1), "id")};
      if (m.payload.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> payloads(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : received(prefix)) out.push_back(m.payload);
    return out;
  }
  // A folder that does not exist yet counts as empty, through the error code. Files with other
  // endings, such as those of a write in progress, are not counted.
  size_t outbox_files() const {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(data.path() + "/state/outbox/front", ec))
      if (e.path().extension() == ".tap") ++n;
    return n;
  }

  testenv::data_folder data;
  reader_sim reader;
  std::string tmp;
  // Chosen once per test, so a restarted broker comes back where the agent's settings and the
  // consumer expect it.
  uint16_t broker_port = 0, web_port = 0;
  std::string broker_host = "127.0.0.1";  // as the agent's [Mqtt] Broker names it
  broker_options options;
  std::unique_ptr<child> broker, sub;
};

struct link_row {
  const char* name;
  broker_options broker;
  const char* password;  // the agent's, when not the broker's
  bool trust_ca;
  // Chooses the branch of the test: all taps at the consumer, or all of them still in the outbox.
  bool delivers;
  const char* log_line;  // expected in the agent log
  // Last and with a default, so that a row names it only when it differs.
  const char* host = "127.0.0.1";  // in the agent's broker URL
};

class MqttLinks : public MqttTaps, public ::testing::WithParamInterface<link_row> {};

TEST_P(MqttLinks, TapsArriveInOrderOnTheReadersTopic) {
  const link_row& row = GetParam();
  configure_broker(row.broker);
  start_broker();
  // Subscribed before the agent starts, so that no tap can pass unseen.
  start_consumer();
  // Must be set before write_settings(), which builds the broker URL from it.
  broker_host = row.host;
  write_settings(row.password, row.trust_ca);

  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(reader_up());
  const std::vector<std::string> taps = {"m-1", "m-2", "m-3", "m-4", "m-5"};
  for (const auto& t : taps) ASSERT_TRUE(reader.tap(t, "T2", "04A1B2"));
  if (row.delivers) {
    // Waits for five or more; the comparison after it then fails on a repeat or a changed order as
    // well as on a wrong payload.
    ASSERT_TRUE(eventually([&] { return payloads("m-").size() >= taps.size(); }, 30000, 50)) << log_text();
    EXPECT_EQ(payloads("m-"), taps);
    auto got = received("m-");
    // One topic level per reader: its serial number.
    EXPECT_EQ(got.front().topic.rfind("zelk/test/", 0), 0u);
    EXPECT_EQ(got.front().topic.substr(got.front().topic.size() - 4), "/tap");
    std::set<std::string> ids;
    for (const auto& m : got) {
      EXPECT_EQ(m.topic, got.front().topic);
      EXPECT_FALSE(m.id.empty()) << m.payload;
      ids.insert(m.id);
    }
    // Five taps with five different IDs; one ID used twice would leave four in the set.
    EXPECT_EQ(ids.size(), taps.size());  // one ID per tap
    // Polled, since the consumer can hold the last tap before the agent has cleared its file.
    EXPECT_TRUE(eventually([&] { return outbox_files() == 0; }, 5000, 50));
    EXPECT_NE(webtest::get(web_port, "/metrics").body.find("zelk_mqtt_publishes_total{result=\"ok\"}"),
              std::string::npos);
  } else {
    // The log line comes first: only after the agent has tried and failed does an empty consumer
    // file prove anything.
    EXPECT_TRUE(eventually([&] { return log_text().find(row.log_line) != std::string::npos; }, 20000, 50))
        << log_text();
    // They wait for a broker that takes them.
    EXPECT_TRUE(eventually([&] { return outbox_files() == taps.size(); }, 10000, 50));
    EXPECT_TRUE(payloads("m-").empty());
  }
  if (row.delivers) {
    EXPECT_NE(log_text().find(row.log_line), std::string::npos);
  }
  // Holds for every row: the password in the settings must not show up in the log, whether the
  // broker took it or not.
  EXPECT_EQ(log_text().find("s3cret-pw"), std::string::npos);
  EXPECT_TRUE(agent.stop());
}

// The last field of the macro makes the test names from the rows, so each name must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttLinks,
    ::testing::Values(link_row{"plain", {false, false}, nullptr, true, true, "MQTT connected"},
                      link_row{"plain_with_credentials", {false, true}, nullptr, true, true, "MQTT connected"},
                      link_row{"tls_with_test_ca", {true, false}, nullptr, true, true, "MQTT connected"},
                      link_row{"tls_with_credentials", {true, true}, nullptr, true, true, "MQTT connected"},
                      link_row{"tls_by_host_name", {true, false}, nullptr, true, true, "MQTT connected", "localhost"},
                      // Checked against the name in the URL, not the address it resolved to.
                      link_row{"tls_host_name_not_in_certificate", {true, false, "address_only"}, nullptr, true, false,
                               "not trusted", "localhost"},
                      link_row{"wrong_password", {false, true}, "wrong", true, false,
                               "MQTT broker refused the connection"},
                      link_row{"tls_ca_not_trusted", {true, false}, nullptr, false, false, "not trusted"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server name the handshake carries: the broker's host name from the URL, none for an address
// (the library itself is given the resolved address). A TLS listener that only notes the name.
struct server_name_row {
  const char* host;
  // As Python prints it: "None" when the handshake carries no name. It also serves as the test's
  // name, which the dots of an address could not.
  const char* seen;
};
class MqttServerName : public MqttTaps, public ::testing::WithParamInterface<server_name_row> {};

TEST_P(MqttServerName, HandshakeNamesTheBrokersHost) {
  ASSERT_FALSE(pki_dir().empty());
  // With "python3 -c", the arguments after the script start at sys.argv[1]: certificate, key,
  // port. The callback runs during the handshake and flushes its line at once, so the name is
  // recorded even if the handshake then fails, and the loop goes on to the next connection.
  const char* listener =
      "import socket, ssl, sys\n"
      "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "ctx.sni_callback = lambda s, name, c: print('server name:', name, flush=True)\n"
      "srv = socket.create_server(('127.0.0.1', int(sys.argv[3])))\n"
      "while True:\n"
      "    conn, _ = srv.accept()\n"
      "    try:\n"
      "        ctx.wrap_socket(conn, server_side=True).close()\n"
      "    except (OSError, ssl.SSLError):\n"
      "        conn.close()\n";
  // Held in the broker's place, so TearDown() ends it too.
  broker = std::make_unique<child>(std::vector<std::string>{"python3", "-c", listener, pki_dir() + "/server.crt",
                                                            pki_dir() + "/server.key", std::to_string(broker_port)},
                                   tmp + "/listener.log");
  // This probe closes without a handshake, so it leaves no "server name:" line to be mistaken for
  // the agent's.
  ASSERT_TRUE(eventually([&] { return accepts(broker_port); }, 10000, 20)) << testenv::read_file(tmp + "/listener.log");
  // Set by hand because configure_broker() is not called here; write_settings() then uses mqtts
  // and the test CA.
  options.tls = true;
  broker_host = GetParam().host;
  write_settings();
  testenv::console_agent agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] {
    return testenv::read_file(tmp + "/listener.log").find("server name: ") != std::string::npos;
  }, 20000, 50)) << log_text();
  std::string seen = testenv::read_file(tmp + "/listener.log");
  // 13 is the length of "server name: ". Later tries of the agent may add lines, so only the first
  // is compared.
  seen = seen.substr(seen.find("server name: ") + 13);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), GetParam().seen);
  EXPECT_TRUE(agent.stop());
}

INSTANTIATE_TEST_SUITE_P(Table, MqttServerName,
                         ::testing::Values(server_name_row{"localhost", "localhost"},
                                           server_name_row{"127.0.0.1", "None"}),
                         [](const auto& info) { return std::string(info.param.seen); });

// Broker away while taps are made, the agent restarted meanwhile: every tap arrives once the broker
// is back, in order; a tap sent twice carries the same ID both times.
TEST_F(MqttTaps, OutageAndRestartLoseNothing) {
  configure_broker({});
  start_broker();
  start_consumer();
  write_settings();
  {
    testenv::console_agent agent;
    ASSERT_TRUE(reader_up());
    ASSERT_TRUE(reader.tap("o-1", "T2", "04A1"));
    // Delivered before the outage begins, so the two files counted below can only be o-2 and o-3.
    ASSERT_TRUE(eventually([&] { return payloads("o-").size() == 1; }, 20000, 50)) << log_text();
    // Ended with SIGTERM, not killed, so that the broker can save the consumer's session for its
    // next start.
    broker->stop();
    ASSERT_TRUE(reader.tap("o-2", "T2", "04A1"));
    ASSERT_TRUE(reader.tap("o-3", "T2", "04A1"));
    EXPECT_TRUE(eventually([&] { return outbox_files() == 2; }, 10000, 50));
    EXPECT_TRUE(agent.stop());
  }
  // Counted again with no agent running: the taps outlive the process that took them.
  EXPECT_EQ(outbox_files(), 2u);
  testenv::console_agent agent;
  ASSERT_TRUE(reader_up());
  // Made while the broker is still away, so it has to queue behind the two taps left by the
  // earlier run.
  ASSERT_TRUE(reader.tap("o-4", "T2", "04A1"));
  start_broker();
  ASSERT_TRUE(eventually([&] {
    auto p = payloads("o-");
    // Counts different payloads, since a repeat must not stand in for a tap that has not come yet.
    return std::set<std::string>(p.begin(), p.end()).size() == 4;
  }, 60000, 100)) << log_text();
  EXPECT_TRUE(eventually([&] { return outbox_files() == 0; }, 5000, 50));
  // In order, each once; or repeated, with the ID it had the first time.
  auto got = received("o-");
  std::vector<std::string> first_seen;
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& m : got) {
    // Keeps the first arrival of each payload: o-1, o-2, o-2, o-3 gives o-1, o-2, o-3, with both
    // IDs of o-2 gathered in its set.
    if (std::find(first_seen.begin(), first_seen.end(), m.payload) == first_seen.end()) first_seen.push_back(m.payload);
    ids[m.payload].insert(m.id);
  }
  EXPECT_EQ(first_seen, (std::vector<std::string>{"o-1", "o-2", "o-3", "o-4"}));
  for (const auto& [payload, set] : ids) {
    // A repeat under a second ID would make this 2, and a receiver could not tell it from a new
    // tap.
    EXPECT_EQ(set.size(), 1u) << payload;
    EXPECT_FALSE(set.begin()->empty()) << payload;
  }
  EXPECT_TRUE(agent.stop());
}

// "online" is retained while the agent is connected; "offline" follows a clean stop (its last word)
// and a crash (the will, published by the broker).
TEST_F(MqttTaps, RetainedStatusAndWill) {
  configure_broker({});
  start_broker();
  write_settings();
  {
    testenv::console_agent agent;
    ASSERT_TRUE(eventually([&] { return status_now() == "1 online"; }, 20000, 100));
    // SIGKILL leaves the agent no chance to say "offline" itself, so the status seen next has to
    // come from the will.
    agent.stop(10000, SIGKILL);
  }
  EXPECT_TRUE(eventually([&] { return status_now() == "1 offline"; }, 20000, 100));
  {
    testenv::console_agent agent;
    // The crash left "offline" retained; without seeing "online" first, the last check could pass
    // on that old message.
    ASSERT_TRUE(eventually([&] { return status_now() == "1 online"; }, 20000, 100));
    EXPECT_TRUE(agent.stop());
  }
  // Not polled: the agent has to publish its last status before it ends, so it must be there once
  // stop() returns.
  EXPECT_EQ(status_now(), "1 offline");
}

}  // namespace
