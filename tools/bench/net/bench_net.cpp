// Figures for the HTTP client: parsing and framing speed from memory, plain requests over loopback,
// and HTTPS requests with and without connection reuse against a local Python TLS server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "host/settings.h"
#include "net/http_client.h"
#include "net/http_internal.h"
#include "platform/socket.h"
#include "support/child_process.h"
#include "support/temp_env.h"
#include "support/test_pki.h"

namespace {

// Plays the receiving side of a socket from a string and returns 0 once it is used up, as a closed
// connection does. Both arguments are captured by reference, so they must outlive the returned
// function; the caller rewinds by starting from an offset of 0.
http_recv_fn from_memory(const std::string& bytes, size_t& offset) {
  return [&bytes, &offset](void* data, size_t size) -> long {
    if (offset >= bytes.size()) return 0;
    // With 100 bytes left and room for 64, the calls yield 64, then 36, then 0.
    size_t n = std::min(size, bytes.size() - offset);
    std::memcpy(data, bytes.data() + offset, n);
    offset += n;
    return static_cast<long>(n);
  };
}

void BM_url_parse(benchmark::State& state) {
  for (auto _ : state) {
    http_url u;
    benchmark::DoNotOptimize(url_parse("https://user:pw@cloud.zelk.example:8443/api/v1/heartbeat?serial=123#x", u));
  }
}
BENCHMARK(BM_url_parse);

void BM_read_content_length(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
  for (auto _ : state) {
    size_t offset = 0;
    std::string buffer;
    http_response r;
    if (http_response_read(from_memory(bytes, offset), http_get, 1ull << 32, buffer) != 0 ||
        http_response_parse(std::move(buffer), r) != 0)
      state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_read_content_length)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_read_chunked(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hex 1000 is 4096, so the 1 MiB argument gives 256 chunks and 16 MiB gives 4096. A body size
  // that is not a multiple of 4096 would be rounded up to a whole chunk.
  for (size_t done = 0; done < body; done += 4096) bytes += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  bytes += "0\r\n\r\n";
  for (auto _ : state) {
    size_t offset = 0;
    std::string buffer;
    if (http_response_read(from_memory(bytes, offset), http_get, 1ull << 32, buffer) != 0)
      state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_read_chunked)->Arg(1 << 20)->Arg(16 << 20);

// A minimal loopback server answering every request on a connection with a small fixed response.
class loopback_server {
public:
  // Port 0 lets the system pick a free one. Socket and port are set before the thread starts, so
  // the thread and port() can read them without a lock.
  loopback_server() {
    listen_fd_ = tcp_listen("127.0.0.1", 0);
    port_ = tcp_local_port(listen_fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = tcp_accept(listen_fd_, 100);
        // No connection yet leads back to the stop_ test, which is how the destructor's join gets
        // to finish.
        if (fd < 0) continue;
        std::string pending;
        char buf[2048];
        for (;;) {
          long n = tcp_recv_timeout(fd, buf, sizeof buf, 2000);
          if (n <= 0) break;
          pending.append(buf, static_cast<size_t>(n));
          size_t end;
          // A request may arrive in pieces, or several in one read, so the bytes gather in pending
          // and each blank line found earns one answer. This fits requests without a body, such as
          // the GETs here.
          while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            tcp_send_all(fd, answer, sizeof answer - 1);
          }
        }
        tcp_close(fd);
      }
    });
  }
  ~loopback_server() {
    // The thread uses the listening socket until it is joined, so the socket is closed last.
    stop_ = true;
    thread_.join();
    tcp_close(listen_fd_);
  }
  uint16_t port() const { return port_; }

private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_plain_get_loopback(benchmark::State& state) {
  loopback_server server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  // Kept outside the loop so that one connection can serve all passes; the server handles one
  // connection at a time.
  http_conn conn;
  for (auto _ : state) {
    http_response r;
    if (http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r) != 0)
      state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_plain_get_loopback)->Unit(benchmark::kMicrosecond);

// HTTPS against tests/net/http_peer.py with the tests' throw-away CA.
struct tls_peer {
  // Members are destroyed in reverse order, so the child process object goes before the data
  // folder.
  testenv::data_folder data;
  testenv::child_process child;
  std::string port;
  bool ok = false;

  tls_peer() {
    const auto& pki = testenv::shared_test_pki(ZELK_BENCH_BUNDLE_GEN);
    if (!pki.ok) return;
    settings_write_string("Cloud", "CertBundleFile", pki.bundle);
    testenv::child_options options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::string src = ZELK_BENCH_SOURCE_DIR;
    if (!child.start({"python3", src + "/tests/net/http_peer.py", "--cert", pki.dir + "/server.crt", "--key",
                      pki.dir + "/server.key"},
                     options))
      return;
    std::string line;
    // A line such as "PORT 40123" gives the port 40123; ok stays false on every early return.
    if (!child.read_line(line, 30000) || line.rfind("PORT ", 0) != 0) return;
    port = line.substr(5);
    ok = true;
  }
};

// Started on first use and shared by both runs, so a filter that leaves out the HTTPS benchmark
// starts no Python process.
tls_peer& peer() {
  static tls_peer p;
  return p;
}

void BM_https_get(benchmark::State& state) {
  bool reuse = state.range(0) != 0;
  if (!peer().ok) {
    state.SkipWithError("TLS peer did not start");
    return;
  }
  std::string url = "https://127.0.0.1:" + peer().port + "/len";
  http_conn conn;
  for (auto _ : state) {
    http_response r;
    int rc = http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, r);
    if (rc != 0) {
      state.SkipWithError(("request failed " + std::to_string(rc)).c_str());
      break;
    }
    // Closing here is inside the timed loop, and the next pass must connect and shake hands again.
    if (!reuse) http_conn_close(conn);
  }
  state.SetLabel(reuse ? "one connection reused" : "new handshake per request");
}
BENCHMARK(BM_https_get)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

// The TLS library's debug lines go to standard output; the figures go to the original standard output
// while the runs write that noise to /dev/null.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The copy must be taken before freopen turns standard output into /dev/null, or the figures
  // would go there too.
  int figures_fd = dup(1);
  // Appending: reopening a log file that standard output points at must not truncate it.
  std::ofstream figures("/dev/fd/" + std::to_string(figures_fd), std::ios::app);
  std::FILE* null_out = std::freopen("/dev/null", "w", stdout);
  (void)null_out;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&figures);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
