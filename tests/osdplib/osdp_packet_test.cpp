// Packet framing, validation, command building, reply decoding and the logger.
#include <gtest/gtest.h>

#include <string>

#include "osdp_fixture.h"

using namespace osdp_test;

// The CRC-16 of the ASCII digits 1 to 9 must be 0xE5CC, the published check value for polynomial
// 0x1021 with start value 0x1D0F. The checksum is the two's complement of the byte sum: these six
// bytes add up to 0x11B, which keeps 0x1B in eight bits, so the checksum is 0xE5 and the two
// cancel to zero.
TEST(osdp_check_bytes, crc_and_checksum_known_answers) {
  const char* text = "123456789";
  EXPECT_EQ(osdp_crc16(reinterpret_cast<const uint8_t*>(text), 9), 0xE5CC);
  const uint8_t pkt[] = {0x53, 0x81, 0x07, 0x00, 0x00, 0x40};
  uint8_t sum = 0;
  for (uint8_t b : pkt) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(static_cast<uint8_t>(sum + osdp_checksum(pkt, 6)), 0);
}

class osdp_packet : public cp_fixture {};

TEST_F(osdp_packet, first_command_is_poll_with_sequence_zero) {
  make();
  bytes c = next_sent();
  // On the wire this is MARK FF, SOM 53, address 01, LEN 0x0008 low byte first, control 04
  // (sequence 0 with the CRC bit), POLL 60 and the CRC, low byte first. LEN leaves out the MARK,
  // so nine bytes are sent for a LEN of 8.
  EXPECT_EQ(hex(c), "FF 53 01 08 00 04 60 BA 00");
  EXPECT_EQ(ch.flushes, 1) << "stale input is flushed before the command goes out";
}

TEST_F(osdp_packet, sequence_numbers_skip_zero_after_the_first_packet) {
  make();
  uint8_t buf[512];
  std::vector<int> seqs;
  for (int i = 0; i < 8; i++) {
    pd()->cmd_id = CMD_POLL;
    // Each packet_init call moves the sequence number on, even though nothing is sent here. It
    // returns 6 for MARK, SOM, address, two LEN bytes and control, and the low two bits of control
    // hold the sequence.
    ASSERT_EQ(packet_init(pd(), buf, sizeof buf), 6);
    seqs.push_back(buf[5] & 3);
    EXPECT_EQ(buf[5] & 4, 4) << "the CP always asks for a CRC";
  }
  EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 1, 2, 3, 1}));
}

TEST_F(osdp_packet, busy_reply_repeats_the_command_with_the_same_sequence_after_300ms) {
  log_capture log;
  make();
  bring_online();
  // next POLL
  clk.now += 60;
  bytes c = next_sent();
  ASSERT_EQ(code_of(c), CMD_POLL);
  int seq = seq_of(c);
  // A busy reply comes with sequence 0, so the command must use another number; otherwise an
  // ordinary sequence match could let the reply through and the test would prove nothing.
  ASSERT_NE(seq, 0);
  ch.push(reply(1, 0, REPLY_BUSY));
  size_t sent = ch.sent.size();
  osdp_refresh(ctx);
  EXPECT_TRUE(log.has("PD busy; retry last command"));
  clk.now += 299;
  osdp_refresh(ctx);
  EXPECT_EQ(ch.sent.size(), sent) << "no resend before 300 ms";
  clk.now += 1;
  // Two refreshes are granted for the resend, yet exactly one more packet may appear. The clock
  // now stands at 299 + 1 = 300 ms after the busy reply was handled.
  osdp_refresh(ctx);
  osdp_refresh(ctx);
  ASSERT_EQ(ch.sent.size(), sent + 1);
  EXPECT_EQ(ch.sent.back(), c) << "same bytes, same sequence number";
  answer(REPLY_ACK);
  EXPECT_EQ(pd()->state, osdp_state_online);
}

