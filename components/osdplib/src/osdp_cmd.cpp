// Command builders and reply decoders.
#include <cstring>

#include "osdp_cp.h"

namespace {

void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t get_u24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

bool build_keyset(osdp_pd* pd, uint8_t* out) {
  const osdp_cmd_keyset& k = pd->current_cmd.keyset;
  if (!(pd->flags & osdp_pd_sc_active)) {
    LOG_CP(pd, osdp_log_error, "Cannot perform KEYSET without SC!");
    return false;
  }
  if (k.length != 16) {
    LOG_CP(pd, osdp_log_error, "Invalid key length");
    return false;
  }
  uint8_t key[16];
  if (k.type == 1) {
    memcpy(key, k.data, 16);
  } else if (k.type == 0) {
    sc_scbk_from_master(k.data, pd->sc.cuid, key);
  } else {
    LOG_CP(pd, osdp_log_error, "Unknown key type (%d)", k.type);
    return false;
  }
  out[0] = CMD_KEYSET;
  out[1] = 0x01;
  out[2] = 0x10;
  memcpy(out + 3, key, 16);
  memcpy(pd->sc.keyset_sent, key, 16);
  return true;
}

void report(osdp_pd* pd, osdp_report* r) { pd->ctx->report_cb(pd->ctx->report_arg, pd->index, r); }

bool has_cb(const osdp_pd* pd) { return pd->ctx && pd->ctx->report_cb; }

int decode_status_report(osdp_pd* pd, const uint8_t* data, int n, int which) {
  int cap = which == 0 ? 1 : 2;
  if (n != pd->cap[cap].num_items || n > 32) {
    if (which == 0)
      LOG_CP(pd, osdp_log_error, "Invalid input status report length %d", n);
    else
      LOG_CP(pd, osdp_log_error, "Invalid output status report length %d", n);
    return -1;
  }
  if (has_cb(pd)) {
    osdp_report r{};
    r.kind = OSDP_REPORT_IO_STATUS;
    r.io_status.which = which;
    int mask = 0;
    for (int i = 0; i < n; i++)
      if (data[i]) mask |= static_cast<int>(1u << i);
    r.io_status.mask = mask;
    report(pd, &r);
  }
  return 0;
}

void decode_pdcap(osdp_pd* pd, const uint8_t* data, int n) {
  for (int i = 0; i + 2 < n; i += 3) {
    int fc = data[i];
    if (fc >= osdp_cap_count) break;
    pd->cap[fc].function_code = data[i];
    pd->cap[fc].compliance_level = data[i + 1];
    pd->cap[fc].num_items = data[i + 2];
    LOG_CP(pd, osdp_log_debug, "Reports capability '%s' (%d/%d)", osdp_cap_name(fc), data[i + 1], data[i + 2]);
  }
  if (pd->cap[10].function_code == 10)
    pd->peer_rx_size = static_cast<uint16_t>(pd->cap[10].compliance_level | pd->cap[10].num_items << 8);
  if (pd->cap[9].function_code == 9 && (pd->cap[9].compliance_level & 1))
    pd->flags |= osdp_pd_sc_capable;
  else
    pd->flags &= ~osdp_pd_sc_capable;
}

}  // namespace

