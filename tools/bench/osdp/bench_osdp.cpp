// Control-panel cost per refresh and per file-transfer exchange, channel excluded.
// "pct_of_50ms" is the share of one 50 ms reader poll.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "osdp.h"
#include "osdp_cp.h"

namespace {

// Simulated time for the control panel: it moves only when a benchmark adds to it, and it carries
// over from one benchmark to the next.
uint64_t now_ms = 1000000;
uint64_t read_clock(void*) { return now_ms; }

// Bitwise CRC-16, high bit first, with polynomial 0x1021 and start value 0x1D0F; it must match
// what the control panel computes for a reply.
uint16_t crc(const uint8_t* p, size_t n) {
  uint16_t c = 0x1D0F;
  for (size_t i = 0; i < n; i++) {
    c ^= static_cast<uint16_t>(p[i] << 8);
    for (int k = 0; k < 8; k++) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
  }
  return c;
}

// An in-memory PD: answers each command at once from pre-framed replies (one per sequence number).
struct memory_pd {
  std::vector<uint8_t> pending;
  size_t at = 0;
  std::vector<uint8_t> replies[4][256];

  // Stores the reply under each of the four sequence numbers. The length field is low byte first
  // and counts the two CRC bytes still to come: an ACK with no data is 6 + 2 = 8. It has to be
  // filled in before the CRC, which covers it.
  void frame(int code, const std::vector<uint8_t>& data) {
    for (int seq = 0; seq < 4; seq++) {
      std::vector<uint8_t> p{0x53, 0x81, 0, 0, static_cast<uint8_t>(seq | 4), static_cast<uint8_t>(code)};
      p.insert(p.end(), data.begin(), data.end());
      p[2] = static_cast<uint8_t>(p.size() + 2);
      p[3] = static_cast<uint8_t>((p.size() + 2) >> 8);
      uint16_t c = crc(p.data(), p.size());
      p.push_back(static_cast<uint8_t>(c));
      p.push_back(static_cast<uint8_t>(c >> 8));
      replies[seq][code] = p;
    }
  }
  int answer_for(int cmd) {
    switch (cmd) {
      case CMD_ID: return REPLY_PDID;
      case CMD_CAP: return REPLY_PDCAP;
      case CMD_FILETRANSFER: return REPLY_FTSTAT;
      default: return REPLY_ACK;
    }
  }
  static int send(void* d, const uint8_t* buf, int len) {
    auto* pd = static_cast<memory_pd*>(d);
    // A command has one byte ahead of its start byte, so its control byte sits at 5 and not at 4
    // as in frame(). Value 8 in it marks a security block whose first byte is its length: with a
    // block of 2 the command code is at 8, without one at 6.
    int seq = buf[5] & 3;
    int at = 6 + ((buf[5] & 8) ? buf[6] : 0);
    pd->pending = pd->replies[seq][pd->answer_for(buf[at])];
    pd->at = 0;
    return len;
  }
  static int recv(void* d, uint8_t* buf, int max) {
    auto* pd = static_cast<memory_pd*>(d);
    // A small buffer gets the reply in parts; a result of 0 means nothing is left.
    size_t n = pd->pending.size() - pd->at;
    if (n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
    memcpy(buf, pd->pending.data() + pd->at, n);
    pd->at += n;
    return static_cast<int>(n);
  }
};

struct online_cp {
  memory_pd pd;
  osdp* ctx = nullptr;

  online_cp() {
    osdp_logger_set_level(-1);
    pd.frame(REPLY_ACK, {});
    pd.frame(REPLY_PDID, std::vector<uint8_t>(12, 1));
    pd.frame(REPLY_PDCAP, {0x0A, 0x00, 0x02, 0x01, 0x01, 0x04});
    pd.frame(REPLY_FTSTAT, {0, 0, 0, 0, 0, 0, 0});
    osdp_pd_info info;
    info.name = "B";
    info.address = 1;
    // The channel holds a pointer to this object's pd, so an online_cp must stay where it was
    // built.
    info.channel.data = &pd;
    info.channel.send = memory_pd::send;
    info.channel.recv = memory_pd::recv;
    ctx = osdp_setup(&info);
    ctx->clock_ms = read_clock;
    // The limit of 100 ends the wait if the PD never comes online, so a benchmark has to test for
    // that itself.
    for (int i = 0; i < 100 && !osdp_pd_online(ctx); i++) osdp_refresh(ctx);
    // settle: the first POLL after going online
    for (int i = 0; i < 10; i++) osdp_refresh(ctx);
  }
  ~online_cp() { osdp_release(ctx); }
};

// Percent of a 50 ms poll taken by one iteration, from the wall time of the timed loop.
struct pct_timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
// The timer must be created right before the timed loop, as its start is taken at construction. 5
// us per pass gives 0.000005 / 0.050 * 100 = 0.01 percent.
void pct_counter(benchmark::State& state, const pct_timer& t) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.start).count();
  double per_iter = state.iterations() ? secs / static_cast<double>(state.iterations()) : 0;
  state.counters["pct_of_50ms"] = per_iter / 0.050 * 100.0;
}