// Each row puts raw bytes on the channel, calls packet_receive once and checks both the outcome
// and the log. The PD expects sequence 1 from address 1, so a row differs from the plain ack in
// just the property its name gives.
TEST_F(osdp_packet, receive_outcomes) {
  struct rx_case {
    const char* name;
    bytes wire;
    int outcome;
    const char* log;  // expected line, "" for none
  };
  bytes ack = reply(1, 1, REPLY_ACK);
  bytes bad_crc = ack;
  // Flipping a bit in the last byte damages the CRC alone, so header and length still pass and the
  // check bytes decide the outcome.
  bad_crc.back() ^= 1;
  bytes no_msb = ack;
  // The CRC is not recomputed after this change, yet the address message is expected. That pins
  // the order: the address bit is tested before the check bytes.
  no_msb[1] = 0x01;
  bytes bad_sum = reply(1, 1, REPLY_ACK, {}, false);
  bad_sum.back() ^= 0x10;
  bytes noisy{0x00, 0x12, 0xFF, 0xFF};
  noisy.insert(noisy.end(), ack.begin(), ack.end());
  // The first 0x53 is taken as the start of a packet and the 0x00 after it as its address. Bit 7
  // is clear there, so the packet is refused and the good reply behind it goes with it.
  bytes stray{0x53, 0x00};
  stray.insert(stray.end(), ack.begin(), ack.end());
  const rx_case cases[] = {
      {"plain ack", ack, pkt_complete, ""},
      {"noise and the PD's MARK before SOM", noisy, pkt_complete, ""},
      {"stray SOM in noise loses the reply", stray, pkt_invalid, "Reply without address MSB set!"},
      {"address without bit 7", no_msb, pkt_invalid, "Reply without address MSB set!"},
      {"LEN 5", {0x53, 0x81, 0x05, 0x00, 0x04}, pkt_invalid, ""},
      {"LEN 513", {0x53, 0x81, 0x01, 0x02, 0x04}, pkt_invalid, ""},
      {"checksum instead of CRC", reply(1, 1, REPLY_ACK, {}, false), pkt_complete, ""},
      {"bad checksum", bad_sum, pkt_invalid, "Invalid checksum"},
      {"bad CRC", bad_crc, pkt_invalid, "Invalid crc 0x"},
      {"broadcast address", reply(0x7F, 1, REPLY_ACK), pkt_complete, ""},
      {"another PD's address", reply(2, 1, REPLY_ACK), pkt_wrong_address, "Invalid pd address 2"},
      {"sequence mismatch", reply(1, 2, REPLY_ACK), pkt_rejected, "packet seq mismatch 1/2"},
      {"busy with sequence 0", reply(1, 0, REPLY_BUSY), pkt_busy, ""},
      {"nothing", {}, pkt_no_data, ""},
      {"noise only", {0x01, 0x02, 0xFF}, pkt_no_data, ""},
      {"half a header", {0x53, 0x81}, pkt_incomplete, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture log;
    // A new context per row keeps bytes left in the receive ring and the sequence number of one
    // row from deciding the next. It also means seq has to be set again after make().
    make();
    pd()->seq = 1;
    ch.push(c.wire);
    EXPECT_EQ(packet_receive(pd()), c.outcome);
    if (*c.log) {
      EXPECT_TRUE(log.has(c.log));
    } else {
      // A row with no expected line demands silence from the packet layer. Rows such as LEN 5 are
      // refused without a PHY message, so adding one there would fail this check.
      EXPECT_EQ(log.count("PHY"), 0);
    }
    if (c.outcome == pkt_busy) {
      // The number is stepped back from 1 to 0, so the next packet_init moves it to 1 again and
      // the repeated command matches the first one.
      EXPECT_EQ(pd()->seq, 0) << "the retried command reuses its number";
    }
    osdp_release(ctx);
    ctx = nullptr;
    // Replacing the channel discards unread input and the list of sent packets, so the next row's
    // bytes are the first ones read.
    ch = fake_channel{};
  }
}

TEST_F(osdp_packet, reply_split_across_reads_is_collected) {
  make();
  pd()->seq = 2;
  bytes r = reply(1, 2, REPLY_PDID, pdid());
  // The first piece ends after SOM, address and the low LEN byte, so the length itself is cut in
  // two. The second brings the total to nine bytes: the five-byte header and four bytes of
  // payload. Both calls must keep what they have and report an incomplete packet.
  ch.push(bytes(r.begin(), r.begin() + 3));
  EXPECT_EQ(packet_receive(pd()), pkt_incomplete);
  ch.push(bytes(r.begin() + 3, r.begin() + 9));
  EXPECT_EQ(packet_receive(pd()), pkt_incomplete);
  ch.push(bytes(r.begin() + 9, r.end()));
  ASSERT_EQ(packet_receive(pd()), pkt_complete);
  uint8_t* p = nullptr;
  // The result counts the reply code as well as the data: 1 + 12 = 13 for a PDID. The pointer is
  // set to the code, so the data starts at p[1].
  ASSERT_EQ(packet_unwrap(pd(), &p), 13);
  EXPECT_EQ(p[0], REPLY_PDID);
}

TEST_F(osdp_packet, ring_overflow_drops_the_surplus) {
  log_capture log;
  make();
  // 700 bytes are more than the ring can take. None of them is a SOM, so once the surplus is
  // dropped the rest is skipped as noise and the outcome is no data rather than an invalid packet.
  ch.push(bytes(700, 0x11));
  EXPECT_EQ(packet_receive(pd()), pkt_no_data);
  EXPECT_TRUE(log.has("EMERG") && log.has("RX ring buffer overflow!"));
  // The ring keeps working: a reply that arrives later is parsed.
  ch.rx.clear();
  pd()->seq = 1;
  // Sequence and address match the PD, so a failure here would mean that the overflow had left the
  // ring's positions unusable.
  ch.push(reply(1, 1, REPLY_ACK));
  EXPECT_EQ(packet_receive(pd()), pkt_complete);
}

// One buffer is broken in one place at a time and repaired before the next call. The last call
// succeeds on the same bytes, so a refused packet_finalize must not have changed them.
TEST_F(osdp_packet, finalize_refuses_bad_headers_and_small_rooms) {
  log_capture log;
  make();
  uint8_t buf[512] = {};
  pd()->cmd_id = CMD_POLL;
  // The buffer really is larger; only the stated room is small. packet_init asks for more than the
  // six bytes it writes, and refuses 68.
  EXPECT_EQ(packet_init(pd(), buf, 68), -1);
  EXPECT_TRUE(log.has("packet_init: out of space! CMD: 60"));
  int len = packet_init(pd(), buf, sizeof buf);
  buf[len++] = CMD_POLL;
  // A length of 5 is shorter than the six header bytes, so it is refused before MARK or SOM is
  // looked at.
  EXPECT_EQ(packet_finalize(pd(), buf, 5, sizeof buf), -1);
  EXPECT_TRUE(log.has("PKT_F: Invalid header"));
  buf[1] = 0x52;
  EXPECT_EQ(packet_finalize(pd(), buf, len, sizeof buf), -1);
  EXPECT_TRUE(log.has("PKT_F: header SOM validation failed! ID: 0x60"));
  buf[1] = 0x53;
  buf[0] = 0;
  EXPECT_EQ(packet_finalize(pd(), buf, len, sizeof buf), -1);
  EXPECT_TRUE(log.has("PKT_F: MARK validation failed! ID: 0x60"));
  buf[0] = 0xFF;
  // With len at 7 the stated room is 8, one byte short of the two CRC bytes. Given the full room
  // the same packet ends at 7 + 2 = 9.
  EXPECT_EQ(packet_finalize(pd(), buf, len, len + 1), -1);
  EXPECT_TRUE(log.has("PKT_F: Out of buffer space! CMD(60)"));
  EXPECT_EQ(packet_finalize(pd(), buf, len, sizeof buf), len + 2);
}

TEST_F(osdp_packet, short_send_is_a_failure) {
  log_capture log;
  make();
  ch.fail_send = true;
  next_sent(3);
  EXPECT_TRUE(log.has("Channel send for 9 bytes failed! ret: 0"));
  // This message prints the command in decimal, so 96 is POLL, which other messages show as
  // hexadecimal 60.
  EXPECT_TRUE(log.has("Failed to build packet for CMD(96)"));
  osdp_refresh(ctx);
  EXPECT_EQ(pd()->state, osdp_state_offline);
}

// ---- commands ----

class osdp_commands : public cp_fixture {
 protected:
  // Runs packet_init and build_command as the sender would and returns just what build_command
  // added, starting with the command code. The room is passed apart from the true buffer size, so
  // a small value tests the refusal without risking the array. A failed build gives an empty
  // result.
  bytes build(const osdp_command& c, int code, int room = 512) {
    pd()->current_cmd = c;
    pd()->cmd_id = code;
    uint8_t buf[512];
    int len = packet_init(pd(), buf, 512);
    int n = build_command(pd(), buf, len, room);
    if (n < 0) return {};
    return bytes(buf + len, buf + len + n);
  }
};

TEST_F(osdp_commands, builders_lay_out_fields_in_wire_order) {
  make();
  osdp_command c{};
  c.output = {3, 1, 0x0102};
  // Fields wider than a byte go out low byte first: the timer 0x0102 becomes 02 01. The same rule
  // turns the LED timer 0x0708 into 08 07 below, and the baud rate 115200, which is 0x0001C200,
  // into 00 C2 01 00.
  EXPECT_EQ(hex(build(c, CMD_OUT)), "68 03 01 02 01");
  // Starting again from zero keeps the fields of one command from showing up in the bytes of the
  // next.
  c = {};
  c.led = {0, 1, {2, 3, 4, 5, 6, 0x0708}, {9, 10, 11, 12, 13}};
  EXPECT_EQ(hex(build(c, CMD_LED)), "69 00 01 02 03 04 05 06 08 07 09 0A 0B 0C 0D");
  c = {};
  c.buzzer = {0, 2, 3, 4, 5};
  EXPECT_EQ(hex(build(c, CMD_BUZ)), "6A 00 02 03 04 05");
  c = {};
  c.text.reader = 0;
  c.text.control_code = 1;
  c.text.temp_time = 2;
  c.text.offset_row = 3;
  c.text.offset_col = 4;
  c.text.length = 2;
  c.text.data[0] = 'h';
  c.text.data[1] = 'i';
  EXPECT_EQ(hex(build(c, CMD_TEXT)), "6B 00 01 02 03 04 02 68 69");
  c = {};
  c.comset = {5, 115200};
  EXPECT_EQ(hex(build(c, CMD_COMSET)), "6E 05 00 C2 01 00");
  // ID and CAP carry one zero data byte, while LSTAT and ABORT consist of the code alone.
  EXPECT_EQ(hex(build({}, CMD_ID)), "61 00");
  EXPECT_EQ(hex(build({}, CMD_CAP)), "62 00");
  EXPECT_EQ(hex(build({}, CMD_LSTAT)), "64");
  EXPECT_EQ(hex(build({}, CMD_ABORT)), "A2");
}

TEST_F(osdp_commands, mfg_with_twenty_bytes_is_twenty_five_bytes) {
  make();
  osdp_command c{};
  c.mfg.vendor_code = 0x5A454C;
  c.mfg.command = 0x0A;
  c.mfg.length = 20;
  for (int i = 0; i < 20; i++) c.mfg.data[i] = static_cast<uint8_t>(i);
  bytes b = build(c, CMD_MFG);
  // One code byte, three vendor bytes, one command byte and 20 data bytes make 25. The length is
  // not sent as a field: the sixth byte checked below is already data[0].
  ASSERT_EQ(b.size(), 25u);
  EXPECT_EQ(hex(bytes(b.begin(), b.begin() + 6)), "80 4C 45 5A 0A 00");
  EXPECT_EQ(b.back(), 19);
}

TEST_F(osdp_commands, too_little_room_or_unknown_code_fails_the_build) {
  log_capture log;
  make();
  osdp_command c{};
  c.mfg.length = 200;
  // The header takes 6 bytes, so 204 are left. The command needs 1 + 3 + 1 + 200 = 205, hence the
  // refusal here and the success with one byte more.
  EXPECT_TRUE(build(c, CMD_MFG, 6 + 204).empty()) << "room left must exceed length + 4";
  EXPECT_FALSE(build(c, CMD_MFG, 6 + 205).empty());
  EXPECT_TRUE(build({}, 0x63).empty());
  EXPECT_TRUE(log.has("Unknown/Unsupported CMD(63)"));
  EXPECT_TRUE(build({}, CMD_KEYSET).empty());
  EXPECT_TRUE(log.has("Cannot perform KEYSET without SC!"));
}

// ---- replies ----

class osdp_replies : public cp_fixture {
 protected:
  // Puts the code in front of the data, the layout packet_unwrap delivers, so the decoder can be
  // tested without framing or a sequence number.
  int decode(int code, const bytes& data) {
    bytes r{static_cast<uint8_t>(code)};
    r.insert(r.end(), data.begin(), data.end());
    return decode_reply(pd(), r.data(), static_cast<int>(r.size()));
  }
};

TEST_F(osdp_replies, decode_table) {
  // Without a callback, card, keypad and vendor replies fail to decode, while a local status is
  // still accepted. A raw card needs its bits rounded up to bytes: 26 bits take 4. The 33 outputs
  // match the capability set below and are refused all the same, so the count has an upper bound
  // of its own.
  struct dc {
    const char* name;
    int code;
    bytes data;
    bool callback;
    int result;
    const char* log;       // a line that must appear ("" = none required)
    bool generic_failure;  // "Failed to decode reply" expected
    int report_kind;       // -1 = no report
  };
  const dc cases[] = {
      {"ack", REPLY_ACK, {}, true, 0, "", false, -1},
      {"ack with data", REPLY_ACK, {1}, true, -1, "Failed to decode reply ACK(40) for command POLL(60)", true, -1},
      {"nak to poll", REPLY_NAK, {4}, true, 0, "PD replied with NAK(4) for CMD(60)", false, -1},
      {"pdcap of 7 bytes", REPLY_PDCAP, {1, 1, 1, 2, 1, 1, 3}, true, -1,
       "PDCAP response length is not a multiple of 3", false, -1},
      {"lstatr without callback", REPLY_LSTATR, {1, 0}, false, 0, "", false, -1},
      {"lstatr", REPLY_LSTATR, {1, 0}, true, 0, "", false, OSDP_REPORT_LOCAL_STATUS},
      {"istatr matching the input count", REPLY_ISTATR, {1, 0, 0, 1}, true, 0, "", false, OSDP_REPORT_IO_STATUS},
      {"istatr off by one", REPLY_ISTATR, {1, 0, 0}, true, -1, "Invalid input status report length 3", false, -1},
      {"ostatr of 33 entries", REPLY_OSTATR, bytes(33, 1), true, -1, "Invalid output status report length 33", false,
       -1},
      {"raw 26 bits in 4 bytes", REPLY_RAW, {0, 1, 26, 0, 0xA1, 0xB2, 0xC3, 0xC0}, true, 0, "", false,
       OSDP_REPORT_CARD_READ},
      {"raw 26 bits in 3 bytes", REPLY_RAW, {0, 1, 26, 0, 0xA1, 0xB2, 0xC3}, true, -1, "", true, -1},
      {"raw without callback", REPLY_RAW, {0, 1, 8, 0, 0xA1}, false, -1, "", true, -1},
      {"fmt", REPLY_FMT, {0, 1, 3, 'a', 'b', 'c'}, true, 0, "", false, OSDP_REPORT_CARD_READ},
      {"fmt with a wrong length byte", REPLY_FMT, {0, 1, 4, 'a', 'b', 'c'}, true, -1, "", true, -1},
      {"fmt without callback", REPLY_FMT, {0, 1, 3, 'a', 'b', 'c'}, false, -1, "", true, -1},
      {"keypad", REPLY_KEYPPAD, {0, 2, '1', '#'}, true, 0, "", false, OSDP_REPORT_KEY_PRESS},
      {"keypad without callback", REPLY_KEYPPAD, {0, 2, '1', '#'}, false, -1,
       "Failed to decode reply KEYPPAD(53) for command POLL(60)", true, -1},
      {"mfgrep", REPLY_MFGREP, {0x4C, 0x45, 0x5A, 0x01, 0x00, 0x10}, true, 0, "", false, OSDP_REPORT_MFG_REPLY},
      {"mfgrep without callback", REPLY_MFGREP, {0x4C, 0x45, 0x5A, 0x01}, false, -1, "", true, -1},
      {"biometric read", REPLY_BIOREADR, {0}, true, decode_unexpected,
       "Unexpected reply BIOREADR(57) for command POLL(60)", false, -1},
      {"busy", REPLY_BUSY, {}, true, decode_retry, "Failed to decode reply BUSY(79)", true, -1},
      {"rmac_i of 15 bytes", REPLY_RMAC_I, bytes(15, 0), true, -1, "", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture log;
    make();
    pd()->cmd_id = CMD_POLL;
    // The entries are function code, compliance and item count. The status rows depend on these
    // counts: four inputs and 33 outputs.
    pd()->cap[1] = {1, 1, 4};
    pd()->cap[2] = {2, 1, 33};
    if (!c.callback) ctx->report_cb = nullptr;
    // Lines written during setup are dropped, because the plain ack row requires a completely
    // empty log.
    log.clear();
    EXPECT_EQ(decode(c.code, c.data), c.result);
    // The reply code is recorded even when decoding fails, so it cannot be read as a sign of
    // success.
    EXPECT_EQ(pd()->reply_id, c.code);
    if (*c.log) {
      EXPECT_TRUE(log.has(c.log));
    }
    EXPECT_EQ(log.has("Failed to decode reply"), c.generic_failure);
    EXPECT_FALSE(log.has("CMD: POLL")) << "no tail line for POLL";
    if (c.code == REPLY_ACK && c.result == 0) {
      EXPECT_TRUE(log.all().empty());
    }
    if (c.report_kind < 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].kind, c.report_kind);
    }
    osdp_release(ctx);
    ctx = nullptr;
    reports.clear();
  }
}

