// Throughput of the ZMODEM engine against lrzsz over a pseudo-terminal, beside lrzsz against itself
// over the same kind of link. Prints one line per direction with the median of several runs.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.h"
#include "zmodem/lrzsz_link.h"

using namespace zlink;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr size_t file_size = 1024 * 1024;

// CPU seconds (user + system) of this thread, or of the reaped child processes.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU of both ends of the last transfer: contention on a busy machine stretches wall time, hardly this.
double transfer_cpu = 0;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct folder {
  std::string path = testenv::make_temp_dir("zmodem-bench");
  ~folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

bool same_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::string got = testenv::read_file(path);
  size_t first = 0;
  while (first < got.size() && first < data.size() && uint8_t(got[first]) == data[first]) ++first;
  if (got.size() != data.size() || first != data.size()) std::fprintf(stderr, "%s: %zu bytes, first difference at %zu\n", path.c_str(), got.size(), first);
  return got.size() == data.size() && first == data.size();
}

// Engine sends, rz receives: time until zmodem_send returns (it has sent "OO").
double engine_to_rz(const std::vector<uint8_t>& data) {
  folder dir;
  pty line;
  if (!line.open()) return -1;
  auto start = clock_type::now();
  peer_process rz;
  rz.start({"rz", "-y"}, line.slave, dir.path, "/dev/null");
  zmodem_context ctx;
  ctx.port = fd_channel(line.master);
  ctx.data = data;
  ctx.length = data.size();
  bool ok = zmodem_send(ctx, "bench.bin");
  double t = seconds_since(start);
  int status = rz.wait(15000);
  bool same = same_file(dir.path + "/bench.bin", data);
  if (!ok || !same)
    std::fprintf(stderr, "zmodem_send: ok %d (code %d), rz exit %d, file %s\n", ok, ctx.result, status,
                 same ? "same" : "differs");
  return ok && same ? t : -1;
}

// sz sends, engine receives: time until sz has exited (it has sent "OO"), as for sz into rz. With
// through_port the engine reads through the agent's own channel over a reader port (the descriptor as
// the port, non-blocking as the port layer opens it) instead of the test channel.
double sz_to_engine(const std::vector<uint8_t>& data, double& returned, double& fin_sent, bool through_port) {
  folder dir;
  testenv::write_file(dir.path + "/bench.bin", std::string(data.begin(), data.end()));
  pty line;
  if (!line.open()) return -1;
  auto start = clock_type::now();
  peer_process sz;
  sz.start({"sz", "bench.bin"}, line.slave, dir.path, "/dev/null");
  std::atomic<double> sz_done{-1};
  std::thread waiter([&] {
    if (sz.wait(30000) == 0) sz_done = seconds_since(start);
  });
  const double children0 = cpu_seconds(RUSAGE_CHILDREN), self0 = cpu_seconds(RUSAGE_THREAD);
  zmodem_context ctx;
  if (through_port) {
    ::fcntl(line.master, F_SETFL, ::fcntl(line.master, F_GETFL) | O_NONBLOCK);
    ctx.port = zmodem_channel_for_port(com_port(line.master));
  } else {
    ctx.port = fd_channel(line.master);
  }
  auto raw_write = ctx.port.write;
  fin_sent = -1;
  ctx.port.write = [&](const uint8_t* p, size_t n) {
    if (n >= 6 && p[0] == '*' && p[3] == 'B' && p[4] == '0' && p[5] == '8') fin_sent = seconds_since(start);
    return raw_write(p, n);
  };
  bool ok = zmodem_receive(ctx);
  returned = seconds_since(start);
  const double self = cpu_seconds(RUSAGE_THREAD) - self0;
  waiter.join();
  transfer_cpu = self + cpu_seconds(RUSAGE_CHILDREN) - children0;
  bool same = ctx.length == data.size() && std::equal(data.begin(), data.end(), ctx.data.begin());
  return ok && same ? sz_done.load() : -1;
}

