// Packet layer: framing, CRC/checksum, the receive ring, validation and secure-channel unwrap.
#include <cstring>

#include "osdp_cp.h"

namespace {

// Also the offset of the first byte after the header, counted from SOM: the security block when
// ctrl_scb is set, otherwise the command or reply code.
constexpr int hdr_len = 5;  // SOM, ADDR, LEN (2), CTRL
constexpr int ctrl_seq_mask = 0x03;
// Set means a two-byte CRC ends the packet; clear means a one-byte checksum. Packets built here
// set it, while packet_receive accepts both.
constexpr int ctrl_crc = 0x04;
constexpr int ctrl_scb = 0x08;

// The head is the next slot to write and the tail the next to read, so equal indices mean an empty
// ring.
bool ring_pop(osdp_pd* pd, uint8_t* out) {
  if (pd->rx_head == pd->rx_tail) return false;
  *out = pd->rx_ring[pd->rx_tail];
  pd->rx_tail = (pd->rx_tail + 1) % osdp_ring_size;
  return true;
}

// Appends to the ring; returns false when it filled up before every byte was stored.
bool ring_push(osdp_pd* pd, const uint8_t* buf, int len) {
  for (int i = 0; i < len; i++) {
    int next = (pd->rx_head + 1) % osdp_ring_size;
    // One slot stays unused, because a full ring would otherwise look empty. The ring thus holds
    // osdp_ring_size - 1 bytes, and bytes stored before it filled up stay in it.
    if (next == pd->rx_tail) return false;
    pd->rx_ring[pd->rx_head] = buf[i];
    pd->rx_head = next;
  }
  return true;
}

// Moves ring bytes into packet_buf until it holds `want` bytes.
bool collect_until(osdp_pd* pd, int want) {
  // Progress lives in pkt_collected, so a false return loses nothing and a later call carries on
  // from the same byte.
  while (pd->pkt_collected < want) {
    uint8_t b;
    if (!ring_pop(pd, &b)) return false;
    pd->packet_buf[pd->pkt_collected++] = b;
  }
  return true;
}

}  // namespace

namespace {

// Built at compile time. Entry i is the CRC register after byte i has been shifted through eight
// steps: for i = 1, seven shifts give 0x8000 and the eighth gives 0x1021.
struct crc_table {
  uint16_t v[256];
  constexpr crc_table() : v() {
    for (int i = 0; i < 256; i++) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; b++) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      v[i] = c;
    }
  }
};
constexpr crc_table crc_lookup;

}  // namespace

// CRC-16/AUG-CCITT: polynomial 0x1021, start 0x1D0F, MSB first, no final XOR.
uint16_t osdp_crc16(const uint8_t* buf, int len) {
  uint16_t crc = 0x1D0F;
  // The register's top byte XORed with the input picks the table entry, which replaces eight
  // single-bit steps.
  for (int i = 0; i < len; i++) crc = static_cast<uint16_t>((crc << 8) ^ crc_lookup.v[((crc >> 8) ^ buf[i]) & 0xFF]);
  return crc;
}

// The negated sum, so that all bytes plus the checksum add up to 0 modulo 256: 0x53 + 0x80 = 0xD3
// gives 0x2D.
uint8_t osdp_checksum(const uint8_t* buf, int len) {
  uint8_t sum = 0;
  for (int i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + buf[i]);
  return static_cast<uint8_t>(~sum + 1);
}

// Forgets the packet in progress but leaves the ring alone, so bytes of a following packet
// survive. Call it after packet_unwrap, which still reads pkt_expected.
void packet_clear_rx(osdp_pd* pd) {
  pd->pkt_expected = 0;
  pd->pkt_collected = 0;
}

// Writes the mark, the header and any security block, and returns the index where the caller puts
// the command code: 6 for plain packets, 8 inside the secure channel, 9 for a handshake command.
// packet_send then completes the packet.
int packet_init(osdp_pd* pd, uint8_t* buf, int room) {
  if (room < 69) {
    LOG_PHY(pd, osdp_log_error, "packet_init: out of space! CMD: %02x", pd->cmd_id);
    return -1;
  }
  int i = 0;
  buf[i++] = osdp_mark;
  // Tells packet_finalize that a mark byte precedes SOM; LEN, MAC and CRC leave it out.
  pd->flags |= osdp_pd_mark_sent;
  buf[i++] = osdp_som;
  buf[i++] = static_cast<uint8_t>(pd->address & 0x7F);
  buf[i++] = 0;  // LEN, written by the finalizer
  buf[i++] = 0;
  // Numbers run 1, 2, 3, 1. Number 0 comes up only when seq was -1, the value sc_adopt_new_scbk
  // leaves to restart the sequence.
  pd->seq = pd->seq + 1;
  if (pd->seq > 3) pd->seq = 1;
  uint8_t ctrl = static_cast<uint8_t>((pd->seq & ctrl_seq_mask) | ctrl_crc);
  int ctrl_at = i++;
  if (pd->flags & osdp_pd_sc_active) {
    ctrl |= ctrl_scb;
    buf[i++] = 0x02;
    // This type makes packet_finalize add a MAC without encrypting; data is encrypted only for
    // SCS_17 and SCS_18.
    buf[i++] = SCS_15;
  } else if (pd->cmd_id == CMD_CHLNG || pd->cmd_id == CMD_SCRYPT) {
    ctrl |= ctrl_scb;
    buf[i++] = 0x03;
    buf[i++] = SCS_11;
    buf[i++] = 0;  // key selector, written by the builder
  }
  buf[ctrl_at] = ctrl;
  return i;
}

