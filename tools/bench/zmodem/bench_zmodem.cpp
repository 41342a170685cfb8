// Throughput of the ZMODEM engine against lrzsz over a pseudo-terminal, beside lrzsz against itself
// over the same kind of link. Each round runs every kind of transfer once, in an order that turns from
// round to round, so a burst of load elsewhere on the machine hits all of them alike; the figures are
// medians over the rounds, with the ratio to lrzsz also taken round by round, and the CPU time of
// each end beside the wall time (contention stretches wall time, hardly CPU time).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.h"
#include "zmodem/lrzsz_link.h"

using namespace zlink;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr size_t file_size = 1024 * 1024;

// CPU seconds (user + system) of the reaped child processes.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this thread, up to date (getrusage's figure may lag by a scheduler tick).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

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

// One transfer: wall seconds (-1 when it failed) and the CPU seconds of the receiving and sending end.
struct result {
  double wall = -1;
  double receiver_cpu = 0;
  double sender_cpu = 0;
  double fin_sent = -1;  // engine receiving: ZFIN answered
  double returned = -1;  // engine receiving: zmodem_receive returned
};

// Engine sends, rz receives: time until zmodem_send returns (it has sent "OO").
result engine_to_rz(const std::vector<uint8_t>& data) {
  result out;
  folder dir;
  pty line;
  if (!line.open()) return out;
  peer_process rz;
  rz.start({"rz", "-y"}, line.slave, dir.path, "/dev/null");
  auto start = clock_type::now();
  const double self0 = thread_cpu_seconds(), children0 = cpu_seconds(RUSAGE_CHILDREN);
  zmodem_context ctx;
  ctx.port = fd_channel(line.master);
  ctx.data = data;
  ctx.length = data.size();
  bool ok = zmodem_send(ctx, "bench.bin");
  double t = seconds_since(start);
  out.sender_cpu = thread_cpu_seconds() - self0;
  int status = rz.wait(15000);
  out.receiver_cpu = cpu_seconds(RUSAGE_CHILDREN) - children0;
  bool same = same_file(dir.path + "/bench.bin", data);
  if (!ok || !same)
    std::fprintf(stderr, "zmodem_send: ok %d (code %d), rz exit %d, file %s\n", ok, ctx.result, status,
                 same ? "same" : "differs");
  if (ok && same) out.wall = t;
  return out;
}

// What the engine read from sz while `recording` (an extra transfer before the rounds, so the copying
// costs no measured transfer anything), for replay() below.
std::vector<uint8_t> recorded;
bool recording = false;

// sz sends, engine receives: time until sz has exited (it has sent "OO"), as for sz into rz. With
// through_port the engine reads through the agent's own channel over a reader port (the descriptor as
// the port, non-blocking as the port layer opens it) instead of the test channel.
// The engine receives on a thread of its own that is already waiting when sz starts, and this thread
// only starts sz and waits for it, as with rz. Receiving on the thread that forks sz would start sz on
// the receiver's core, where the two then take turns for the whole transfer while the other core idles.
result sz_to_engine(const std::vector<uint8_t>& data, bool through_port) {
  result out;
  folder dir;
  testenv::write_file(dir.path + "/bench.bin", std::string(data.begin(), data.end()));
  pty line;
  if (!line.open()) return out;
  zmodem_context ctx;
  if (through_port) {
    ::fcntl(line.master, F_SETFL, ::fcntl(line.master, F_GETFL) | O_NONBLOCK);
    ctx.port = zmodem_channel_for_port(com_port(line.master));
  } else {
    ctx.port = fd_channel(line.master);
    if (recording) {
      ctx.port.read = [read = ctx.port.read](uint8_t* buffer, size_t size, uint32_t ms) {
        size_t n = read(buffer, size, ms);
        recorded.insert(recorded.end(), buffer, buffer + n);
        return n;
      };
    }
  }
  std::atomic<clock_type::time_point> start{clock_type::now()};
  auto raw_write = ctx.port.write;
  double fin_sent = -1;
  ctx.port.write = [&](const uint8_t* p, size_t n) {
    if (n >= 6 && p[0] == '*' && p[3] == 'B' && p[4] == '0' && p[5] == '8') fin_sent = seconds_since(start);
    return raw_write(p, n);
  };
  std::promise<void> waiting;
  bool ok = false;
  std::thread receiver([&] {
    const double self0 = thread_cpu_seconds();
    waiting.set_value();
    ok = zmodem_receive(ctx);
    out.returned = seconds_since(start);
    out.receiver_cpu = thread_cpu_seconds() - self0;
  });
  waiting.get_future().wait();
  const double children0 = cpu_seconds(RUSAGE_CHILDREN);
  start = clock_type::now();
  peer_process sz;
  sz.start({"sz", "bench.bin"}, line.slave, dir.path, "/dev/null");
  const int sz_status = sz.wait(30000);
  const double sz_done = sz_status == 0 ? seconds_since(start) : -1;
  out.sender_cpu = cpu_seconds(RUSAGE_CHILDREN) - children0;
  receiver.join();
  out.fin_sent = fin_sent;
  bool same = ctx.length == data.size() && std::equal(data.begin(), data.end(), ctx.data.begin());
  if (!ok || !same || sz_done < 0)
    std::fprintf(stderr, "sz into zmodem_receive: ok %d (code %d), sz exit %d, data %s\n", ok, ctx.result, sz_status,
                 same ? "same" : "differs");
  if (ok && same) out.wall = sz_done;
  return out;
}

