// File transfer from the control panel to the PD (FILETRANSFER / FTSTAT).
#include <cstring>

#include "osdp_cp.h"

namespace {

constexpr int ft_header = 11;    // type, size, offset, fragment size
constexpr int ft_overhead = 27;  // room kept free beyond the fragment (code, framing, MAC, padding)

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void close_file(osdp_file* f) {
  if (f->close) f->close(f->user);
}

}  // namespace

void osdp_file_reset(osdp_file* f) {
  if (!f) return;
  f->flags = 0;
  f->file_id = 0;
  f->state = osdp_file_idle;
  f->chunk_len = 0;
  f->size = 0;
  f->offset = 0;
  f->errors = 0;
  f->cancel = 0;
  f->progress_ms = 0;
}

int file_tx_init(osdp_pd* pd, int file_id, int flags) {
  osdp_file* f = pd->file;
  if (!f) {
    LOG_FOP(pd, osdp_log_error, "TX_init: File ops not registered!");
    return -1;
  }
  if (f->state == osdp_file_in_progress) {
    if (flags < 0 && file_id == f->file_id) {
      f->cancel = 1;
      return 0;
    }
    if (flags < 0)
      LOG_FOP(pd, osdp_log_error, "TX_init: invalid cancel request; no such tx!");
    else
      LOG_FOP(pd, osdp_log_error, "TX_init: A file tx is already in progress");
    return -1;
  }
  if (flags < 0) {
    LOG_FOP(pd, osdp_log_error, "TX_init: invalid cancel request");
    return -1;
  }
  int size = 0;
  if (!f->open || f->open(f->user, file_id, &size) < 0) {
    LOG_FOP(pd, osdp_log_error, "TX_init: Open failed! fd:%d", file_id);
    return -1;
  }
  if (size <= 0) {
    LOG_FOP(pd, osdp_log_error, "TX_init: Invalid file size %d", size);
    close_file(f);
    return -1;
  }
  LOG_FOP(pd, osdp_log_info, "TX_init: Starting file transfer of size: %d", size);
  osdp_file_reset(f);
  f->flags = flags;
  f->file_id = file_id;
  f->size = size;
  f->state = osdp_file_in_progress;
  f->progress_ms = pd_now(pd);
  return 0;
}

int file_tx_build(osdp_pd* pd, uint8_t* buf, int room) {
  osdp_file* f = pd->file;
  if (!f) {
    LOG_FOP(pd, osdp_log_error, "TX_Build: File ops not registered!");
    return -1;
  }
  if (f->state != osdp_file_in_progress) {
    LOG_FOP(pd, osdp_log_error, "TX_Build: File transfer is not in progress!");
    return -1;
  }
  if (room <= ft_overhead) {
    LOG_FOP(pd, osdp_log_error, "TX_Build: insufficient space need:%zu have:%d", static_cast<size_t>(ft_overhead + 1),
            room);
    return -1;
  }
  buf[0] = CMD_FILETRANSFER;
  buf[1] = static_cast<uint8_t>(f->file_id);
  put_u32(buf + 2, static_cast<uint32_t>(f->size));
  put_u32(buf + 6, static_cast<uint32_t>(f->offset));
  int want = room - ft_overhead;
  // Never ask for bytes beyond the announced size, so the offset lands exactly on it.
  if (want > f->size - f->offset) want = f->size - f->offset;
  int got = (f->read && want > 0) ? f->read(f->user, buf + 1 + ft_header, want, f->offset) : 0;
  if (got < 0 || got > want) {
    LOG_FOP(pd, osdp_log_error, "TX_Build: user read failed! rc:%d len:%d off:%d", got, want, f->offset);
    f->errors++;
    f->chunk_len = 0;
    return -1;
  }
  if (got == 0) {
    LOG_FOP(pd, osdp_log_warn, "TX_Build: Read 0 length chunk; Aborting transfer!");
    close_file(f);
    osdp_file_reset(f);
    return -1;
  }
  f->chunk_len = got;
  buf[10] = static_cast<uint8_t>(got);
  buf[11] = static_cast<uint8_t>(got >> 8);
  return 1 + ft_header + got;
}

int file_stat_decode(osdp_pd* pd, const uint8_t* data, int len) {
  osdp_file* f = pd->file;
  if (!f) {
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: File ops not registered!");
    return -1;
  }
  if (f->state != osdp_file_in_progress) {
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: File transfer is not in progress!");
    return -1;
  }
  if (len < 7) {
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: invalid decode len:%d exp:%zu", len, static_cast<size_t>(7));
    return -1;
  }
  auto status = static_cast<int16_t>(data[3] | data[4] << 8);
  if (status == 0) {
    f->offset += f->chunk_len;
    f->errors = 0;
    f->progress_ms = pd_now(pd);
  } else {
    f->errors++;
  }
  f->chunk_len = 0;
  if (f->offset >= f->size) {
    close_file(f);
    f->state = osdp_file_done;
    LOG_FOP(pd, osdp_log_info, "Stat_Decode: File transfer complete");
  }
  return 0;
}

void file_tx_unanswered(osdp_pd* pd) {
  osdp_file* f = pd->file;
  if (!f || f->state != osdp_file_in_progress) return;
  f->errors++;
  f->chunk_len = 0;
}

bool file_tx_step(osdp_pd* pd) {
  osdp_file* f = pd->file;
  if (!f || f->state != osdp_file_in_progress) return false;
  auto dispatch_cmd = [pd](int code) {
    osdp_cmd_slot* s = cmd_slot_take(pd);
    if (!s) return;
    s->cmd.kind = code;
    cmd_enqueue(pd, s);
    pd->flags |= osdp_pd_awaiting_reply;
  };
  bool stalled = pd_now(pd) - f->progress_ms > osdp_file_stall_ms;
  if (f->errors > osdp_file_max_errors || f->cancel || stalled) {
    if (stalled) LOG_FOP(pd, osdp_log_error, "No progress for %llu ms", static_cast<unsigned long long>(osdp_file_stall_ms));
    LOG_FOP(pd, osdp_log_error, "Aborting transfer of file fd:%d", f->file_id);
    close_file(f);
    osdp_file_reset(f);
    // The PD must learn that the transfer is over, whether or not the last fragment was answered.
    pd->flags &= ~osdp_pd_awaiting_reply;
    dispatch_cmd(CMD_ABORT);
    return true;
  }
  if (pd->flags & osdp_pd_awaiting_reply)
    pd->flags &= ~osdp_pd_awaiting_reply;
  else
    dispatch_cmd(CMD_FILETRANSFER);
  return true;
}

void file_tx_check_stall(osdp_pd* pd) {
  osdp_file* f = pd->file;
  if (!f || f->state != osdp_file_in_progress) return;
  if (pd_now(pd) - f->progress_ms <= osdp_file_stall_ms) return;
  LOG_FOP(pd, osdp_log_error, "No progress for %llu ms", static_cast<unsigned long long>(osdp_file_stall_ms));
  LOG_FOP(pd, osdp_log_error, "Aborting transfer of file fd:%d", f->file_id);
  close_file(f);
  osdp_file_reset(f);
}