TEST_F(osdp_replies, report_fields) {
  make();
  pd()->cmd_id = CMD_POLL;
  pd()->cap[1] = {1, 1, 4};
  ASSERT_EQ(decode(REPLY_RAW, {2, 1, 26, 0, 0xA1, 0xB2, 0xC3, 0xC0}), 0);
  ASSERT_EQ(decode(REPLY_FMT, {0, 1, 4, 'u', 'i', 'd', ':'}), 0);
  ASSERT_EQ(decode(REPLY_ISTATR, {1, 0, 0, 7}), 0);
  ASSERT_EQ(decode(REPLY_MFGREP, {0x4C, 0x45, 0x5A, 0x0A, 0x00, 0x10, 0x20}), 0);
  ASSERT_EQ(reports.size(), 4u);
  const auto& raw = reports[0].card_read;
  EXPECT_EQ(raw.reader_no, 2);
  EXPECT_EQ(raw.format, 1);
  // For a raw card the length counts bits, so data[3] is valid with a length of 26. For a
  // formatted card it counts characters.
  EXPECT_EQ(raw.length, 26);
  EXPECT_EQ(raw.data[3], 0xC0);
  const auto& fmt = reports[1].card_read;
  EXPECT_EQ(fmt.format, OSDP_CARD_FMT_ASCII);
  EXPECT_EQ(fmt.direction, 1);
  EXPECT_EQ(fmt.length, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fmt.data), 4), "uid:");
  EXPECT_EQ(reports[2].io_status.which, 0);
  // Each nonzero input sets one bit at its own position: 1, 0, 0, 7 gives bit 0 and bit 3, which
  // is 0x9. The value 7 counts no more than a 1.
  EXPECT_EQ(reports[2].io_status.mask, 0x9);
  const auto& m = reports[3].mfg_reply;
  EXPECT_EQ(m.vendor_code, 0x5A454Cu);
  EXPECT_EQ(m.command, 0x0A);
  // Seven bytes came in; three are the vendor code and one the command, which leaves three bytes
  // of data.
  EXPECT_EQ(m.length, 3);
  EXPECT_EQ(m.data[2], 0x20);
}