// lrzsz on both ends of one pseudo-terminal: time until sz has exited. The clock starts once rz is
// running, as for the engine, so neither side pays for starting the receiver. rz normally reads the
// slave side; rz_on_master puts it where the engine reads, on the master side.
result sz_to_rz(const std::vector<uint8_t>& data, bool rz_on_master) {
  result out;
  folder src, dst;
  testenv::write_file(src.path + "/bench.bin", std::string(data.begin(), data.end()));
  pty line;
  if (!line.open()) return out;
  peer_process rz, sz;
  const double children0 = cpu_seconds(RUSAGE_CHILDREN);
  const int rz_end = rz_on_master ? line.master : line.slave, sz_end = rz_on_master ? line.slave : line.master;
  rz.start({"rz", "-y"}, rz_end, dst.path, "/dev/null");
  auto start = clock_type::now();
  sz.start({"sz", "bench.bin"}, sz_end, src.path, "/dev/null");
  int sz_status = sz.wait(30000);
  double t = seconds_since(start);
  const double children1 = cpu_seconds(RUSAGE_CHILDREN);
  // sz's "OO" may have been dropped by its own flush on the way out, and rz would wait for it: it is
  // said again for sz, so the round does not wait out rz's limit (the time is taken already).
  if (::write(sz_end, "OO", 2) != 2) std::fprintf(stderr, "could not repeat sz's \"OO\"\n");
  int rz_status = rz.wait(2000);
  out.sender_cpu = children1 - children0;
  out.receiver_cpu = cpu_seconds(RUSAGE_CHILDREN) - children1;
  bool same = same_file(dst.path + "/bench.bin", data);
  if (sz_status != 0 || !same)
    std::fprintf(stderr, "sz into rz: sz exit %d, rz exit %d, file %s\n", sz_status, rz_status, same ? "same" : "differs");
  if (sz_status == 0 && same) out.wall = t;
  return out;
}

