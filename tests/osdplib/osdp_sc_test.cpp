// Secure-channel cryptography, cross-checked against the openssl command, and secure packet framing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "osdp_fixture.h"
#include "support/child_process.h"

using namespace osdp_test;

namespace {

// AES-128 by the openssl command line tool, no padding.
bytes openssl_aes(const char* mode, const bytes& key, const bytes& iv, const bytes& data, bool decrypt = false) {
  // mkstemp overwrites the trailing X characters with a unique name, so this must be a writable
  // array and not a pointer to a literal. The early exits return an empty result, which cannot
  // equal a 16-byte block, so a broken setup fails the comparison.
  char in_path[] = "/tmp/osdp_ssl_in_XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return {};
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    return {};
  }
  close(fd);
  // The tool takes key and IV as one run of hexadecimal digits, while hex() puts spaces between
  // the bytes.
  auto plain_hex = [](const bytes& b) {
    std::string h = hex(b);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
  };
  // With padding switched off the input must be a whole number of 16-byte blocks. Callers
  // therefore pad by hand, and the output is as long as the input.
  std::string cmd = std::string("openssl enc -") + mode + " -nopad -nosalt -K " + plain_hex(key);
  // ECB mode has no IV; callers pass an empty one.
  if (!iv.empty()) cmd += " -iv " + plain_hex(iv);
  if (decrypt) cmd += " -d";
  cmd += std::string(" -in ") + in_path;
  std::string text;
  testenv::run_command(cmd, &text);
  // The output is raw cipher data that may contain zero bytes, so it is copied by its length and
  // not treated as a C string.
  bytes out(text.begin(), text.end());
  unlink(in_path);
  return out;
}

bytes b16(const uint8_t* p, size_t n = 16) { return bytes(p, p + n); }

bytes inverted(const bytes& b) {
  bytes out(b);
  for (auto& x : out) x = static_cast<uint8_t>(~x);
  return out;
}

const bytes scbk_d = from_hex("303132333435363738393A3B3C3D3E3F");

}  // namespace

class osdp_sc : public cp_fixture {
 protected:
  // Loads the session state directly, so the cipher steps can be tested without a handshake. Each
  // argument must hold at least 16 bytes. c_mac is left alone; tests that chain from it set it
  // themselves.
  void set_keys(const bytes& enc, const bytes& mac1, const bytes& mac2, const bytes& rmac) {
    memcpy(pd()->sc.s_enc, enc.data(), 16);
    memcpy(pd()->sc.s_mac1, mac1.data(), 16);
    memcpy(pd()->sc.s_mac2, mac2.data(), 16);
    memcpy(pd()->sc.r_mac, rmac.data(), 16);
  }
};

TEST_F(osdp_sc, channel_keys_from_the_default_key_match_openssl) {
  make(0, scbk_d.data());
  pd()->flags |= osdp_pd_scbk_d_in_use;
  for (int i = 0; i < 8; i++) pd()->sc.rnd_a[i] = static_cast<uint8_t>(i);
  sc_derive_keys(pd());
  // Each block is a two-byte label, the first six bytes of rnd_a and eight zeros. The last two
  // bytes of rnd_a, 06 and 07, play no part in the keys.
  const bytes blocks[3] = {from_hex("01820001020304050000000000000000"), from_hex("01010001020304050000000000000000"),
                           from_hex("01020001020304050000000000000000")};
  EXPECT_EQ(hex(b16(pd()->sc.s_enc)), hex(openssl_aes("aes-128-ecb", scbk_d, {}, blocks[0])));
  EXPECT_EQ(hex(b16(pd()->sc.s_mac1)), hex(openssl_aes("aes-128-ecb", scbk_d, {}, blocks[1])));
  EXPECT_EQ(hex(b16(pd()->sc.s_mac2)), hex(openssl_aes("aes-128-ecb", scbk_d, {}, blocks[2])));

  // cryptograms: PD's over rnd_a|rnd_b, panel's over rnd_b|rnd_a
  for (int i = 0; i < 8; i++) pd()->sc.rnd_b[i] = static_cast<uint8_t>(0xB0 + i);
  uint8_t pd_c[16], cp_c[16];
  // Both results are one block encrypted with s_enc, so sc_derive_keys must have run first.
  // Swapping the two random halves is what makes the PD's proof differ from the panel's.
  sc_compute_cryptograms(pd(), pd_c, cp_c);
  bytes enc = b16(pd()->sc.s_enc);
  EXPECT_EQ(hex(b16(pd_c)), hex(openssl_aes("aes-128-ecb", enc, {}, from_hex("0001020304050607B0B1B2B3B4B5B6B7"))));
  EXPECT_EQ(hex(b16(cp_c)), hex(openssl_aes("aes-128-ecb", enc, {}, from_hex("B0B1B2B3B4B5B6B70001020304050607"))));
}

