// Command builders and reply decoders.
#include <cstring>
#include <initializer_list>

#include "osdp_cp.h"

namespace {

// Turns the panel's current command into packet bytes, and a PD's reply into state changes and
// reports. build_command picks a builder by pd->cmd_id; the builder writes the code and its data
// behind the header already in the packet, taking parameters from pd->current_cmd or pd->sc.
// decode_reply looks the reply code up in a table and runs its decoder, which updates the osdp_pd
// or hands an osdp_report to the callback. The handshake crosses both halves: CCRYPT yields the
// cryptogram that SCRYPT sends, and a verified RMAC_I switches the secure channel on.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t get_u24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// Writes 19 bytes: the code, key type 1, length 0x10 and the 16 key bytes. What goes out is an
// SCBK in both cases, since a type 0 master key is first turned into one here. Requiring the
// active channel also means that pd->sc.cuid was filled by the CCRYPT of this PD.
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
  // Kept apart from sc.scbk because the PD has not accepted the key yet; the current SCBK must
  // survive a refusal.
  memcpy(pd->sc.keyset_sent, key, 16);
  return true;
}

// Calls the pointer unchecked, so a decoder has to test has_cb first. The report sits on the
// decoder's stack and is gone after the call.
void report(osdp_pd* pd, osdp_report* r) { pd->ctx->report_cb(pd->ctx->report_arg, pd->index, r); }

bool has_cb(const osdp_pd* pd) { return pd->ctx && pd->ctx->report_cb; }