int build_command(osdp_pd* pd, uint8_t* buf, int len, int room) {
  uint8_t* out = buf + len;
  int left = room - len;
  int code = pd->cmd_id;
  const osdp_command& c = pd->current_cmd;
  int n = -1;
  auto needs = [&](int need) {
    if (left > need) return true;
    LOG_CP(pd, osdp_log_error, "Out of buffer space for CMD(%02x)", code);
    return false;
  };

  switch (code) {
    case CMD_POLL:
    case CMD_LSTAT:
      if (!needs(1)) return -1;
      out[0] = static_cast<uint8_t>(code);
      n = 1;
      break;
    case CMD_ID:
    case CMD_CAP:
      if (!needs(2)) return -1;
      out[0] = static_cast<uint8_t>(code);
      out[1] = 0x00;
      n = 2;
      break;
    case CMD_OUT:
      if (!needs(5)) return -1;
      out[0] = CMD_OUT;
      out[1] = c.output.output_no;
      out[2] = c.output.control_code;
      put_u16(out + 3, c.output.timer_count);
      n = 5;
      break;
    case CMD_LED:
      if (!needs(15)) return -1;
      out[0] = CMD_LED;
      out[1] = c.led.reader;
      out[2] = c.led.led_number;
      out[3] = c.led.temporary.control_code;
      out[4] = c.led.temporary.on_count;
      out[5] = c.led.temporary.off_count;
      out[6] = c.led.temporary.on_color;
      out[7] = c.led.temporary.off_color;
      put_u16(out + 8, c.led.temporary.timer_count);
      out[10] = c.led.permanent.control_code;
      out[11] = c.led.permanent.on_count;
      out[12] = c.led.permanent.off_count;
      out[13] = c.led.permanent.on_color;
      out[14] = c.led.permanent.off_color;
      n = 15;
      break;
    case CMD_BUZ:
      if (!needs(6)) return -1;
      out[0] = CMD_BUZ;
      out[1] = c.buzzer.reader;
      out[2] = c.buzzer.control_code;
      out[3] = c.buzzer.on_count;
      out[4] = c.buzzer.off_count;
      out[5] = c.buzzer.rep_count;
      n = 6;
      break;
    case CMD_TEXT:
      if (!needs(c.text.length + 7)) return -1;
      out[0] = CMD_TEXT;
      out[1] = c.text.reader;
      out[2] = c.text.control_code;
      out[3] = c.text.temp_time;
      out[4] = c.text.offset_row;
      out[5] = c.text.offset_col;
      out[6] = c.text.length;
      memcpy(out + 7, c.text.data, c.text.length);
      n = 7 + c.text.length;
      break;
    case CMD_COMSET:
      if (!needs(6)) return -1;
      out[0] = CMD_COMSET;
      out[1] = c.comset.address;
      put_u32(out + 2, c.comset.baud_rate);
      n = 6;
      break;
    case CMD_MFG:
      if (!needs(c.mfg.length + 4)) return -1;
      out[0] = CMD_MFG;
      out[1] = static_cast<uint8_t>(c.mfg.vendor_code);
      out[2] = static_cast<uint8_t>(c.mfg.vendor_code >> 8);
      out[3] = static_cast<uint8_t>(c.mfg.vendor_code >> 16);
      out[4] = c.mfg.command;
      memcpy(out + 5, c.mfg.data, c.mfg.length);
      n = 5 + c.mfg.length;
      break;
    case CMD_KEYSET:
      if (!needs(19)) return -1;
      if (!build_keyset(pd, out)) return -1;
      n = 19;
      break;
    case CMD_CHLNG:
    case CMD_SCRYPT: {
      int need = code == CMD_CHLNG ? 9 : 17;
      if (!needs(need)) return -1;
      // packet_init left a 3-byte block 03 11 00 right before the code
      if (len < 3 || buf[len - 3] != 0x03 || buf[len - 2] != SCS_11) {
        LOG_CP(pd, osdp_log_error, "Secure channel handshake outside the handshake state");
        return -1;
      }
      buf[len - 1] = (pd->flags & osdp_pd_scbk_d_in_use) ? 0 : 1;
      out[0] = static_cast<uint8_t>(code);
      if (code == CMD_CHLNG) {
        memcpy(out + 1, pd->sc.rnd_a, 8);
        n = 9;
      } else {
        buf[len - 2] = SCS_13;
        memcpy(out + 1, pd->sc.cp_cryptogram, 16);
        n = 17;
      }
      break;
    }
    case CMD_FILETRANSFER:
      n = file_tx_build(pd, out, left);
      if (n < 0) return -1;
      break;
    case CMD_ABORT:
      if (!needs(0)) return -1;
      out[0] = CMD_ABORT;
      n = 1;
      break;
    default:
      LOG_CP(pd, osdp_log_error, "Unknown/Unsupported CMD(%02x)", code);
      return -1;
  }

  // With the secure channel up, the block says whether encrypted data follows.
  if ((pd->flags & osdp_pd_sc_active) && len >= 3 && buf[len - 1] >= SCS_15 && buf[len - 2] == 0x02) {
    buf[len - 1] = n > 1 ? SCS_17 : SCS_15;
  }
  return n;
}