TEST_F(osdp_sc, own_key_is_used_unless_the_default_key_is_in_use) {
  bytes own = from_hex("000102030405060708090A0B0C0D0E0F");
  make(0, own.data());
  sc_derive_keys(pd());
  EXPECT_EQ(hex(b16(pd()->sc.s_enc)),
            hex(openssl_aes("aes-128-ecb", own, {}, from_hex("01820000000000000000000000000000"))));
}

TEST(osdp_sc_master, key_diversification_matches_openssl) {
  bytes master = from_hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  bytes cuid = from_hex("0102030405060708");
  uint8_t scbk[16];
  sc_scbk_from_master(master.data(), cuid.data(), scbk);
  // The input block is the eight-byte identifier followed by its complement: 01 becomes FE, 02
  // becomes FD and so on to 08 and F7. No context is needed.
  EXPECT_EQ(hex(b16(scbk)), hex(openssl_aes("aes-128-ecb", master, {}, from_hex("0102030405060708FEFDFCFBFAF9F8F7"))));
}

TEST_F(osdp_sc, mac_over_16_bytes_uses_only_the_second_key) {
  make();
  bytes k1 = from_hex("11111111111111111111111111111111"), k2 = from_hex("22222222222222222222222222222222");
  bytes rmac = from_hex("00112233445566778899AABBCCDDEEFF");
  set_keys(k1, k1, k2, rmac);
  bytes msg = from_hex("53010E000D0215600102030405060708");
  // With true the MAC is for a command: it is chained from r_mac and stored in c_mac. Sixteen
  // bytes are one full block, which is also the last one, so it is encrypted with s_mac2 and gets
  // no padding block.
  sc_mac(pd(), true, msg.data(), 16);
  bytes expect = openssl_aes("aes-128-cbc", k2, rmac, msg);
  EXPECT_EQ(hex(b16(pd()->sc.c_mac)), hex(expect));
  // a different first key does not change it
  memset(pd()->sc.s_mac1, 0x5A, 16);
  // The second run starts from the same value because a command MAC leaves r_mac as it was.
  sc_mac(pd(), true, msg.data(), 16);
  EXPECT_EQ(hex(b16(pd()->sc.c_mac)), hex(expect));
}

TEST_F(osdp_sc, mac_over_17_bytes_chains_two_keys_and_pads_the_last_block) {
  make();
  bytes k1 = from_hex("11111111111111111111111111111111"), k2 = from_hex("22222222222222222222222222222222");
  bytes cmac = from_hex("FFEEDDCCBBAA99887766554433221100");
  // r_mac is zero and c_mac is not, so chaining a reply from the wrong one would give a different
  // result.
  set_keys(k1, k1, k2, bytes(16, 0));
  memcpy(pd()->sc.c_mac, cmac.data(), 16);
  bytes msg = from_hex("53810F000D0216400102030405060708AB");
  sc_mac(pd(), false, msg.data(), 17);  // a reply: chained from c_mac, stored as r_mac
  bytes first = openssl_aes("aes-128-cbc", k1, cmac, bytes(msg.begin(), msg.begin() + 16));
  // The 17th byte, AB, is followed by the marker 80 and 14 zeros to fill the block. The IV is the
  // encrypted first block, so the second key continues the chain that the first key began.
  bytes last = openssl_aes("aes-128-cbc", k2, first, from_hex("AB800000000000000000000000000000"));
  EXPECT_EQ(hex(b16(pd()->sc.r_mac)), hex(last));
}