void BM_refresh_online_idle(benchmark::State& state) {
  online_cp cp;
  if (!osdp_pd_online(cp.ctx)) state.SkipWithError("not online");
  pct_timer timer;
  // now_ms stands still here, so no poll interval passes between the refreshes.
  for (auto _ : state) osdp_refresh(cp.ctx);
  pct_counter(state, timer);
}
BENCHMARK(BM_refresh_online_idle);

// One POLL/ACK round: the refreshes that dispatch, send, receive and settle it.
void BM_poll_exchange(benchmark::State& state) {
  online_cp cp;
  pct_timer timer;
  for (auto _ : state) {
    now_ms += 50;
    for (int i = 0; i < 4; i++) osdp_refresh(cp.ctx);
  }
  if (!osdp_pd_online(cp.ctx)) state.SkipWithError("went offline");
  pct_counter(state, timer);
}
BENCHMARK(BM_poll_exchange);

uint8_t file_data[1 << 16];
// Claims the largest int as size, about 4.48 million fragments of 479 bytes, so the file does not
// run out early.
int f_open(void*, int, int* size) {
  *size = 0x7FFFFFFF;
  return 0;
}
int f_read(void*, void* buf, int len, int off) {
  // Wraps the offset so that a read of up to 512 bytes stays inside the 65536: the highest start
  // is 65023, and offset 65024 begins again at 0.
  int at = off % (static_cast<int>(sizeof file_data) - 512);
  memcpy(buf, file_data + at, static_cast<size_t>(len));
  return len;
}
int f_close(void*) { return 0; }

// A full 479-byte FILETRANSFER exchange: dispatch, build, frame, FTSTAT receive and decode.
void BM_filetransfer_exchange_479(benchmark::State& state) {
  online_cp cp;
  osdp_file f{};
  f.open = f_open;
  f.read = f_read;
  f.close = f_close;
  cp.ctx->pds[0].file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 1;
  if (osdp_submit(cp.ctx, 0, &c) != 0) state.SkipWithError("submit failed");
  pct_timer timer;
  for (auto _ : state) {
    int before = f.offset;
    while (f.offset == before) osdp_refresh(cp.ctx);
    osdp_refresh(cp.ctx);  // the step that notes the answer
  }
  if (f.chunk_len != 0 || f.errors != 0) state.SkipWithError("fragment not acknowledged");
  state.counters["fragment_bytes"] = 479;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 479);
  pct_counter(state, timer);
}
BENCHMARK(BM_filetransfer_exchange_479);

// Secure-channel cost of closing one 479-byte fragment packet (padding, AES-CBC, MAC, CRC).
void BM_secure_finalize_479(benchmark::State& state) {
  online_cp cp;
  osdp_pd* pd = &cp.ctx->pds[0];
  pd->flags |= osdp_pd_sc_active;
  uint8_t buf[512];
  pct_timer timer;
  for (auto _ : state) {
    // packet_init and the 488-byte fill run in every pass, so the figure includes their cost
    // beside that of packet_finalize.
    pd->cmd_id = CMD_FILETRANSFER;
    int len = packet_init(pd, buf, 512);
    buf[len] = CMD_FILETRANSFER;
    memset(buf + len + 1, 0x33, 11 + 477);
    buf[7] = SCS_17;
    benchmark::DoNotOptimize(packet_finalize(pd, buf, len + 1 + 11 + 477, 512));
  }
  pct_counter(state, timer);
}
BENCHMARK(BM_secure_finalize_479);

}  // namespace

BENCHMARK_MAIN();