TEST_F(osdp_replies, identity_capabilities_and_com) {
  log_capture log;
  make();
  // The closing log line with command and reply is left out for POLL, so another command has to be
  // current for the test to see it.
  pd()->cmd_id = CMD_CAP;
  ASSERT_EQ(decode(REPLY_PDID, pdid()), 0);
  EXPECT_EQ(pd()->id.vendor_code, 0x5A454C);
  EXPECT_EQ(pd()->id.model, 7);
  EXPECT_EQ(pd()->id.version, 2);
  EXPECT_EQ(pd()->id.serial_number, 0x12345678u);
  EXPECT_EQ(pd()->id.firmware_version, 0x010203);
  EXPECT_TRUE(log.has("CMD: CAP(62) REPLY: PDID(45)"));

  // Entries are triplets. For code 10 the last two bytes form a size, low byte first: 00 02 is
  // 0x0200, or 512. Code 9 with compliance 1 marks the PD as able to use the secure channel. The
  // entry for code 2 comes after the stopping entry and is not stored.
  ASSERT_EQ(decode(REPLY_PDCAP, {0x0A, 0x00, 0x02, 0x09, 0x01, 0x01, 0x01, 0x01, 0x04, 0x0F, 0x00, 0x00, 0x02, 0x01, 0x03}), 0);
  EXPECT_EQ(pd()->peer_rx_size, 512);
  EXPECT_TRUE(pd()->flags & osdp_pd_sc_capable);
  EXPECT_EQ(pd()->cap[1].num_items, 4);
  EXPECT_NE(pd()->cap[2].function_code, 2) << "the scan stops at function code 15";
  EXPECT_TRUE(log.has("Reports capability 'ReceiveBufferSize' (0/2)"));
  // Compliance 0 takes the flag away again although the item count is 1, so a later report can
  // withdraw the capability.
  ASSERT_EQ(decode(REPLY_PDCAP, {0x09, 0x00, 0x01}), 0);
  EXPECT_FALSE(pd()->flags & osdp_pd_sc_capable);

  ASSERT_EQ(decode(REPLY_RSTATR, {1}), 0);
  EXPECT_TRUE(pd()->flags & osdp_pd_tamper);
  // The rate bytes 00 96 00 00 are 0x9600, or 38400. The PD's address and baud rate are changed as
  // soon as the reply is decoded.
  ASSERT_EQ(decode(REPLY_COM, {9, 0x00, 0x96, 0x00, 0x00}), 0);
  EXPECT_TRUE(log.has("COMSET responded with ID:9 Baud:38400"));
  EXPECT_EQ(pd()->address, 9);
  EXPECT_EQ(pd()->baud, 38400);
}