// Completes the packet in place, in an order that matters: pad and encrypt, write the final LEN,
// compute the MAC over both, then the CRC over everything. It changes the buffer, so run it once
// per built packet. The result counts the mark byte; -1 means failure.
int packet_finalize(osdp_pd* pd, uint8_t* buf, int len, int room) {
  if (len <= 5) {
    LOG_PHY(pd, osdp_log_error, "PKT_F: Invalid header");
    return -1;
  }
  int mark = 0;
  if (pd->flags & osdp_pd_mark_sent) {
    if (buf[0] != osdp_mark) {
      LOG_PHY(pd, osdp_log_error, "PKT_F: MARK validation failed! ID: 0x%02x", pd->cmd_id);
      return -1;
    }
    mark = 1;
    // From here offsets count from SOM, as they do on the receiving side.
    buf++;
    len--;
    room--;
  }
  if (buf[0] != osdp_som) {
    LOG_PHY(pd, osdp_log_error, "PKT_F: header SOM validation failed! ID: 0x%02x", pd->cmd_id);
    return -1;
  }
  // LEN is little-endian and includes the two CRC bytes: 8 bytes so far give 0x0A 0x00. The secure
  // branch below overwrites it.
  buf[2] = static_cast<uint8_t>((len + 2) & 0xFF);
  buf[3] = static_cast<uint8_t>((len + 2) >> 8);

  if ((pd->flags & osdp_pd_sc_active) && (buf[4] & ctrl_scb) && len > hdr_len + 1 && buf[hdr_len + 1] >= SCS_15) {
    int sb_len = buf[hdr_len];
    uint8_t sb_type = buf[hdr_len + 1];
    int data_at = hdr_len + sb_len + 1;  // after the command code
    if (data_at > len) {
      LOG_PHY(pd, osdp_log_error, "PKT_F: Invalid header");
      return -1;
    }
    if (sb_type == SCS_17 || sb_type == SCS_18) {
      int data_len = len - data_at;
      // At least one padding byte is added, so the receiver can find the end of the data: 5 bytes
      // become 16, and 16 become 32.
      int padded = (data_len / 16 + 1) * 16;
      if (data_at + padded > room) {
        LOG_PHY(pd, osdp_log_error, "PKT_F: Out of buffer space! CMD(%02x)", pd->cmd_id);
        return -1;
      }
      buf[data_at + data_len] = 0x80;
      memset(buf + data_at + data_len + 1, 0, static_cast<size_t>(padded - data_len - 1));
      sc_encrypt(pd, buf + data_at, padded);
      len = data_at + padded;
    }
    if (len + 4 > room) {
      LOG_PHY(pd, osdp_log_error, "PKT_F: Out of buffer space! CMD(%02x)", pd->cmd_id);
      return -1;
    }
    // Four MAC and two CRC bytes are still to come. LEN must be final before sc_mac runs, because
    // the MAC covers the header.
    buf[2] = static_cast<uint8_t>((len + 6) & 0xFF);
    buf[3] = static_cast<uint8_t>((len + 6) >> 8);
    sc_mac(pd, true, buf, len);
    // Only the first 4 of 16 MAC bytes travel; the whole value stays in c_mac to chain the reply's
    // MAC.
    memcpy(buf + len, pd->sc.c_mac, 4);
    len += 4;
  }
  if (len + 2 > room) {
    LOG_PHY(pd, osdp_log_error, "PKT_F: Out of buffer space! CMD(%02x)", pd->cmd_id);
    return -1;
  }
  uint16_t crc = osdp_crc16(buf, len);
  buf[len] = static_cast<uint8_t>(crc & 0xFF);
  buf[len + 1] = static_cast<uint8_t>(crc >> 8);
  return len + 2 + mark;
}

