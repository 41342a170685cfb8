// libFuzzer target: bytes from a PD through packet_receive, packet_unwrap and decode_reply.
// Byte 0 selects the panel's situation (secure channel, command in flight, callbacks, file transfer),
// byte 1 the expected sequence number; the rest arrives on the channel.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osdp.h"
#include "osdp_cp.h"

namespace {

// Feeds raw bytes to the receive path of a panel whose state is written by hand, so no handshake
// or earlier exchange has to succeed first. feed_recv hands the input out in uneven chunks, and
// the main loop takes each complete packet through unwrapping and decoding. Sending is a stub that
// reports full success.
struct feed {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// While input remains and max allows, at least one byte is returned: with 10 available and a next
// byte of 83, 83 % 10 = 3 gives a chunk of 4.
int feed_recv(void* d, uint8_t* buf, int max) {
  auto* f = static_cast<feed*>(d);
  size_t n = f->size - f->at;
  if (n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
  // vary the chunking with the data itself
  if (n > 1 && f->at < f->size) n = 1 + (f->data[f->at] % n);
  memcpy(buf, f->data + f->at, n);
  f->at += n;
  return static_cast<int>(n);
}

int null_send(void*, const uint8_t*, int len) { return len; }
void null_report(void*, int, const osdp_report*) {}
int file_open(void*, int, int* size) {
  *size = 4096;
  return 0;
}
int file_read(void*, void* buf, int len, int) {
  memset(buf, 0x5A, static_cast<size_t>(len));
  return len;
}
int file_close(void*) { return 0; }

const int commands[8] = {CMD_POLL, CMD_ID, CMD_CAP, CMD_KEYSET, CMD_FILETRANSFER, CMD_MFG, CMD_CHLNG, CMD_SCRYPT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  osdp_logger_set_level(-1);
  feed f{data + 2, size - 2, 0};
  osdp_pd_info info;
  info.name = "F";
  info.address = 1;
  info.channel.data = &f;
  info.channel.recv = feed_recv;
  info.channel.send = null_send;
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  info.scbk = key;
  osdp* ctx = osdp_setup(&info);
  if (!ctx) return 0;
  osdp_pd* pd = &ctx->pds[0];
  uint8_t mode = data[0];
  pd->seq = data[1] & 3;
  // Three bits cover the eight table entries: mode 0x08 gives index 4, CMD_FILETRANSFER.
  pd->cmd_id = commands[(mode >> 1) & 7];
  pd->cap[1] = {1, 1, 8};
  pd->cap[2] = {2, 1, 4};
  if (mode & 0x01) {
    for (int i = 0; i < 16; i++) {
      pd->sc.s_enc[i] = static_cast<uint8_t>(i);
      pd->sc.s_mac1[i] = static_cast<uint8_t>(i + 16);
      pd->sc.s_mac2[i] = static_cast<uint8_t>(i + 32);
    }
    pd->flags |= osdp_pd_sc_active;
  }
  if (mode & 0x10) ctx->report_cb = null_report;
  osdp_file file{};
  if (mode & 0x20) {
    file.open = file_open;
    file.read = file_read;
    file.close = file_close;
    pd->file = &file;
    // Puts the transfer in mid-flight without calling open.
    file.state = osdp_file_in_progress;
    file.size = 4096;
    file.chunk_len = 479;
  }
  for (int round = 0; round < 64; round++) {
    int r = packet_receive(pd);
    // An incomplete packet skips the clearing below, since its first bytes must stay buffered
    // until the rest arrives.
    if (r == pkt_no_data || r == pkt_incomplete) {
      if (f.at >= f.size) break;
      continue;
    }
    if (r == pkt_complete) {
      uint8_t* reply = nullptr;
      int len = packet_unwrap(pd, &reply);
      // reply starts out null, so it is used only when unwrapping yields at least one byte.
      if (len >= 1) decode_reply(pd, reply, len);
    }
    packet_clear_rx(pd);
  }
  osdp_release(ctx);
  return 0;
}
