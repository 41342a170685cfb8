// File transfer from the control panel to the PD (FILETRANSFER / FTSTAT).
#include <cstring>

#include "osdp_cp.h"

namespace {

// The command code goes in front of these 11 bytes (1 + 4 + 4 + 2), so fragment data starts at
// buf[12].
constexpr int ft_header = 11;    // type, size, offset, fragment size
constexpr int ft_overhead = 27;  // room kept free beyond the fragment (code, framing, MAC, padding)

// Least significant byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void close_file(osdp_file* f) {
  if (f->close) f->close(f->user);
}

}  // namespace

// The open, read and close callbacks and their user pointer survive, so one registration serves
// further transfers. last_status is cleared as well, so code that wants to report it has to write
// it back afterwards.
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
  f->action = 0;
  f->delay_ms = 0;
  f->msg_max = 0;
  f->next_ms = 0;
  f->finishing = 0;
  f->finish_since = 0;
  f->rebooting = 0;
  f->last_status = 0;
}

// Negative flags ask for a cancel, and file_id must then match the running transfer. A 0 for a
// cancel means the request was noted; file_tx_step closes the file and queues the ABORT.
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
  // Opening comes before the reset, so a failed open leaves the state and last_status of the
  // preceding transfer readable.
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
  // Starts the stall clock. Left at the zero from the reset, any clock reading above 30000 ms
  // would count as a stall at once.
  f->progress_ms = pd_now(pd);
  return 0;
}

// Returns the length including the command code, or -1 when there is nothing to send. Building
// does not move the offset; file_stat_decode does that once the PD accepts the fragment, so a
// rebuild after a lost reply reads the same bytes.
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
    LOG_FOP(pd, osdp_log_error, "TX_Build: insufficient space need:%u have:%d", static_cast<unsigned>(ft_overhead + 1),
            room);
    return -1;
  }
  buf[0] = CMD_FILETRANSFER;
  buf[1] = static_cast<uint8_t>(f->file_id);
  put_u32(buf + 2, static_cast<uint32_t>(f->size));
  put_u32(buf + 6, static_cast<uint32_t>(f->offset));
  if (f->finishing) {
    // The PD is processing the file: an idle fragment asks how far it is.
    f->chunk_len = 0;
    buf[10] = buf[11] = 0;
    return 1 + ft_header;
  }
  int want = room - ft_overhead;
  // The PD may ask for smaller messages than its receive buffer.
  if (f->msg_max > 0 && f->msg_max - ft_overhead - 8 < want) want = f->msg_max - ft_overhead - 8;
  // A msg_max of 35 or less gives zero or a negative length; one byte keeps the transfer moving
  // instead of ending in the zero-length abort below.
  if (want < 1) want = 1;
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
  // Records what was read, not what was wanted, so a short read just makes a smaller fragment and
  // the next one starts right behind it.
  f->chunk_len = got;
  buf[10] = static_cast<uint8_t>(got);
  buf[11] = static_cast<uint8_t>(got >> 8);
  return 1 + ft_header + got;
}

// Returns 0 for every reply it could interpret, even one that ends the transfer in failure; state
// and last_status carry the outcome. On -1 the transfer is unchanged.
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
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: invalid decode len:%d exp:%u", len, 7u);
    return -1;
  }
  // The cast restores the sign: bytes FF FF give 65535 as an int, but -1 as the 16-bit status.
  int status = static_cast<int16_t>(data[3] | data[4] << 8);
  f->action = data[0];
  f->delay_ms = data[1] | data[2] << 8;
  f->msg_max = data[5] | data[6] << 8;
  f->last_status = status;
  uint64_t now = pd_now(pd);
  f->next_ms = now + static_cast<uint64_t>(f->delay_ms);
  if (status < 0 || status > 3) {
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: PD ended the transfer with status %d at offset %d", status, f->offset);
    close_file(f);
    osdp_file_reset(f);
    f->last_status = status;
    return 0;
  }
  // Any status from 0 to 3 acknowledges the fragment in flight: it is never sent again.
  f->offset += f->chunk_len;
  f->chunk_len = 0;
  f->errors = 0;
  // The requested delay must not count as a stall: it can reach 65535 ms, more than the 30000 ms
  // limit. This can put progress_ms in the future.
  f->progress_ms = f->next_ms;
  // With size 1000, offset 900 and a fragment of 100, status 0 brings the offset to 1000 and ends
  // the transfer.
  bool ends = status == 1 || status == 2 || (status == 0 && f->offset >= f->size);
  if (ends && f->offset < f->size) {
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: PD ended the transfer after %d of %d bytes", f->offset, f->size);
    close_file(f);
    osdp_file_reset(f);
    f->last_status = status;
    return 0;
  }
  if (ends) {
    close_file(f);
    f->state = osdp_file_done;
    f->finishing = 0;
    f->rebooting = status == 2;
    if (f->rebooting) pd->flags |= osdp_pd_restarting;
    LOG_FOP(pd, osdp_log_info, "Stat_Decode: File transfer complete");
    return 0;
  }
  // The start time is taken at the first status 3 and kept. Repeats refresh progress_ms, so
  // finish_since is what bounds a PD that keeps answering that it is busy.
  if (status == 3 && !f->finishing) {
    f->finishing = 1;
    f->finish_since = now;
  }
  if (status == 0 && f->finishing) {
    LOG_FOP(pd, osdp_log_error, "Stat_Decode: PD asked for data after the whole file");
    close_file(f);
    osdp_file_reset(f);
    return 0;
  }
  return 0;
}