// lrzsz on both ends of one pseudo-terminal: time until sz has exited.
double sz_to_rz(const std::vector<uint8_t>& data) {
  folder src, dst;
  testenv::write_file(src.path + "/bench.bin", std::string(data.begin(), data.end()));
  pty line;
  if (!line.open()) return -1;
  auto start = clock_type::now();
  const double children0 = cpu_seconds(RUSAGE_CHILDREN);
  peer_process rz, sz;
  rz.start({"rz", "-y"}, line.slave, dst.path, "/dev/null");
  sz.start({"sz", "bench.bin"}, line.master, src.path, "/dev/null");
  int sz_status = sz.wait(30000);
  double t = seconds_since(start);
  // rz may wait for an "OO" that the pseudo-terminal dropped when sz closed; the file is complete.
  int rz_status = rz.wait(2000);
  transfer_cpu = cpu_seconds(RUSAGE_CHILDREN) - children0;
  bool same = same_file(dst.path + "/bench.bin", data);
  if (sz_status != 0 || !same)
    std::fprintf(stderr, "sz into rz: sz exit %d, rz exit %d, file %s\n", sz_status, rz_status, same ? "same" : "differs");
  return sz_status == 0 && same ? t : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double rate(double seconds) { return seconds > 0 ? double(file_size) / seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<uint8_t> data = random_bytes(file_size, 42);
  std::vector<double> send, receive, receive_return, receive_fin, receive_port, lrzsz;
  std::vector<double> receive_cpu, receive_port_cpu, lrzsz_cpu;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    double t = engine_to_rz(data);
    if (t > 0) send.push_back(t); else ++failures;
    double returned = 0, fin_sent = 0;
    t = sz_to_engine(data, returned, fin_sent, false);
    if (t > 0) {
      receive.push_back(t);
      receive_return.push_back(returned);
      receive_fin.push_back(fin_sent);
      receive_cpu.push_back(transfer_cpu);
    } else {
      ++failures;
    }
    t = sz_to_engine(data, returned, fin_sent, true);
    if (t > 0) {
      receive_port.push_back(t);
      receive_port_cpu.push_back(transfer_cpu);
    } else {
      ++failures;
    }
    t = sz_to_rz(data);
    if (t > 0) {
      lrzsz.push_back(t);
      lrzsz_cpu.push_back(transfer_cpu);
    } else {
      ++failures;
    }
  }
  double base = rate(median(lrzsz));
  std::printf("ZMODEM over a pseudo-terminal, 1 MiB random file, median of %d runs\n", runs);
  std::printf("  %-34s %8.1f ms %8.2f MB/s\n", "sz into rz (lrzsz both ends)", median(lrzsz) * 1e3, base);
  std::printf("  %-34s %8.1f ms %8.2f MB/s  ratio %.2f\n", "zmodem_send into rz", median(send) * 1e3,
              rate(median(send)), base > 0 ? rate(median(send)) / base : 0);
  std::printf("  %-34s %8.1f ms %8.2f MB/s  ratio %.2f\n", "sz into zmodem_receive", median(receive) * 1e3,
              rate(median(receive)), base > 0 ? rate(median(receive)) / base : 0);
  std::printf("  %-34s %8.1f ms\n", "  file complete, ZFIN answered", median(receive_fin) * 1e3);
  std::printf("  %-34s %8.1f ms (waits up to 1 s for an \"OO\" the pty may drop)\n", "  zmodem_receive returned",
              median(receive_return) * 1e3);
  std::printf("  %-34s %8.1f ms %8.2f MB/s  ratio %.2f\n", "sz into zmodem_receive (port)",
              median(receive_port) * 1e3, rate(median(receive_port)), base > 0 ? rate(median(receive_port)) / base : 0);
  std::printf("CPU of both ends per transfer (sz's share included), median\n");
  std::printf("  %-34s %8.1f ms\n", "sz into rz", median(lrzsz_cpu) * 1e3);
  std::printf("  %-34s %8.1f ms\n", "sz into zmodem_receive", median(receive_cpu) * 1e3);
  std::printf("  %-34s %8.1f ms\n", "sz into zmodem_receive (port)", median(receive_port_cpu) * 1e3);
  if (failures) std::printf("  %d transfer(s) failed\n", failures);
  return failures ? 1 : 0;
}