// Shared by input (which 0, capability 1) and output (which 1, capability 2) status. Each data
// byte is one point and becomes one bit of the mask: 01 00 01 gives bits 0 and 2, so 5.
int decode_status_report(osdp_pd* pd, const uint8_t* data, int n, int which) {
  int cap = which == 0 ? 1 : 2;
  // The length must match the item count the PD gave in its PDCAP reply. The limit of 32 is the
  // width of the mask; a larger i would shift past it.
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

// Reads triples of function code, compliance level and item count into cap[], indexed by function
// code. Codes the PD leaves out keep their earlier entry.
void decode_pdcap(osdp_pd* pd, const uint8_t* data, int n) {
  for (int i = 0; i + 2 < n; i += 3) {
    int fc = data[i];
    // cap[] ends at code 14. A higher code stops the whole walk, so triples behind it are not read
    // either.
    if (fc >= osdp_cap_count) break;
    pd->cap[fc].function_code = data[i];
    pd->cap[fc].compliance_level = data[i + 1];
    pd->cap[fc].num_items = data[i + 2];
    LOG_CP(pd, osdp_log_debug, "Reports capability '%s' (%d/%d)", osdp_cap_name(fc), data[i + 1], data[i + 2]);
  }
  // Capability 10 uses its two value bytes as one little-endian number: level 0x00 and items 0x02
  // give 512. exchange_step takes this as the size limit for the packets it builds.
  if (pd->cap[10].function_code == 10)
    pd->peer_rx_size = static_cast<uint16_t>(pd->cap[10].compliance_level | pd->cap[10].num_items << 8);
  if (pd->cap[9].function_code == 9 && (pd->cap[9].compliance_level & 1))
    pd->flags |= osdp_pd_sc_capable;
  else
    pd->flags &= ~osdp_pd_sc_capable;
}

// ---- command builders ----

// What a builder sees: the packet so far (header and any security block, len bytes) and the room after it.
struct cmd_frame {
  osdp_pd* pd;
  uint8_t* buf;
  int len;
  // Always buf + len: the place of the command code. Data follows from out[1].
  uint8_t* out;
  // Room counted from out, not from buf, so it already excludes the header and security block.
  int left;
  int code;
};

// The comparison is strict. A builder that passes its exact size therefore keeps at least one
// spare byte: with need 5, left must be 6 or more.
bool fits(const cmd_frame& f, int need) {
  if (f.left > need) return true;
  LOG_CP(f.pd, osdp_log_error, "Out of buffer space for CMD(%02x)", f.code);
  return false;
}

// Byte i counted from the low end, which makes the multi-byte fields little-endian. For 9600
// (0x2580), byte 0 is 0x80 and byte 1 is 0x25.
uint8_t byte_of(uint32_t v, int i) { return static_cast<uint8_t>(v >> (8 * i)); }

// Writes HEAD then TAIL_LEN bytes of TAIL after the packet so far; NEED is the room that must be exceeded.
int emit(const cmd_frame& f, int need, std::initializer_list<uint8_t> head, const uint8_t* tail = nullptr,
         int tail_len = 0) {
  if (!fits(f, need)) return -1;
  int n = 0;
  for (uint8_t b : head) f.out[n++] = b;
  if (tail_len > 0) memcpy(f.out + n, tail, static_cast<size_t>(tail_len));
  return n + tail_len;
}

int build_bare(const cmd_frame& f) { return emit(f, 1, {byte_of(f.code, 0)}); }

int build_with_zero(const cmd_frame& f) { return emit(f, 2, {byte_of(f.code, 0), 0x00}); }

int build_out(const cmd_frame& f) {
  const osdp_cmd_output& o = f.pd->current_cmd.output;
  return emit(f, 5, {CMD_OUT, o.output_no, o.control_code, byte_of(o.timer_count, 0), byte_of(o.timer_count, 1)});
}

int build_led(const cmd_frame& f) {
  const osdp_cmd_led& l = f.pd->current_cmd.led;
  const osdp_cmd_led_temporary& t = l.temporary;
  const osdp_cmd_led_permanent& p = l.permanent;
  // Ten bytes up to the temporary timer and five for the permanent part make the 15 asked for. The
  // order is the wire layout, so fields cannot be regrouped.
  return emit(f, 15,
              {CMD_LED, l.reader, l.led_number, t.control_code, t.on_count, t.off_count, t.on_color, t.off_color,
               byte_of(t.timer_count, 0), byte_of(t.timer_count, 1), p.control_code, p.on_count, p.off_count,
               p.on_color, p.off_color});
}

int build_buzzer(const cmd_frame& f) {
  const osdp_cmd_buzzer& b = f.pd->current_cmd.buzzer;
  return emit(f, 6, {CMD_BUZ, b.reader, b.control_code, b.on_count, b.off_count, b.rep_count});
}

int build_text(const cmd_frame& f) {
  const osdp_cmd_text& t = f.pd->current_cmd.text;
  // Seven fixed bytes precede the text. For a text of 5 characters need is 12, emit writes 7 + 5
  // and returns 12.
  return emit(f, t.length + 7, {CMD_TEXT, t.reader, t.control_code, t.temp_time, t.offset_row, t.offset_col, t.length},
              t.data, t.length);
}

int build_comset(const cmd_frame& f) {
  const osdp_cmd_comset& c = f.pd->current_cmd.comset;
  uint32_t baud = c.baud_rate;
  return emit(f, 6, {CMD_COMSET, c.address, byte_of(baud, 0), byte_of(baud, 1), byte_of(baud, 2), byte_of(baud, 3)});
}

// Unlike the other builders, MFG asks for no spare byte beyond the command itself.
int build_mfg(const cmd_frame& f) {
  const osdp_cmd_mfg& m = f.pd->current_cmd.mfg;
  uint32_t vendor = m.vendor_code;
  // The fixed part is 5 bytes while need counts 4, and the strict test in fits makes up the
  // difference. With 3 data bytes need is 7, so left must be at least 8, exactly what is written.
  return emit(f, m.length + 4, {CMD_MFG, byte_of(vendor, 0), byte_of(vendor, 1), byte_of(vendor, 2), m.command},
              m.data, m.length);
}

int build_keyset_cmd(const cmd_frame& f) {
  // Checked before build_keyset runs, because that function writes its 19 bytes without looking at
  // the room.
  if (!fits(f, 19)) return -1;
  return build_keyset(f.pd, f.out) ? 19 : -1;
}

// Builds CHLNG (code and 8 random bytes, 9 in all) and SCRYPT (code and 16 cryptogram bytes, 17 in
// all). Unlike most builders it also edits the security block in front of the code, hence the use
// of buf and len.
int build_handshake(const cmd_frame& f) {
  osdp_pd* pd = f.pd;
  uint8_t* buf = f.buf;
  int len = f.len;
  if (!fits(f, f.code == CMD_CHLNG ? 9 : 17)) return -1;
  // packet_init left a 3-byte block 03 11 00 right before the code
  if (len < 3 || buf[len - 3] != 0x03 || buf[len - 2] != SCS_11) {
    LOG_CP(pd, osdp_log_error, "Secure channel handshake outside the handshake state");
    return -1;
  }
  // The block's data byte tells the PD which key the handshake uses: 0 for the default key, 1 for
  // its own SCBK.
  buf[len - 1] = (pd->flags & osdp_pd_scbk_d_in_use) ? 0 : 1;
  f.out[0] = static_cast<uint8_t>(f.code);
  if (f.code == CMD_CHLNG) {
    memcpy(f.out + 1, pd->sc.rnd_a, 8);
    return 9;
  }
  // The block was prepared as SCS_11 for both commands; SCRYPT is the second step and has to carry
  // SCS_13 instead.
  buf[len - 2] = SCS_13;
  memcpy(f.out + 1, pd->sc.cp_cryptogram, 16);
  return 17;
}

int build_file(const cmd_frame& f) {
  // The file code builds its own fragment and gets the remaining room. Its negative results are
  // folded into -1, the one failure value build_command's callers see.
  int n = file_tx_build(f.pd, f.out, f.left);
  return n < 0 ? -1 : n;
}

int build_abort(const cmd_frame& f) { return emit(f, 0, {CMD_ABORT}); }

using command_builder = int (*)(const cmd_frame&);

// Maps a wire code to its builder. A code without one yields null, which build_command turns into
// a logged failure before anything is written.
command_builder builder_for(int code) {
  switch (code) {
    case CMD_POLL:
    case CMD_LSTAT:
      return build_bare;
    case CMD_ID:
    case CMD_CAP:
      return build_with_zero;
    case CMD_OUT:
      return build_out;
    case CMD_LED:
      return build_led;
    case CMD_BUZ:
      return build_buzzer;
    case CMD_TEXT:
      return build_text;
    case CMD_COMSET:
      return build_comset;
    case CMD_MFG:
      return build_mfg;
    case CMD_KEYSET:
      return build_keyset_cmd;
    case CMD_CHLNG:
    case CMD_SCRYPT:
      return build_handshake;
    case CMD_FILETRANSFER:
      return build_file;
    case CMD_ABORT:
      return build_abort;
    default:
      return nullptr;
  }
}

// ---- reply decoders ----

// A decoder's refusal that it has logged itself: no generic failure line, no trace line.
constexpr int decode_refused = -4;

int decode_ack(osdp_pd*, const uint8_t*, int n) { return n == 0 ? 0 : -1; }

// Returns 0, so a NAK ends the exchange as a success. The link handlers have to look at
// pd->reply_id to tell a refusal from the answer they asked for.
int decode_nak(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 1) return -1;
  LOG_CP(pd, osdp_log_warn, "PD replied with NAK(%d) for CMD(%02x)", d[0], pd->cmd_id);
  // A PD that lost track of the sequence takes 0 as a fresh start.
  if (d[0] == NAK_SEQUENCE) pd->seq = -1;
  // Counts only when the command went out in the clear. link_step combines this bit with
  // osdp_pd_no_scbk to give up on a PD that cannot be used without a key.
  if (d[0] == NAK_SC_REQUIRED && !(pd->flags & osdp_pd_sc_active)) pd->flags |= osdp_pd_sc_required;
  return 0;
}