// The offset stays put, so the same position is sent again. Since an accepted fragment zeroes
// errors, the count covers failures in a row, and the eleventh leads to the abort.
void file_tx_unanswered(osdp_pd* pd) {
  osdp_file* f = pd->file;
  if (!f || f->state != osdp_file_in_progress) return;
  f->errors++;
  f->chunk_len = 0;
}

// Returns true also while it merely waits out a delay. Each queued command sets
// osdp_pd_awaiting_reply, and the following call just clears it, so commands are queued on
// alternate calls at most.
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
  uint64_t now = pd_now(pd);
  // The first comparison guards the unsigned subtraction, which would wrap to a huge value while
  // progress_ms lies in the future.
  bool stalled = now > f->progress_ms && now - f->progress_ms > osdp_file_stall_ms;
  bool finish_overdue = f->finishing && now - f->finish_since > osdp_file_finish_max_ms;
  if (f->errors > osdp_file_max_errors || f->cancel || stalled || finish_overdue) {
    if (stalled) LOG_FOP(pd, osdp_log_error, "No progress for %llu ms", static_cast<unsigned long long>(osdp_file_stall_ms));
    if (finish_overdue) LOG_FOP(pd, osdp_log_error, "PD did not finish the file in time");
    LOG_FOP(pd, osdp_log_error, "Aborting transfer of file fd:%d", f->file_id);
    close_file(f);
    osdp_file_reset(f);
    // The PD must learn that the transfer is over, whether or not the last fragment was answered.
    pd->flags &= ~osdp_pd_awaiting_reply;
    dispatch_cmd(CMD_ABORT);
    return true;
  }
  if (pd->flags & osdp_pd_awaiting_reply) {
    pd->flags &= ~osdp_pd_awaiting_reply;
    return true;
  }
  // The PD has a poll reply waiting (a card read, say): fetch it before the next fragment.
  if (f->action & FT_ACTION_POLL) {
    // Cleared so that one FTSTAT leads to one such poll; otherwise the fragments would never get
    // their turn.
    f->action &= ~FT_ACTION_POLL;
    pd->tstamp = now;
    dispatch_cmd(CMD_POLL);
    return true;
  }
  if (now < f->next_ms) {
    // During the delay the PD asked for, it is polled only when it allows other commands in between.
    if ((f->action & FT_ACTION_INTERLEAVE) && now - pd->tstamp >= osdp_poll_interval_ms) {
      pd->tstamp = now;
      dispatch_cmd(CMD_POLL);
    }
    return true;
  }
  if ((f->action & FT_ACTION_LEAVE_SC) && (pd->flags & osdp_pd_sc_active)) {
    // The PD takes the file in clear; the channel is set up again once the transfer is over.
    LOG_FOP(pd, osdp_log_info, "PD asked for the file outside the secure channel");
    sc_teardown(pd);
    pd->flags &= ~osdp_pd_sc_active;
  }
  dispatch_cmd(CMD_FILETRANSFER);
  return true;
}

// Unlike file_tx_step this queues no ABORT and ignores cancel, errors and the finishing limit. At
// exactly 30000 ms without progress the transfer still stands; at 30001 it is dropped.
void file_tx_check_stall(osdp_pd* pd) {
  osdp_file* f = pd->file;
  if (!f || f->state != osdp_file_in_progress) return;
  uint64_t now = pd_now(pd);
  if (now <= f->progress_ms || now - f->progress_ms <= osdp_file_stall_ms) return;
  LOG_FOP(pd, osdp_log_error, "No progress for %llu ms", static_cast<unsigned long long>(osdp_file_stall_ms));
  LOG_FOP(pd, osdp_log_error, "Aborting transfer of file fd:%d", f->file_id);
  close_file(f);
  osdp_file_reset(f);
}