TEST_F(osdp_sc, data_encryption_uses_the_complemented_mac_as_iv) {
  make();
  bytes enc = from_hex("0F0E0D0C0B0A09080706050403020100");
  bytes rmac = from_hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  set_keys(enc, enc, enc, rmac);
  bytes data = from_hex("4C455A01000102030405060708090A0B0C0D0E0F800000000000000000000000");
  bytes work = data;
  // sc_encrypt works in place and does not pad, so the data already carries its 80 marker and
  // zeros.
  sc_encrypt(pd(), work.data(), static_cast<int>(work.size()));
  EXPECT_EQ(hex(work), hex(openssl_aes("aes-128-cbc", enc, inverted(rmac), data)));
  // Encryption takes its IV from r_mac and decryption from c_mac, because each side uses the last
  // MAC of the other direction. Making the two equal is what lets one PD object undo its own
  // encryption.
  memcpy(pd()->sc.c_mac, rmac.data(), 16);
  sc_decrypt(pd(), work.data(), static_cast<int>(work.size()));
  EXPECT_EQ(hex(work), hex(data));
}

// With the channel up a command with data goes out as block 0x17, padded, encrypted and MACed.
TEST_F(osdp_sc, secure_command_framing) {
  make();
  bytes enc = from_hex("000102030405060708090A0B0C0D0E0F");
  set_keys(enc, enc, enc, bytes(16, 0x33));
  // Setting the flag is enough to switch packet building to secure mode; the keys were loaded by
  // hand and no handshake took place.
  pd()->flags |= osdp_pd_sc_active;
  struct c {
    int data_len;
    // The marker takes one byte at all times. With 15 bytes it just fits the first block, while 16
    // bytes of data push it into a second one.
    int padded;
  } cases[] = {{4, 16}, {15, 16}, {16, 32}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.data_len);
    osdp_command cmd{};
    cmd.mfg.vendor_code = 0x010203;
    cmd.mfg.length = static_cast<uint8_t>(k.data_len - 4);
    pd()->current_cmd = cmd;
    pd()->cmd_id = CMD_MFG;
    uint8_t buf[512];
    int len = packet_init(pd(), buf, 512);
    // The usual six header bytes are followed by the security block's length and type, which makes
    // 8.
    ASSERT_EQ(len, 8);
    int n = build_command(pd(), buf, len, 512);
    ASSERT_EQ(n, 1 + k.data_len);
    EXPECT_EQ(buf[7], SCS_17);
    int total = packet_finalize(pd(), buf, len + n, 512);
    // The parts are header from SOM to control, security block, command code, padded data, four
    // MAC bytes and CRC. Four bytes of data give 5 + 2 + 1 + 16 + 4 + 2 = 30 in LEN and 31 bytes
    // in all, as LEN leaves out the MARK.
    int expect_len = 5 + 2 + 1 + k.padded + 4 + 2;
    ASSERT_EQ(total, expect_len + 1);
    EXPECT_EQ(buf[3] | buf[4] << 8, expect_len);
    // The command code at index 8 stays readable; encryption starts with the byte after it.
    bytes cipher(buf + 9, buf + 9 + k.padded);
    // Building a command changes c_mac but not r_mac, so the IV stays the complement of 0x33 for
    // all three sizes.
    bytes plain = openssl_aes("aes-128-cbc", enc, inverted(bytes(16, 0x33)), cipher, true);
    ASSERT_EQ(static_cast<int>(plain.size()), k.padded);
    // The vendor code 0x010203 goes out low byte first, so 03 leads the decrypted data.
    EXPECT_EQ(plain[0], 0x03);
    EXPECT_EQ(plain[static_cast<size_t>(k.data_len)], 0x80);
  }
  // a command without data carries block 0x15 and only a MAC
  pd()->cmd_id = CMD_POLL;
  uint8_t buf[512];
  int len = packet_init(pd(), buf, 512);
  int n = build_command(pd(), buf, len, 512);
  EXPECT_EQ(buf[7], SCS_15);
  EXPECT_EQ(packet_finalize(pd(), buf, len + n, 512), 1 + 5 + 2 + 1 + 4 + 2);
}