// Twelve bytes: vendor (3), model, version, serial (4), firmware (3). Vendor and serial are
// little-endian, while firmware has its high byte first: 01 02 03 becomes 0x010203.
int decode_pdid(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 12) return -1;
  pd->id.vendor_code = static_cast<int>(get_u24(d));
  pd->id.model = d[3];
  pd->id.version = d[4];
  pd->id.serial_number = get_u32(d + 5);
  pd->id.firmware_version = d[9] << 16 | d[10] << 8 | d[11];
  return 0;
}

int decode_pdcap_reply(osdp_pd* pd, const uint8_t* d, int n) {
  // A partial triple rejects the whole reply before any entry of cap[] changes.
  if (n % 3 != 0) {
    LOG_CP(pd, osdp_log_error, "PDCAP response length is not a multiple of 3");
    return decode_refused;
  }
  decode_pdcap(pd, d, n);
  return 0;
}

int decode_lstatr(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 2) return -1;
  if (has_cb(pd)) {
    osdp_report r{};
    r.kind = OSDP_REPORT_LOCAL_STATUS;
    r.local_status.tamper = d[0];
    r.local_status.power = d[1];
    report(pd, &r);
  }
  return 0;
}

// The shared helper has already logged the bad length, so its failure is turned into
// decode_refused to avoid a second line.
int decode_istatr(osdp_pd* pd, const uint8_t* d, int n) {
  return decode_status_report(pd, d, n, 0) == 0 ? 0 : decode_refused;
}

int decode_ostatr(osdp_pd* pd, const uint8_t* d, int n) {
  return decode_status_report(pd, d, n, 1) == 0 ? 0 : decode_refused;
}

int decode_rstatr(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 1) return -1;
  if (d[0])
    pd->flags |= osdp_pd_tamper;
  else
    pd->flags &= ~osdp_pd_tamper;
  return 0;
}