int decode_reply(osdp_pd* pd, const uint8_t* reply, int len) {
  if (len < 1) return -1;
  int code = reply[0];
  pd->reply_id = code;
  const uint8_t* d = reply + 1;  // d[0] is "byte 1"
  int n = len - 1;
  int ret = -1;
  bool own_line = false;

  switch (code) {
    case REPLY_ACK:
      if (n == 0) ret = 0;
      break;
    case REPLY_NAK:
      if (n == 1) {
        LOG_CP(pd, osdp_log_warn, "PD replied with NAK(%d) for CMD(%02x)", d[0], pd->cmd_id);
        // A PD that lost track of the sequence takes 0 as a fresh start.
        if (d[0] == NAK_SEQUENCE) pd->seq = -1;
        if (d[0] == NAK_SC_REQUIRED && !(pd->flags & osdp_pd_sc_active)) pd->flags |= osdp_pd_sc_required;
        ret = 0;
      }
      break;
    case REPLY_PDID:
      if (n == 12) {
        pd->id.vendor_code = static_cast<int>(get_u24(d));
        pd->id.model = d[3];
        pd->id.version = d[4];
        pd->id.serial_number = get_u32(d + 5);
        pd->id.firmware_version = d[9] << 16 | d[10] << 8 | d[11];
        ret = 0;
      }
      break;
    case REPLY_PDCAP:
      if (n % 3 != 0) {
        LOG_CP(pd, osdp_log_error, "PDCAP response length is not a multiple of 3");
        return -1;
      }
      decode_pdcap(pd, d, n);
      ret = 0;
      break;
    case REPLY_LSTATR:
      if (n == 2) {
        if (has_cb(pd)) {
          osdp_report r{};
          r.kind = OSDP_REPORT_LOCAL_STATUS;
          r.local_status.tamper = d[0];
          r.local_status.power = d[1];
          report(pd, &r);
        }
        ret = 0;
      }
      break;
    case REPLY_ISTATR:
    case REPLY_OSTATR:
      ret = decode_status_report(pd, d, n, code == REPLY_ISTATR ? 0 : 1);
      if (ret != 0) return -1;
      break;
    case REPLY_RSTATR:
      if (n == 1) {
        if (d[0])
          pd->flags |= osdp_pd_tamper;
        else
          pd->flags &= ~osdp_pd_tamper;
        ret = 0;
      }
      break;
    case REPLY_RAW:
      if (n >= 4 && has_cb(pd)) {
        int bits = d[2] | d[3] << 8;
        int bytes = n - 4;
        if ((bits + 7) / 8 == bytes && bytes <= osdp_report_data_max) {
          osdp_report r{};
          r.kind = OSDP_REPORT_CARD_READ;
          r.card_read.reader_no = d[0];
          r.card_read.format = d[1];
          r.card_read.length = bits;
          r.card_read.direction = 0;
          memcpy(r.card_read.data, d + 4, static_cast<size_t>(bytes));
          report(pd, &r);
          ret = 0;
        }
      }
      break;
    case REPLY_FMT:
      if (n >= 3 && has_cb(pd) && d[2] == n - 3) {
        osdp_report r{};
        r.kind = OSDP_REPORT_CARD_READ;
        r.card_read.reader_no = d[0];
        r.card_read.format = OSDP_CARD_FMT_ASCII;
        r.card_read.direction = d[1];
        r.card_read.length = d[2];
        memcpy(r.card_read.data, d + 3, static_cast<size_t>(n - 3));
        report(pd, &r);
        ret = 0;
      }
      break;
    case REPLY_KEYPPAD:
      if (n >= 2 && has_cb(pd) && d[1] == n - 2) {
        osdp_report r{};
        r.kind = OSDP_REPORT_KEY_PRESS;
        r.key_press.reader_no = d[0];
        r.key_press.count = d[1];
        memcpy(r.key_press.data, d + 2, static_cast<size_t>(n - 2));
        report(pd, &r);
        ret = 0;
      }
      break;
    case REPLY_COM:
      if (n == 5) {
        LOG_CP(pd, osdp_log_warn, "COMSET responded with ID:%d Baud:%d", d[0], static_cast<int>(get_u32(d + 1)));
        pd->address = d[0];
        pd->baud = static_cast<int>(get_u32(d + 1));
        ret = 0;
      }
      break;
    case REPLY_CCRYPT:
      if (n == 32) {
        memcpy(pd->sc.cuid, d, 8);
        memcpy(pd->sc.rnd_b, d + 8, 8);
        memcpy(pd->sc.pd_cryptogram, d + 16, 16);
        sc_derive_keys(pd);
        uint8_t expected[16];
        sc_compute_cryptograms(pd, expected, pd->sc.cp_cryptogram);
        if (memcmp(expected, pd->sc.pd_cryptogram, 16) != 0) {
          LOG_CP(pd, osdp_log_error, "Failed to verify PD cryptogram");
          return -1;
        }
        ret = 0;
      }
      break;
    case REPLY_RMAC_I:
      if (n == 16) {
        // The PD proves it derived the same MAC keys: RMAC_I = E(S-MAC2, E(S-MAC1, CP cryptogram)).
        uint8_t inner[16], expected[16];
        sc_aes_ecb(pd->sc.s_mac1, pd->sc.cp_cryptogram, inner);
        sc_aes_ecb(pd->sc.s_mac2, inner, expected);
        if (memcmp(expected, d, 16) != 0) {
          LOG_CP(pd, osdp_log_error, "Failed to verify RMAC_I");
          return -1;
        }
        memcpy(pd->sc.r_mac, d, 16);
        pd->flags |= osdp_pd_sc_active;
        ret = 0;
      }
      break;
    case REPLY_BUSY:
      if (n == 0) ret = decode_retry;
      break;
    case REPLY_FTSTAT:
      ret = file_stat_decode(pd, d, n);
      break;
    case REPLY_MFGREP:
      if (n >= 4 && has_cb(pd)) {
        osdp_report r{};
        r.kind = OSDP_REPORT_MFG_REPLY;
        r.mfg_reply.vendor_code = get_u24(d);
        r.mfg_reply.command = d[3];
        r.mfg_reply.length = static_cast<uint8_t>(n - 4);
        memcpy(r.mfg_reply.data, d + 4, r.mfg_reply.length);
        report(pd, &r);
        ret = 0;
      }
      break;
    default:
      LOG_CP(pd, osdp_log_warn, "Unexpected reply %s(%02x) for command %s(%02x)", osdp_reply_name(code), code,
             osdp_cmd_name(pd->cmd_id), pd->cmd_id);
      return decode_unexpected;
  }
  (void)own_line;

  if (ret != 0) {
    LOG_CP(pd, osdp_log_error, "Failed to decode reply %s(%02x) for command %s(%02x)", osdp_reply_name(code), code,
           osdp_cmd_name(pd->cmd_id), pd->cmd_id);
    if (ret != decode_retry) ret = -1;
  }
  if (pd->cmd_id != CMD_POLL)
    LOG_CP(pd, osdp_log_debug, "CMD: %s(%02x) REPLY: %s(%02x)", osdp_cmd_name(pd->cmd_id), pd->cmd_id,
           osdp_reply_name(code), code);
  return ret;
}
