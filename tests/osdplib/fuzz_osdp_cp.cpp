// libFuzzer target: the whole control panel (link, exchange, secure channel, file transfer) against a PD
// whose replies come from the input. Each record is: flags, code, length, data. The harness frames it as
// a correct reply to the command just sent (same sequence number, valid CRC) unless the flags say otherwise.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osdp.h"
#include "osdp_cp.h"

namespace {

// Plays the PD's side of the link from memory, so that the input decides what the panel hears
// back. s_send turns one record into a reply and stores it in the struct, s_recv drains it from
// there, and s_clock reads the time that the main loop advances. The panel holds pointers to the
// struct and to the file object, both locals of the entry function, so it is released before they
// go out of scope.
struct script {
  const uint8_t* data;
  size_t size;
  size_t at;
  uint8_t out[600];
  size_t out_len;
  size_t out_at;
  uint64_t now;
  int sends;
};

int s_send(void* d, const uint8_t* buf, int len) {
  auto* s = static_cast<script*>(d);
  s->sends++;
  s->out_len = s->out_at = 0;
  // Without a full record header the command gets no reply; the length check also keeps buf[5]
  // inside the command.
  if (s->at + 3 > s->size || len < 7) return len;
  uint8_t flags = s->data[s->at];
  uint8_t code = s->data[s->at + 1];
  size_t n = s->data[s->at + 2];
  s->at += 3;
  if (n > s->size - s->at) n = s->size - s->at;
  const uint8_t* body = s->data + s->at;
  s->at += n;
  if (flags & 0x01) return len;  // silence
  // The command has its control byte at index 5, the reply built here at index 4.
  int seq = (flags & 0x02) ? 0 : (buf[5] & 3);
  uint8_t* p = s->out;
  size_t i = 0;
  p[i++] = 0x53;
  p[i++] = static_cast<uint8_t>(0x80 | ((flags & 0x04) ? 0x7F : 1));
  i += 2;
  p[i++] = static_cast<uint8_t>(seq | 4 | ((flags & 0x08) ? 8 : 0));
  if (flags & 0x08) {
    p[i++] = 2;
    p[i++] = static_cast<uint8_t>(0x11 + (flags >> 5));
  }
  p[i++] = code;
  memcpy(p + i, body, n);
  i += n;
  size_t total = i + 2;
  // The length includes the CRC and must be in place before the CRC is taken: one data byte
  // without a security block gives i = 7 and a length of 9.
  p[2] = static_cast<uint8_t>(total);
  p[3] = static_cast<uint8_t>(total >> 8);
  uint16_t crc = osdp_crc16(p, static_cast<int>(i));
  if (flags & 0x10) crc ^= 1;
  p[i++] = static_cast<uint8_t>(crc);
  p[i++] = static_cast<uint8_t>(crc >> 8);
  s->out_len = i;
  return len;
}

int s_recv(void* d, uint8_t* buf, int max) {
  auto* s = static_cast<script*>(d);
  size_t n = s->out_len - s->out_at;
  if (n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
  memcpy(buf, s->out + s->out_at, n);
  s->out_at += n;
  return static_cast<int>(n);
}

uint64_t s_clock(void* d) { return static_cast<script*>(d)->now; }
void s_report(void*, int, const osdp_report*) {}
int f_open(void*, int, int* size) {
  *size = 1500;
  return 0;
}
int f_read(void*, void* buf, int len, int off) {
  if (off >= 1500) return -1;
  int n = len < 1500 - off ? len : 1500 - off;
  memset(buf, 0x42, static_cast<size_t>(n));
  return n;
}
int f_close(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  osdp_logger_set_level(-1);
  script s{data + 1, size - 1, 0, {}, 0, 0, 1000, 0};
  static const uint8_t key[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                  0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  osdp_pd_info info;
  info.name = "F";
  info.address = 1;
  info.flags = (data[0] & 1) ? static_cast<int>(osdp_flag_enforce_secure) : 0;
  // Bit 0 alone also supplies the key, because setup refuses enforcement without one.
  info.scbk = (data[0] & 3) ? key : nullptr;
  info.channel.data = &s;
  info.channel.send = s_send;
  info.channel.recv = s_recv;
  info.clock_ms = s_clock;
  info.clock_arg = &s;
  osdp* ctx = osdp_setup(&info);
  if (!ctx) return 0;
  ctx->report_cb = (data[0] & 4) ? s_report : nullptr;
  osdp_file file{};
  file.open = f_open;
  file.read = f_read;
  file.close = f_close;
  ctx->pds[0].file = &file;
  bool submitted = false;
  for (int i = 0; i < 4000 && s.at < s.size; i++) {
    osdp_refresh(ctx);
    if (osdp_pd_online(ctx) && !submitted) {
      osdp_command c{};
      c.kind = (data[0] & 8) ? OSDP_CMD_FILE_TX : OSDP_CMD_MFG;
      c.file_tx.id = 1;
      // A refused command leaves this false and is tried again next round.
      submitted = osdp_submit(ctx, 0, &c) == 0;
    }
    // A reply is overdue after more than 200 ms, so silence lasts 29 rounds (29 * 7 = 203).
    s.now += 7;
  }
  osdp_release(ctx);
  return 0;
}