// LENGTH counts bits for a raw read and characters for a formatted one; BYTES of DATA follow.
void report_card(osdp_pd* pd, int reader, int format, int direction, int length, const uint8_t* data, int bytes) {
  osdp_report r{};
  r.kind = OSDP_REPORT_CARD_READ;
  r.card_read.reader_no = reader;
  r.card_read.format = format;
  r.card_read.direction = direction;
  r.card_read.length = length;
  memcpy(r.card_read.data, data, static_cast<size_t>(bytes));
  report(pd, &r);
}

// Four bytes come before the card data: reader, format and a little-endian bit count. The count
// must agree with the bytes received, rounded up: 26 bits need (26 + 7) / 8 = 4 bytes, so n is 8.
int decode_raw(osdp_pd* pd, const uint8_t* d, int n) {
  if (n < 4 || !has_cb(pd)) return -1;
  int bits = d[2] | d[3] << 8;
  int bytes = n - 4;
  if ((bits + 7) / 8 != bytes || bytes > osdp_report_data_max) return -1;
  report_card(pd, d[0], d[1], 0, bits, d + 4, bytes);
  return 0;
}

// Here the third byte counts characters and must equal what follows the three leading bytes. The
// second byte is passed on as the direction, which a raw read reports as 0.
int decode_fmt(osdp_pd* pd, const uint8_t* d, int n) {
  if (n < 3 || !has_cb(pd) || d[2] != n - 3) return -1;
  report_card(pd, d[0], OSDP_CARD_FMT_ASCII, d[1], d[2], d + 3, n - 3);
  return 0;
}

int decode_keypad(osdp_pd* pd, const uint8_t* d, int n) {
  // The announced key count must match the bytes present, since it is reported as count and n - 2
  // sets the copy length. A missing callback is refused in the same way.
  if (n < 2 || !has_cb(pd) || d[1] != n - 2) return -1;
  osdp_report r{};
  r.kind = OSDP_REPORT_KEY_PRESS;
  r.key_press.reader_no = d[0];
  r.key_press.count = d[1];
  memcpy(r.key_press.data, d + 2, static_cast<size_t>(n - 2));
  report(pd, &r);
  return 0;
}

// Takes over the address and baud rate the PD answered with, which may differ from those
// requested. Only the stored fields change; the channel's callbacks are not involved here.
int decode_com(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 5) return -1;
  LOG_CP(pd, osdp_log_warn, "COMSET responded with ID:%d Baud:%d", d[0], static_cast<int>(get_u32(d + 1)));
  pd->address = d[0];
  pd->baud = static_cast<int>(get_u32(d + 1));
  return 0;
}

// Reply layout: cUID (8), the PD's random number (8), PD cryptogram (16). All three must be stored
// before the keys are derived, because the sc_ functions get no input but pd.
int decode_ccrypt(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 32) return -1;
  memcpy(pd->sc.cuid, d, 8);
  memcpy(pd->sc.rnd_b, d + 8, 8);
  memcpy(pd->sc.pd_cryptogram, d + 16, 16);
  sc_derive_keys(pd);
  uint8_t expected[16];
  // One call gives both cryptograms: the expected one to compare with the PD's, and the panel's
  // own, left in pd->sc for the SCRYPT command that follows.
  sc_compute_cryptograms(pd, expected, pd->sc.cp_cryptogram);
  if (memcmp(expected, pd->sc.pd_cryptogram, 16) != 0) {
    LOG_CP(pd, osdp_log_error, "Failed to verify PD cryptogram");
    return decode_refused;
  }
  return 0;
}

int decode_rmac_i(osdp_pd* pd, const uint8_t* d, int n) {
  if (n != 16) return -1;
  // The PD proves it derived the same MAC keys: RMAC_I = E(S-MAC2, E(S-MAC1, CP cryptogram)).
  uint8_t inner[16], expected[16];
  sc_aes_ecb(pd->sc.s_mac1, pd->sc.cp_cryptogram, inner);
  sc_aes_ecb(pd->sc.s_mac2, inner, expected);
  if (memcmp(expected, d, 16) != 0) {
    LOG_CP(pd, osdp_log_error, "Failed to verify RMAC_I");
    return decode_refused;
  }
  // Comes after the check: the verified value is the starting MAC of the session, and setting the
  // flag makes build_command treat later packets as secured.
  memcpy(pd->sc.r_mac, d, 16);
  pd->flags |= osdp_pd_sc_active;
  return 0;
}

// An empty BUSY asks for the command to be sent again, which exchange_step does after a pause.
// With data it counts as malformed.
int decode_busy(osdp_pd*, const uint8_t*, int n) { return n == 0 ? decode_retry : -1; }