class osdp_sc_unwrap : public osdp_sc {
 protected:
  // Frames a secure reply the way a PD would, using the panel's own primitives for the cipher steps.
  bytes secure_reply(uint8_t type, int code, const bytes& data) {
    // In the control byte, 0x0C combines the CRC bit 4 with bit 8, which announces a security
    // block. LEN stays zero until the size is known.
    bytes p{0x53, 0x81, 0, 0, static_cast<uint8_t>((pd()->seq & 3) | 0x0C), 0x02, type, static_cast<uint8_t>(code)};
    bytes d = data;
    if (type == SCS_18 && !d.empty()) {
      uint8_t saved[16];
      // The receiver will decrypt with an IV taken from c_mac, but sc_encrypt takes it from r_mac.
      // c_mac is lent to r_mac for this one call and the old value is put back afterwards.
      memcpy(saved, pd()->sc.r_mac, 16);
      memcpy(pd()->sc.r_mac, pd()->sc.c_mac, 16);
      sc_encrypt(pd(), d.data(), static_cast<int>(d.size()));
      memcpy(pd()->sc.r_mac, saved, 16);
    }
    p.insert(p.end(), d.begin(), d.end());
    // The 6 stands for four MAC bytes and two CRC bytes still to come. LEN has to be final before
    // the MAC is computed, because the MAC covers the header too.
    size_t total = p.size() + 6;
    p[2] = static_cast<uint8_t>(total);
    p[3] = static_cast<uint8_t>(total >> 8);
    uint8_t saved_r[16];
    // sc_mac stores a reply's MAC in r_mac. Restoring the old value leaves the panel as it was
    // before the reply arrived, so its own check does the work again from the same start.
    memcpy(saved_r, pd()->sc.r_mac, 16);
    sc_mac(pd(), false, p.data(), static_cast<int>(p.size()));
    // The packet carries the first four bytes of the 16-byte MAC. The CRC is added last and covers
    // them as well.
    p.insert(p.end(), pd()->sc.r_mac, pd()->sc.r_mac + 4);
    memcpy(pd()->sc.r_mac, saved_r, 16);
    uint16_t c = crc16(p, p.size());
    p.push_back(static_cast<uint8_t>(c));
    p.push_back(static_cast<uint8_t>(c >> 8));
    return p;
  }

  void secure_pd() {
    make();
    set_keys(from_hex("000102030405060708090A0B0C0D0E0F"), from_hex("101112131415161718191A1B1C1D1E1F"),
             from_hex("202122232425262728292A2B2C2D2E2F"), bytes(16, 0x44));
    // c_mac and r_mac get different fill values, so using one in place of the other shows up as a
    // bad MAC or bad plain text.
    memset(pd()->sc.c_mac, 0x55, 16);
    pd()->flags |= osdp_pd_sc_active;
    // Replies built by hand in the tests below use sequence 2 to match this.
    pd()->seq = 2;
    pd()->cmd_id = CMD_MFG;
  }

  // Runs both receive stages. The result is the outcome of packet_receive if that is not complete,
  // otherwise what packet_unwrap returns: a length that includes the reply code, or a refusal.
  // reply is written in the second stage.
  int receive(const bytes& wire, uint8_t** reply) {
    ch.push(wire);
    int r = packet_receive(pd());
    if (r != pkt_complete) return r;
    return packet_unwrap(pd(), reply);
  }
};

TEST_F(osdp_sc_unwrap, encrypted_reply_is_verified_and_decrypted) {
  secure_pd();
  bytes data = from_hex("4C455A0100AABBCC80000000000000000");
  // Encryption needs exactly one whole block here: eight data bytes, the 80 marker and zeros.
  data.resize(16);
  uint8_t* reply = nullptr;
  int n = receive(secure_reply(SCS_18, REPLY_MFGREP, data), &reply);
  // The marker and the zeros behind it are stripped after decryption, leaving the code and eight
  // data bytes.
  ASSERT_EQ(n, 9);
  EXPECT_EQ(reply[0], REPLY_MFGREP);
  EXPECT_EQ(hex(bytes(reply + 1, reply + 9)), "4C 45 5A 01 00 AA BB CC");
}