TEST(osdp_names, tables_and_ranges) {
  EXPECT_STREQ(osdp_cmd_name(0x60), "POLL");
  EXPECT_STREQ(osdp_cmd_name(0x7C), "FILETRANSFER");
  // A code inside the table's range without an entry, such as 0x63, is UNKNOWN; one outside the
  // range, such as 0x5F or 0xA8, is INVALID.
  EXPECT_STREQ(osdp_cmd_name(0x63), "UNKNOWN");
  EXPECT_STREQ(osdp_cmd_name(0x5F), "INVALID");
  EXPECT_STREQ(osdp_cmd_name(0xA8), "INVALID");
  EXPECT_STREQ(osdp_reply_name(0x53), "KEYPPAD");
  EXPECT_STREQ(osdp_reply_name(0xB1), "XRD");
  EXPECT_STREQ(osdp_reply_name(0x42), "UNKNOWN");
  EXPECT_STREQ(osdp_reply_name(0xB2), "INVALID");
  EXPECT_STREQ(osdp_cap_name(14), "Biometric");
}

TEST(osdp_logger, threshold_prefixes_and_cut) {
  log_capture log(osdp_log_info);
  osdp_pd pd{};
  snprintf(pd.name, sizeof pd.name, "R1");
  osdp_log(&pd, "CP", osdp_log_debug, "dropped");
  EXPECT_TRUE(log.all().empty());
  osdp_log(&pd, "PHY", osdp_log_warn, "hello %d", 5);
  osdp_log(nullptr, "FOP", osdp_log_error, "%s", std::string(200, 'x').c_str());
  // Level 8 has no name, so the line is dropped; just the warning and the error remain.
  osdp_log(nullptr, "CP", 8, "level out of range");
  auto lines = log.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "osdp: PHY: WARN : R1: hello 5\n");
  // The cut applies to the whole line, prefix included: 128 characters and the newline. The prefix
  // takes 18, so 110 of the 200 letters survive.
  EXPECT_EQ(lines[1].size(), 129u);
  EXPECT_EQ(lines[1].rfind("osdp: FOP: ERROR: xxx", 0), 0u);
  EXPECT_EQ(lines[1].back(), '\n');
}