// The engine alone, without the pseudo-terminal: what sz sent is fed again from memory in reads of
// up to 4 KiB (what a pseudo-terminal hands over at most). CPU seconds per transfer, -1 when it failed.
// The file's buffer is kept from one call to the next (cleared, so a stale copy can not pass), as its
// first touch costs a page fault per 4 KiB: kernel work that on this machine is about three times the
// engine's own.
double replay(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data) {
  static std::vector<uint8_t> kept;
  size_t pos = 0;
  zmodem_context ctx;
  std::fill(kept.begin(), kept.end(), uint8_t(0));
  ctx.data = std::move(kept);
  ctx.port.read = [&](uint8_t* buffer, size_t size, uint32_t) {
    size_t n = std::min({size, size_t(4095), stream.size() - pos});
    std::copy(stream.begin() + long(pos), stream.begin() + long(pos + n), buffer);
    pos += n;
    return n;
  };
  ctx.port.write = [](const uint8_t*, size_t) { return true; };
  ctx.port.purge = [] {};
  const double self0 = thread_cpu_seconds();
  bool ok = zmodem_receive(ctx);
  const double cpu = thread_cpu_seconds() - self0;
  ok = ok && ctx.length == data.size() && std::equal(data.begin(), data.end(), ctx.data.begin());
  kept = std::move(ctx.data);
  return ok ? cpu : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return -1;
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double rate(double seconds) { return seconds > 0 ? double(file_size) / seconds / 1e6 : 0; }

struct series {
  const char* name;
  std::function<result()> run;
  bool ours = true;  // compared with lrzsz; otherwise a reference
  std::vector<result> results;  // one per round, failed ones included (wall < 0)

  std::vector<double> pick(double result::*field) const {
    std::vector<double> v;
    for (const result& r : results)
      if (r.wall > 0) v.push_back(r.*field);
    return v;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  std::vector<uint8_t> data = random_bytes(file_size, 42);
  constexpr size_t lrzsz = 0, receive = 3;  // places in `all`
  std::vector<series> all = {
      {"sz into rz (lrzsz both ends)", [&] { return sz_to_rz(data, false); }, false, {}},
      {"  the same, rz on the master side", [&] { return sz_to_rz(data, true); }, false, {}},
      {"zmodem_send into rz", [&] { return engine_to_rz(data); }, true, {}},
      {"sz into zmodem_receive", [&] { return sz_to_engine(data, false); }, true, {}},
      {"sz into zmodem_receive (port)", [&] { return sz_to_engine(data, true); }, true, {}},
  };
  int failures = 0;
  recording = true;
  if (sz_to_engine(data, false).wall <= 0) ++failures;
  recording = false;
  replay(recorded, data);  // touches the kept buffer once
  std::vector<double> from_memory;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < all.size(); ++i) {
      series& s = all[(size_t(round) + i) % all.size()];
      s.results.push_back(s.run());
      if (s.results.back().wall <= 0) ++failures;
    }
    from_memory.push_back(replay(recorded, data));
    if (from_memory.back() < 0) ++failures;
  }

  // Ratio of throughputs (above 1: faster than lrzsz), from the two transfers of the same round.
  auto paired_ratio = [&](const series& s) {
    std::vector<double> v;
    for (size_t i = 0; i < s.results.size(); ++i) {
      double ours = s.results[i].wall, theirs = all[lrzsz].results[i].wall;
      if (ours > 0 && theirs > 0) v.push_back(theirs / ours);
    }
    return median(v);
  };
  auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[48] = "";
    if (!v.empty()) std::snprintf(text, sizeof text, "%.1f-%.1f", v.front() * 1e3, v.back() * 1e3);
    return std::string(text);
  };

  std::printf("ZMODEM over a pseudo-terminal, 1 MiB random file, %d rounds (each kind once per round), medians\n",
              rounds);
  std::printf("  %-32s %9s %9s %14s %9s\n", "wall time", "ms", "MB/s", "range ms", "vs lrzsz");
  for (size_t i = 0; i < all.size(); ++i) {
    const series& s = all[i];
    std::vector<double> wall = s.pick(&result::wall);
    double m = median(wall);
    std::printf("  %-32s %9.1f %9.2f %14s", s.name, m * 1e3, rate(m), range(wall).c_str());
    if (s.ours) std::printf(" %9.2f", paired_ratio(s));
    std::printf("\n");
    if (i == receive) {
      std::printf("  %-32s %9.1f\n", "  file complete, ZFIN answered", median(s.pick(&result::fin_sent)) * 1e3);
      std::printf("  %-32s %9.1f   (waits up to 1 s for an \"OO\" the pty may drop)\n", "  zmodem_receive returned",
                  median(s.pick(&result::returned)) * 1e3);
    }
  }
  std::printf("  (vs lrzsz: lrzsz's time / ours in the same round, median; above 1 is faster)\n");
  std::printf("  %-32s %9s %9s %9s\n", "CPU time per transfer", "receiver", "sender", "both");
  for (const series& s : all) {
    double r = median(s.pick(&result::receiver_cpu)), t = median(s.pick(&result::sender_cpu));
    std::vector<double> both;
    for (const result& x : s.results)
      if (x.wall > 0) both.push_back(x.receiver_cpu + x.sender_cpu);
    std::printf("  %-32s %9.1f %9.1f %9.1f ms\n", s.name, r * 1e3, t * 1e3, median(both) * 1e3);
  }
  std::printf("  %-32s %9.1f ms (what sz sent, from memory in 4 KiB reads)\n", "zmodem_receive alone",
              median(from_memory) * 1e3);
  if (failures) std::printf("  %d transfer(s) failed\n", failures);
  return failures ? 1 : 0;
}