int packet_send(osdp_pd* pd, uint8_t* buf, int len, int room) {
  int total = packet_finalize(pd, buf, len, room);
  if (total < 0) return pkt_send_failed;
  if (pd->channel.flush) pd->channel.flush(pd->channel.data);
  int sent = 0;
  while (sent < total) {
    // A channel without a send function counts as a failed write, and a result of 0 ends the loop
    // too, so a stuck channel cannot make it spin.
    int r = pd->channel.send ? pd->channel.send(pd->channel.data, buf + sent, total - sent) : -1;
    if (r <= 0) break;
    sent += r > total - sent ? total - sent : r;
  }
  if (sent != total) {
    LOG_PHY(pd, osdp_log_error, "Channel send for %d bytes failed! ret: %d", total, sent);
    return pkt_send_failed;
  }
  return 0;
}

// Can be called again and again for one packet: pkt_expected stays 0 until the header has been
// checked, and an incomplete packet resumes from what was collected. On pkt_complete the packet
// stays in packet_buf for packet_unwrap.
int packet_receive(osdp_pd* pd) {
  // Drain the channel into the ring.
  if (pd->channel.recv) {
    int got;
    do {
      got = pd->channel.recv(pd->channel.data, pd->rx_scratch, static_cast<int>(sizeof pd->rx_scratch));
      if (got <= 0) break;
      if (got > static_cast<int>(sizeof pd->rx_scratch)) got = sizeof pd->rx_scratch;
      if (!ring_push(pd, pd->rx_scratch, got)) {
        LOG_PHY(pd, osdp_log_emerg, "RX ring buffer overflow!");
        break;
      }
    } while (got == static_cast<int>(sizeof pd->rx_scratch));
  }

  uint8_t* p = pd->packet_buf;
  if (pd->pkt_expected == 0) {
    if (pd->pkt_collected == 0) {
      uint8_t b;
      // Bytes ahead of SOM, such as marks or line noise, are thrown away.
      do {
        if (!ring_pop(pd, &b)) return pkt_no_data;
      } while (b != osdp_som);
      p[0] = b;
      pd->pkt_collected = 1;
    }
    if (!collect_until(pd, hdr_len)) return pkt_incomplete;
    if (p[0] != osdp_som) {
      LOG_PHY(pd, osdp_log_error, "Invalid SOM 0x%02x", p[0]);
      return pkt_invalid;
    }
    if (!(p[1] & 0x80)) {
      LOG_PHY(pd, osdp_log_error, "Reply without address MSB set!");
      return pkt_invalid;
    }
    int len = p[2] | (p[3] << 8);
    // Six is the header plus a one-byte checksum. The upper limit bounds how much collect_until
    // will store in packet_buf.
    if (len < 6 || len > osdp_packet_size) return pkt_invalid;
    pd->pkt_expected = len;
  }
  if (!collect_until(pd, pd->pkt_expected)) return pkt_incomplete;

  int len = pd->pkt_expected;
  int ctrl = p[4];
  if (ctrl & ctrl_crc) {
    if (len < hdr_len + 2) return pkt_invalid;
    uint16_t calc = osdp_crc16(p, len - 2);
    uint16_t got = static_cast<uint16_t>(p[len - 2] | (p[len - 1] << 8));
    if (calc != got) {
      LOG_PHY(pd, osdp_log_error, "Invalid crc 0x%04x/0x%04x", calc, got);
      return pkt_invalid;
    }
  } else {
    uint8_t calc = osdp_checksum(p, len - 1);
    if (calc != p[len - 1]) {
      LOG_PHY(pd, osdp_log_error, "Invalid checksum %02x/%02x", calc, p[len - 1]);
      return pkt_invalid;
    }
  }
  int addr = p[1] & 0x7F;
  if (addr != pd->address && addr != 0x7F) {
    LOG_PHY(pd, osdp_log_error, "Invalid pd address %d", addr);
    return pkt_wrong_address;
  }
  int body = len - ((ctrl & ctrl_crc) ? 2 : 1);
  if ((ctrl & ctrl_seq_mask) == 0 && body == hdr_len + 1 && !(ctrl & ctrl_scb) && p[hdr_len] == REPLY_BUSY) {
    // packet_init raises seq before use, so stepping back makes the repeated command carry the
    // same number: 2 becomes 1, then 2 again.
    if (pd->seq >= 0) pd->seq--;
    return pkt_busy;
  }
  if ((ctrl & ctrl_seq_mask) != (pd->seq & ctrl_seq_mask)) {
    LOG_PHY(pd, osdp_log_error, "packet seq mismatch %d/%d", pd->seq & ctrl_seq_mask, ctrl & ctrl_seq_mask);
    return pkt_rejected;
  }
  return pkt_complete;
}

