// Requests per second of the agent's own server next to nginx serving a small static file, one client
// at a time with a fresh connection per request; and the cost of a tap queue walk.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/settings.h"
#include "web/http_server.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"

namespace fs = std::filesystem;

namespace {

uint16_t agent_port = 0;
uint16_t nginx_port = 0;
pid_t nginx_pid = -1;
std::string work_dir;

int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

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
  nginx_pid = ::fork();
  if (nginx_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    ::execl(exe, exe, "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e", (dir + "/error.log").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = connect_local(nginx_port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void stop_nginx() {
  if (nginx_pid <= 0) return;
  ::kill(nginx_pid, SIGTERM);
  ::waitpid(nginx_pid, nullptr, 0);
}

void run_requests(benchmark::State& state, uint16_t port, const std::string& path) {
  if (port == 0) {
    state.SkipWithError("server not running");
    return;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    if (fetch(port, request) == 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_agent_getstatus(benchmark::State& state) { run_requests(state, agent_port, "/getstatus"); }
void BM_agent_polltap_empty(benchmark::State& state) { run_requests(state, agent_port, "/polltap"); }
void BM_nginx_static_file(benchmark::State& state) { run_requests(state, nginx_port, "/status.json"); }
BENCHMARK(BM_agent_getstatus)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_agent_polltap_empty)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_nginx_static_file)->UseRealTime()->MinTime(2.0);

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
  ::setenv("ProgramData", work_dir.c_str(), 1);
  fs::create_directories(work_dir + "/ZELKAgent");
  settings_write_uint("WebServer", "Port", 0);
  settings_write_uint("WebServer", "ConfigServer", 1);
  settings_write_uint("WebServer", "TapServer", 1);
  if (server_start("WebServer")) agent_port = server_listen_port("WebServer");
  if (!start_nginx()) std::fprintf(stderr, "nginx could not be started; its row is skipped\n");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  stop_nginx();
  server_stop_all();
  web_state_teardown();
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