TEST_F(osdp_sc_unwrap, padding_marker_at_the_first_byte_is_tolerated) {
  log_capture log;
  secure_pd();
  bytes data(16, 0);
  data[0] = 0x80;
  uint8_t* reply = nullptr;
  // With the marker in front there is no data at all, so just the reply code is left and the
  // length is 1.
  EXPECT_EQ(receive(secure_reply(SCS_18, REPLY_ACK, data), &reply), 1);
  EXPECT_TRUE(log.has("Received encrypted data block with 0 length; tolerating non-conformance!"));
  EXPECT_TRUE(pd()->flags & osdp_pd_sc_active);
}

// Cipher failures end the channel at once; the other refusals end it when the failed exchange takes the PD offline.
TEST_F(osdp_sc_unwrap, bad_replies_are_refused) {
  struct c {
    const char* name;
    int mutate;  // 0 MAC byte, 1 missing padding marker, 2 plain reply, 3 unknown block type, 4 block 0x16 before SC,
                // 5 handshake block type while the channel is up
    int expect;
    const char* line;
    bool channel_after;
  } cases[] = {
      {"wrong MAC", 0, pkt_rejected, "Invalid MAC; discarding SC", false},
      {"no padding marker", 1, pkt_rejected, "Failed at decrypt; discarding SC", false},
      {"plain reply", 2, pkt_rejected, "Received plain-text message in SC", true},
      {"unknown block type", 3, pkt_rejected, "Invalid SB Type", true},
      {"MAC block without channel", 4, pkt_rejected, "Received invalid secure message!", false},
      {"handshake block inside the channel skips no MAC", 5, pkt_rejected, "Received invalid secure message!", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    secure_pd();
    bytes wire;
    if (k.mutate == 0) {
      wire = secure_reply(SCS_16, REPLY_ACK, {});
      // The third byte from the end is the last MAC byte. The CRC is then recomputed, since
      // otherwise packet_receive would refuse the packet and the MAC check would not be reached.
      wire[wire.size() - 3] ^= 1;
      uint16_t c = crc16(wire, wire.size() - 2);
      wire[wire.size() - 2] = static_cast<uint8_t>(c);
      wire[wire.size() - 1] = static_cast<uint8_t>(c >> 8);
    } else if (k.mutate == 1) {
      // Sixteen bytes of 01 contain no 80 marker. The MAC is correct for them, so the failure
      // comes from removing the padding.
      wire = secure_reply(SCS_18, REPLY_MFGREP, bytes(16, 0x01));
    } else if (k.mutate == 2) {
      wire = reply(1, 2, REPLY_ACK);
    } else if (k.mutate == 3) {
      wire = reply(1, 2, REPLY_ACK, {}, true, {0x02, 0x19});
    } else if (k.mutate == 4) {
      pd()->flags &= ~osdp_pd_sc_active;
      wire = reply(1, 2, REPLY_ACK, {}, true, {0x02, 0x16});
    } else {
      // The block type 0x12 belongs to the handshake and carries no MAC. Accepting it here would
      // let card data into a running channel without verification.
      wire = reply(1, 2, REPLY_FMT, {0, 0, 2, 'h', 'i'}, true, {0x03, 0x12, 0x01});
    }
    uint8_t* r = nullptr;
    EXPECT_EQ(receive(wire, &r), k.expect);
    EXPECT_TRUE(log.has(k.line));
    // In the row that starts without a channel the flag was already cleared, so false there does
    // not mean that the reply ended it.
    EXPECT_EQ((pd()->flags & osdp_pd_sc_active) != 0, k.channel_after);
    osdp_release(ctx);
    ctx = nullptr;
    ch = fake_channel{};
  }
}

TEST_F(osdp_sc_unwrap, plain_ack_to_keyset_installs_the_new_key) {
  log_capture log;
  secure_pd();
  pd()->cmd_id = CMD_KEYSET;
  pd()->state = osdp_state_online;
  bytes key = from_hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  // The key last sent is held apart from scbk and takes its place when the PD acknowledges it.
  memcpy(pd()->sc.keyset_sent, key.data(), 16);
  uint8_t* r = nullptr;
  // Another command refuses a plain ack while the channel is up, as the table above shows; a
  // pending KEYSET is the exception.
  EXPECT_EQ(receive(reply(1, 2, REPLY_ACK), &r), 1);
  EXPECT_TRUE(log.has("SCBK set; restarting SC to verify new SCBK"));
  EXPECT_EQ(hex(b16(pd()->sc.scbk)), hex(key));
  EXPECT_EQ(pd()->state, osdp_state_sc_start);
  // Both flags have to go: the old session keys no longer apply, and with the default-key flag
  // still set the next handshake would derive its keys from the default key instead of the new
  // one.
  EXPECT_FALSE(pd()->flags & (osdp_pd_sc_active | osdp_pd_scbk_d_in_use));
}

TEST_F(osdp_sc, keyset_refused_under_enforce_secure_takes_the_pd_offline) {
  log_capture log;
  make(static_cast<int>(osdp_flag_enforce_secure), scbk_d.data());
  pd()->state = osdp_state_sc_keyset;
  // The channel flag is needed for the command to go out at all, since KEYSET cannot be built
  // without a secure channel.
  pd()->flags |= osdp_pd_sc_active | osdp_pd_scbk_d_in_use;
  bytes k = from_hex("000102030405060708090A0B0C0D0E0F");
  set_keys(k, k, k, k);
  bytes c = next_sent(3);
  ASSERT_EQ(code_of(c), CMD_KEYSET);
  // The test answers without a MAC; the packet layer refuses that, which is a failed exchange: offline either way.
  pd()->flags &= ~osdp_pd_sc_active;
  answer(REPLY_NAK, {1});
  osdp_refresh(ctx);
  EXPECT_TRUE(log.has("Failed to set SCBK; Set PD offline due to ENFORCE_SECURE"));
  EXPECT_EQ(pd()->state, osdp_state_offline);
}

// Each context owns its cipher state: two panels on two threads never disturb each other.
TEST(osdp_sc_threads, contexts_on_two_threads_compute_independently) {
  // Computes reference results once, then repeats the same work 2000 times and compares. Any
  // cipher state shared between contexts would mix two different keys and sooner or later change a
  // result.
  auto worker = [](uint8_t seed, bool* ok) {
    fake_channel ch;
    osdp_pd_info info;
    info.channel = ch.channel();
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(seed + i);
    info.scbk = key;
    osdp* ctx = osdp_setup(&info);
    osdp_pd* pd = &ctx->pds[0];
    for (int i = 0; i < 8; i++) pd->sc.rnd_a[i] = seed;
    sc_derive_keys(pd);
    uint8_t msg[40];
    for (int i = 0; i < 40; i++) msg[i] = static_cast<uint8_t>(seed ^ i);
    sc_mac(pd, true, msg, 40);
    uint8_t expect_mac[16];
    memcpy(expect_mac, pd->sc.c_mac, 16);
    uint8_t data[64];
    memcpy(data, msg, 40);
    // Encryption needs whole blocks, so 40 bytes are filled up to 64. Plain zeros will do, as
    // nothing here removes the padding.
    memset(data + 40, 0, 24);
    sc_encrypt(pd, data, 64);
    uint8_t expect_enc[64];
    memcpy(expect_enc, data, 64);
    *ok = true;
    for (int round = 0; round < 2000 && *ok; round++) {
      sc_derive_keys(pd);
      // r_mac feeds both the MAC chain and the encryption IV. Setting it to zero before each step
      // recreates the state in which the reference values were made.
      memset(pd->sc.r_mac, 0, 16);
      sc_mac(pd, true, msg, 40);
      memcpy(data, msg, 40);
      memset(data + 40, 0, 24);
      memset(pd->sc.r_mac, 0, 16);
      sc_encrypt(pd, data, 64);
      memset(pd->sc.r_mac, 0, 16);
      if (memcmp(pd->sc.c_mac, expect_mac, 16) != 0 || memcmp(data, expect_enc, 64) != 0) *ok = false;
    }
    osdp_release(ctx);
  };
  bool ok_a = false, ok_b = false;
  // The two seeds give different keys, random numbers and messages, so interference cannot go
  // unnoticed because both threads happen to compute the same thing.
  std::thread a(worker, 0x10, &ok_a);
  std::thread b(worker, 0xA0, &ok_b);
  // The flags are plain bools written by the threads, so they may be read only after both joins.
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}