// Call it after packet_receive reports pkt_complete. It checks and decrypts in place, points
// *reply at the reply code and returns the byte count from there, code included. On rejection
// *reply is left untouched.
int packet_unwrap(osdp_pd* pd, uint8_t** reply) {
  uint8_t* p = pd->packet_buf;
  int len = pd->pkt_expected;
  int ctrl = p[4];
  int plain = len - ((ctrl & ctrl_crc) ? 2 : 1) - hdr_len;
  int at = hdr_len;
  uint8_t sb_type = 0;

  if (ctrl & ctrl_scb) {
    if (plain < 2) {
      LOG_PHY(pd, osdp_log_error, "Invalid SB Type");
      return pkt_rejected;
    }
    int sb_len = p[hdr_len];
    sb_type = p[hdr_len + 1];
    if (sb_type < SCS_11 || sb_type > SCS_18) {
      LOG_PHY(pd, osdp_log_error, "Invalid SB Type");
      return pkt_rejected;
    }
    // Outside the channel only handshake blocks make sense; inside it every reply must carry a MAC.
    bool active = pd->flags & osdp_pd_sc_active;
    if ((!active && sb_type > SCS_14) || (active && sb_type < SCS_15)) {
      LOG_PHY(pd, osdp_log_error, "Received invalid secure message!");
      return pkt_rejected;
    }
    // The block, the reply code and (with a MAC) four MAC bytes must fit in the packet.
    if (sb_len < 2 || sb_len + 1 > plain) {
      LOG_PHY(pd, osdp_log_error, "Invalid SB Type");
      return pkt_rejected;
    }
    at += sb_len;
    plain -= sb_len;
  } else {
    if (plain < 1) return pkt_rejected;
    if (pd->cmd_id == CMD_KEYSET && p[at] == REPLY_ACK) sc_adopt_new_scbk(pd);
    if (pd->flags & osdp_pd_sc_active) {
      LOG_PHY(pd, osdp_log_error, "Received plain-text message in SC");
      return pkt_rejected;
    }
  }

  if ((pd->flags & osdp_pd_sc_active) && (ctrl & ctrl_scb) && sb_type >= SCS_15) {
    if (plain < 1 + 4) {
      LOG_PHY(pd, osdp_log_error, "Invalid MAC; discarding SC");
      sc_teardown(pd);
      pd->flags &= ~osdp_pd_sc_active;
      return pkt_rejected;
    }
    int mac_at = at + plain - 4;
    // The MAC covers the bytes as sent, so it must be checked before decryption overwrites them.
    // sc_mac has already replaced r_mac when the comparison runs, so after a mismatch the chain
    // cannot go on and the channel is dropped.
    sc_mac(pd, false, p, mac_at);
    if (memcmp(pd->sc.r_mac, p + mac_at, 4) != 0) {
      LOG_PHY(pd, osdp_log_error, "Invalid MAC; discarding SC");
      sc_teardown(pd);
      // sc_teardown resets only the AES context, so the flag has to be cleared here.
      pd->flags &= ~osdp_pd_sc_active;
      return pkt_rejected;
    }
    plain -= 4;
    if (sb_type == SCS_17 || sb_type == SCS_18) {
      int data_len = plain - 1;
      uint8_t* data = p + at + 1;
      bool ok = data_len > 0 && data_len % 16 == 0;
      if (ok) {
        sc_decrypt(pd, data, data_len);
        // Walks back over the zero padding to its 0x80 marker. If the marker is at index 2, two
        // data bytes remain and plain becomes 3, with the reply code.
        int i = data_len - 1;
        while (i > 0 && data[i] == 0) i--;
        if (data[i] != 0x80) {
          ok = false;
        } else {
          data[i] = 0;
          if (i == 0)
            LOG_PHY(pd, osdp_log_info, "Received encrypted data block with 0 length; tolerating non-conformance!");
          plain = 1 + i;
        }
      }
      if (!ok) {
        LOG_PHY(pd, osdp_log_error, "Failed at decrypt; discarding SC");
        sc_teardown(pd);
        pd->flags &= ~osdp_pd_sc_active;
        return pkt_rejected;
      }
    }
    // Waits until the reply has passed its MAC and decryption, because adopting the key ends the
    // channel those steps rely on.
    if (pd->cmd_id == CMD_KEYSET && p[at] == REPLY_ACK && pd->state != osdp_state_sc_keyset) sc_adopt_new_scbk(pd);
  }
  *reply = p + at;
  return plain;
}