int decode_mfgrep(osdp_pd* pd, const uint8_t* d, int n) {
  // Three vendor bytes and the command byte must be present; n = 4 is a valid reply with no data.
  if (n < 4 || !has_cb(pd)) return -1;
  osdp_report r{};
  r.kind = OSDP_REPORT_MFG_REPLY;
  r.mfg_reply.vendor_code = get_u24(d);
  r.mfg_reply.command = d[3];
  r.mfg_reply.length = static_cast<uint8_t>(n - 4);
  memcpy(r.mfg_reply.data, d + 4, r.mfg_reply.length);
  report(pd, &r);
  return 0;
}

struct reply_decoder {
  int code;
  int (*decode)(osdp_pd* pd, const uint8_t* data, int n);  // data[0] is "byte 1"
};

// decode_reply searches this by code, so the order is free. A reply code missing here ends as
// decode_unexpected, even if the PD sent it correctly.
constexpr reply_decoder reply_decoders[] = {
    {REPLY_ACK, decode_ack},         {REPLY_NAK, decode_nak},         {REPLY_PDID, decode_pdid},
    {REPLY_PDCAP, decode_pdcap_reply}, {REPLY_LSTATR, decode_lstatr}, {REPLY_ISTATR, decode_istatr},
    {REPLY_OSTATR, decode_ostatr},   {REPLY_RSTATR, decode_rstatr},   {REPLY_RAW, decode_raw},
    {REPLY_FMT, decode_fmt},         {REPLY_KEYPPAD, decode_keypad},  {REPLY_COM, decode_com},
    {REPLY_CCRYPT, decode_ccrypt},   {REPLY_RMAC_I, decode_rmac_i},   {REPLY_BUSY, decode_busy},
    {REPLY_FTSTAT, file_stat_decode}, {REPLY_MFGREP, decode_mfgrep},
};

}  // namespace

// Returns the number of bytes added after len, or -1. pd->cmd_id chooses the builder and
// pd->current_cmd supplies the parameters, so both must belong to the same command. Calling it
// again with them unchanged is how a command is repeated after BUSY.
int build_command(osdp_pd* pd, uint8_t* buf, int len, int room) {
  const cmd_frame f{pd, buf, len, buf + len, room - len, pd->cmd_id};
  command_builder build = builder_for(f.code);
  if (!build) {
    LOG_CP(pd, osdp_log_error, "Unknown/Unsupported CMD(%02x)", f.code);
    return -1;
  }
  int n = build(f);
  if (n < 0) return -1;

  // With the secure channel up, the block says whether encrypted data follows.
  if ((pd->flags & osdp_pd_sc_active) && len >= 3 && buf[len - 1] >= SCS_15 && buf[len - 2] == 0x02) {
    // Decided after building because it depends on the size: a bare POLL gives n = 1 and SCS_15,
    // while ID with its zero byte gives n = 2 and SCS_17.
    buf[len - 1] = n > 1 ? SCS_17 : SCS_15;
  }
  return n;
}

// The first byte is the reply code and the rest goes to the decoder. Returns 0 for a decoded
// reply, decode_retry for BUSY, decode_unexpected for an unknown code and -1 for other failures.
// reply_id is set before the lookup, so it names the reply even when decoding fails.
int decode_reply(osdp_pd* pd, const uint8_t* reply, int len) {
  if (len < 1) return -1;
  int code = reply[0];
  pd->reply_id = code;
  const reply_decoder* decoder = nullptr;
  for (const auto& d : reply_decoders)
    if (d.code == code) decoder = &d;
  if (!decoder) {
    LOG_CP(pd, osdp_log_warn, "Unexpected reply %s(%02x) for command %s(%02x)", osdp_reply_name(code), code,
           osdp_cmd_name(pd->cmd_id), pd->cmd_id);
    return decode_unexpected;
  }
  int ret = decoder->decode(pd, reply + 1, len - 1);
  if (ret == decode_refused) return -1;
  if (ret != 0) {
    LOG_CP(pd, osdp_log_error, "Failed to decode reply %s(%02x) for command %s(%02x)", osdp_reply_name(code), code,
           osdp_cmd_name(pd->cmd_id), pd->cmd_id);
    // Keeps BUSY distinct for the caller; other nonzero results become -1.
    if (ret != decode_retry) ret = -1;
  }
  // POLL is left out of the trace because it repeats for as long as the PD is online.
  if (pd->cmd_id != CMD_POLL)
    LOG_CP(pd, osdp_log_debug, "CMD: %s(%02x) REPLY: %s(%02x)", osdp_cmd_name(pd->cmd_id), pd->cmd_id,
           osdp_reply_name(code), code);
  return ret;
}
