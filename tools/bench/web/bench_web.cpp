// Requests per second of the agent's own server next to nginx serving a small static file, one client
// at a time with a fresh connection per request (what wrk -t1 -c1 -H 'Connection: close' does), taken in
// alternating rounds; /getstatus with 50 idle connections open; and the cost of a tap queue walk.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_env.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"

namespace fs = std::filesystem;

namespace {

using testenv::connect_local;
using testenv::free_port;
using testenv::write_file;

uint16_t agent_port = 0;
uint16_t nginx_port = 0;
testenv::child_process agent;  // its console: "q" ends it
testenv::child_process nginx;
std::string work_dir;

// One request on a fresh connection, read to the close. Returns the bytes received.
size_t fetch(uint16_t port, const std::string& request) {
  int fd = connect_local(port);
  if (fd < 0) return 0;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[8192];
  size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += size_t(n);
  ::close(fd);
  return total;
}

bool wait_listening(uint16_t port) {
  return testenv::eventually([&] {
    int fd = connect_local(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }, 10000, 50);
}

bool start_nginx() {
  const char* exe = "/usr/sbin/nginx";
  if (!fs::exists(exe)) return false;
  nginx_port = free_port();
  std::string dir = work_dir + "/nginx";
  fs::create_directories(dir + "/www");
  fs::create_directories(dir + "/tmp");
  write_file(dir + "/www/status.json", "{\n\t\"Version\":\t\"1.0.0.0\",\n\t\"ConfigChanged\":\tfalse\n}");
  write_file(dir + "/nginx.conf",
             "daemon off; master_process off; worker_processes 1;\n"
             "pid " + dir + "/nginx.pid; error_log " + dir + "/error.log;\n"
             "events { worker_connections 64; }\n"
             "http { access_log off; keepalive_timeout 0;\n"
             "  client_body_temp_path " + dir + "/tmp; proxy_temp_path " + dir + "/tmp;\n"
             "  fastcgi_temp_path " + dir + "/tmp; uwsgi_temp_path " + dir + "/tmp; scgi_temp_path " + dir + "/tmp;\n"
             "  server { listen 127.0.0.1:" + std::to_string(nginx_port) + "; root " + dir + "/www; }\n}\n");
  testenv::child_options options;
  options.parent_death_signal = SIGTERM;  // never outlives the benchmark
  if (!nginx.start({exe, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, options)) return false;
  return wait_listening(nginx_port);
}

void stop_nginx() { nginx.stop(); }

// The agent program itself in app mode, with a data folder of its own and no readers: measured from
// outside its process, as nginx is.
bool start_agent() {
  // ZELK_BENCH_AGENT names another build of the agent, say of an older commit, to compare.
  const char* other = std::getenv("ZELK_BENCH_AGENT");
  const char* exe = other && *other ? other : ZELK_AGENT_EXE;
  if (!fs::exists(exe)) return false;
  agent_port = free_port();
  std::string data = work_dir + "/agent";
  fs::create_directories(data + "/ZELKAgent");
  std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  write_file(data + "/ZELKAgent/ZELKAgent.ini",
             "[WebServers]\nDefaultWebServer=WebServer\n[WebServer]\nPort=" + std::to_string(agent_port) +
                 "\nConfigServer=1\nTapServer=1\n[Cloud]\nDiscoveryURL=" + dead + "/d\nConnTestUrl=" + dead +
                 "/\n[Update]\nAuto=0\nAgentVersionURL=" + dead + "/v.txt\nAgentInstallerURL=" + dead + "/a.msi\n");
  // The child takes this process's environment; nothing of the benchmark itself reads the data folder.
  ::setenv("ProgramData", data.c_str(), 1);
  testenv::child_options options;
  options.pipe_stdin = true;
  options.quiet = true;
  if (agent.start({exe, "appmode"}, options) && wait_listening(agent_port)) return true;
  agent_port = 0;
  return false;
}

void stop_agent() {
  if (!agent.started()) return;
  agent.write_stdin("q");
  agent.close_stdin();
  agent.wait_exit(15000);
  agent.stop(0);
}

// ---- side by side with nginx ----

double now_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// utime + stime of another process, in seconds.
double other_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// One target of the side-by-side runs: requests, wall time and the server's CPU time summed over rounds.
struct target {
  target(const char* l, uint16_t p, std::string r, pid_t id) : label(l), port(p), request(std::move(r)), pid(id) {}
  const char* label;
  uint16_t port;
  std::string request;
  pid_t pid;
  size_t requests = 0;
  double seconds = 0, server_cpu = 0;
  bool failed = false;
  std::vector<double> rates;  // of each round
};

void run_round(target& t, double length_s) {
  if (t.port == 0 || t.failed) return;
  double cpu0 = other_cpu_s(t.pid);
  double start = now_s(), end = start + length_s, t1 = start;
  size_t done = 0;
  while ((t1 = now_s()) < end) {
    for (int k = 0; k < 16; ++k, ++done) {
      if (fetch(t.port, t.request) == 0) {
        t.failed = true;
        return;
      }
    }
  }
  double server = other_cpu_s(t.pid) - cpu0;
  t.requests += done;
  t.seconds += t1 - start;
  t.server_cpu += server;
  t.rates.push_back(double(done) / (t1 - start));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string http_get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

void side_by_side() {
  std::ifstream load("/proc/loadavg");
  std::string l1, l5;
  load >> l1 >> l5;
  std::printf("machine: %u cores, load average %s (1 min), %s (5 min)%s\n", std::thread::hardware_concurrency(),
              l1.c_str(), l5.c_str(),
              std::atof(l1.c_str()) > 1.5 ? ": shared with other work, figures vary from run to run" : "");
  std::vector<target> targets = {
      {"agent /getstatus", agent_port, http_get("/getstatus"), agent.pid()},
      {"agent /polltap, empty queue", agent_port, http_get("/polltap"), agent.pid()},
      {"nginx, small static file", nginx_port, http_get("/status.json"), nginx.pid()},
  };
  for (auto& t : targets) run_round(t, 0.2);  // warm-up, not counted
  for (auto& t : targets) t.requests = 0, t.seconds = 0, t.server_cpu = 0, t.rates.clear();
  // Short rounds taken in turn, the order rotating, so that load from elsewhere falls on all alike; the
  // ratio to nginx is the median of the ratios of rounds taken one after the other.
  constexpr int rounds = 40;
  constexpr double round_s = 0.15;
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < targets.size(); ++i) run_round(targets[(i + size_t(r)) % targets.size()], round_s);
  std::printf("one client, a new connection per request, keep-alive off; %d rounds of %.2f s each, taken in turn:\n",
              rounds, round_s);
  for (const auto& t : targets) {
    if (t.port == 0 || t.failed || t.requests == 0) {
      std::printf("  %-28s not measured (%s)\n", t.label, t.port == 0 ? "not running" : "no answer");
      continue;
    }
    std::printf("  %-28s %6.1fk requests/s (best round %.1fk), server CPU %5.1f us per request\n", t.label,
                double(t.requests) / t.seconds / 1000, *std::max_element(t.rates.begin(), t.rates.end()) / 1000,
                t.server_cpu / double(t.requests) * 1e6);
  }
  const target& nginx_row = targets[2];
  if (nginx_row.failed || nginx_row.rates.size() != size_t(rounds)) return;
  for (size_t i = 0; i < 2; ++i) {
    const target& t = targets[i];
    if (t.failed || t.rates.size() != size_t(rounds)) continue;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(t.rates[size_t(r)] / nginx_row.rates[size_t(r)]);
    std::printf("  %-28s %6.2f of nginx's rate (median of rounds; goal: at least 1.0)\n", t.label, median(ratios));
  }
}

// /getstatus answered while 50 other connections sit idle, each with half a request head sent.
void idle_connections() {
  if (agent_port == 0) return;
  constexpr int idle = 50;
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    int fd = connect_local(agent_port);
    if (fd < 0) break;
    static constexpr char part[] = "GET /getstatus HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server has taken them all in
  std::vector<double> ms;
  std::string request = http_get("/getstatus");
  for (int i = 0; i < 20; ++i) {
    double t0 = now_s();
    if (fetch(agent_port, request) == 0) break;
    ms.push_back((now_s() - t0) * 1000);
  }
  // Still open: nothing to read yet (a closed one reads 0).
  int open = 0;
  for (int fd : held) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    ::close(fd);
  }
  if (ms.empty()) {
    std::printf("/getstatus with %d idle connections open: no answer\n", idle);
    return;
  }
  std::printf("/getstatus with %d idle connections open (%d still open afterwards): median %.2f ms, max %.2f ms "
              "of %zu requests (goal: under 50 ms)\n",
              idle, open, median(ms), *std::max_element(ms.begin(), ms.end()), ms.size());
}

// 10,000 queued taps of 50 readers; one take with a reader filter. Arg 0: oldest match (latest-only
// off); 1: latest-only (walks the whole queue, discarding the reader's 199 older taps); 2: no match.
void BM_tap_queue_take(benchmark::State& state) {
  const char* filter = state.range(0) == 2 ? "nobody" : "Reader49";
  bool latest = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    web_state_teardown();
    web_state_init();
    for (int i = 0; i < 10000; ++i) {
      auto e = std::make_unique<tap_entry>();
      e->reader_name = "Reader" + std::to_string(i % 50);
      e->payload = "payload";
      tap_queue_push(std::move(e));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(tap_queue_take(filter, latest));
  }
}
// A fixed count: the untimed refill of 10,000 taps would otherwise dominate the run.
BENCHMARK(BM_tap_queue_take)->Arg(0)->Arg(1)->Arg(2)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zelk_bench_web_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  work_dir = tmpl;
  if (!start_agent()) std::fprintf(stderr, "the agent (%s) could not be started; its rows are skipped\n", ZELK_AGENT_EXE);
  if (!start_nginx()) {
    std::fprintf(stderr, "nginx could not be started; its row is skipped\n");
    nginx_port = 0;
  }

  side_by_side();
  idle_connections();
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  stop_nginx();
  stop_agent();
  web_state_teardown();
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
