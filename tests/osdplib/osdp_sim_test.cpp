// The control panel against the independent PD simulator over a socket pair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "osdp_sim_link.h"

using namespace osdp_test;

namespace {

// The same key in two forms that must stay in step: these bytes go to the panel through setup(),
// and own_key_hex below goes to the simulator through its JSON config. The hex is in lower case
// because it is also compared as text with the trace, whose digits are lower case.
const uint8_t own_key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const char* own_key_hex = "102132435465768798a9bacbdcedfe0f";

// extra is pasted in just before the closing brace, so it must start with a comma: passing ,
// "chlng": "nak" gives {"pdcap":"secure","scbk":"1021...0f", "chlng": "nak"}. An empty extra
// leaves a valid object with two members.
std::string key_config(const std::string& extra = "") {
  return std::string("{\"pdcap\":\"secure\",\"scbk\":\"") + own_key_hex + "\"" + extra + "}";
}

}  // namespace

// The log capture is declared before the link in these tests, so it is destroyed after it and
// still exists while the link's destructor stops the simulator and releases the panel.
TEST(osdp_sim, comes_online_with_identity_and_capabilities) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(R"({"serial": 305419896, "model": 9})"));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  EXPECT_EQ(s.pd()->id.vendor_code, 0x5A454C);
  EXPECT_EQ(s.pd()->id.model, 9);
  EXPECT_EQ(s.pd()->id.serial_number, 305419896u);
  EXPECT_EQ(s.pd()->id.firmware_version, 0x010203);
  EXPECT_EQ(s.pd()->cap[1].num_items, 4);
  EXPECT_EQ(s.pd()->peer_rx_size, 512);
  s.run_for(200);
  EXPECT_TRUE(s.online());
  // The trace is loaded by stop(), so it must run before s.trace or of_code() is read. It also
  // sets ctx to null, which is why the checks through pd() and online() come before it.
  s.stop();
  ASSERT_GE(s.trace.size(), 5u);
  EXPECT_EQ(s.trace[0].code, 0x60);
  EXPECT_EQ(s.trace[0].seq, 0);
  EXPECT_EQ(s.trace[1].code, 0x61);
  EXPECT_EQ(s.trace[2].code, 0x62);
  // One poll opens the start-up sequence ahead of 0x61 and 0x62; the others have to come from the
  // time after the panel went online, mostly the 200 ms run above.
  EXPECT_GE(s.of_code(0x60).size(), 4u) << "polled while online";
}

TEST(osdp_sim, busy_reply_makes_the_same_command_repeat_with_its_sequence) {
  log_capture log;
  sim_link s;
  // The simulator answers 0x61 with busy twice and then properly, which gives two log lines and
  // three traced commands. Equal sequence numbers show that a busy reply does not move the
  // sequence on.
  ASSERT_TRUE(s.setup(R"({"busy": {"0x61": 2}})"));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  EXPECT_EQ(log.count("PD busy; retry last command"), 2);
  s.stop();
  auto ids = s.of_code(0x61);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].seq, ids[1].seq);
  EXPECT_EQ(ids[1].seq, ids[2].seq);
}

TEST(osdp_sim, nak_and_silence_keep_the_pd_offline) {
  struct c {
    const char* name;
    const char* config;
    const char* line;
  } cases[] = {
      {"nak to ID", R"({"nak": {"0x61": 3}})", "Unexpected REPLY(41) for cmd CMD_ID"},
      {"silent to CAP", R"({"silent": ["0x62"]})", "Response timeout for CMD(62)"},
      {"silent to everything", R"({"silent_all": true})", "Response timeout for CMD(60)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(k.config));
    // The 2000 ms are panel time. While a reply is awaited, run_until() advances the clock only
    // after the simulator has logged the command, so a timeout here means that the command arrived
    // and was left unanswered, not that Python was slow to start.
    EXPECT_TRUE(s.run_until([&] { return s.pd()->state == osdp_state_offline; }, 2000));
    EXPECT_TRUE(log.has(k.line));
    EXPECT_FALSE(s.online());
  }
}

TEST(osdp_sim, capability_variants) {
  struct c {
    const char* name;
    const char* config;
    // Expected peer_rx_size; it stays 0 when the PD's capability list does not mention a buffer
    // size.
    uint16_t rx_size;
    // Being capable is separate from having a channel: the second case sets the flag, yet no key
    // was passed to setup(), so osdp_pd_sc_active must stay clear at the end of the loop.
    bool sc_capable;
  } cases[] = {
      {"basic", R"({"pdcap": "basic"})", 512, false},
      {"secure without a key at the panel", R"({"pdcap": "secure"})", 512, true},
      {"small receive buffer", R"({"pdcap": "small_buffer"})", 128, false},
      {"no buffer size reported", R"({"pdcap": [[3, 1, 0]]})", 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_link s;
    ASSERT_TRUE(s.setup(k.config));
    ASSERT_TRUE(s.run_until([&] { return s.online(); }));
    EXPECT_EQ(s.pd()->peer_rx_size, k.rx_size);
    EXPECT_EQ((s.pd()->flags & osdp_pd_sc_capable) != 0, k.sc_capable);
    // A manufacturer command is sent to show that traffic still flows with the receive size just
    // learned, even 0 or 128. Whatever report comes back is enough; its content is not examined
    // here.
    osdp_command c{};
    c.kind = OSDP_CMD_MFG;
    c.mfg.vendor_code = 0x5A454C;
    c.mfg.command = 0x19;
    ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
    ASSERT_TRUE(s.run_until([&] { return !s.reports.empty(); }, 1000));
    EXPECT_TRUE(s.online());
    EXPECT_FALSE(s.pd()->flags & osdp_pd_sc_active);
  }
}

TEST(osdp_sim, card_reads_keypad_status_and_manufacturer_replies_become_reports) {
  sim_link s;
  // The events are expected as reports in the order listed, so entry n of the array is checked as
  // r[n] below. The codes 73 and 74 are decimal because JSON has no hex numbers; they are 0x49 and
  // 0x4A.
  ASSERT_TRUE(s.setup(R"({"events": [
      {"kind": "raw", "format": 1, "bits": 26, "data": "a1b2c3c0"},
      {"kind": "fmt", "direction": 0, "text": "04A1B2C3,ISO14443A:payload"},
      {"kind": "keypad", "keys": "12#"},
      {"kind": "reply", "code": 73, "data": "00010001"},
      {"kind": "reply", "code": 74, "data": "0100"},
      {"kind": "mfgrep", "command": 1, "data": "0004000000"}],
    "mfg": {"0x19": {"data": "0053455231323300"}}})"));
  // The six event reports must be in before the two commands are submitted. Otherwise a command's
  // reply could land among them and shift the fixed indices used below.
  ASSERT_TRUE(s.run_until([&] { return s.reports.size() >= 6; }));
  osdp_command c{};
  c.kind = OSDP_CMD_STATUS;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  c = {};
  c.kind = OSDP_CMD_MFG;
  c.mfg.vendor_code = 0x5A454C;
  c.mfg.command = 0x19;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  // Two more reports, eight in total: the status reply becomes r[6] and the manufacturer reply
  // r[7], in the order of submission.
  ASSERT_TRUE(s.run_until([&] { return s.reports.size() >= 8; }));
  EXPECT_TRUE(s.online());

  const auto& r = s.reports;
  EXPECT_EQ(r[0].kind, OSDP_REPORT_CARD_READ);
  EXPECT_EQ(r[0].card_read.format, 1);
  EXPECT_EQ(r[0].card_read.length, 26);
  EXPECT_EQ(r[0].card_read.data[0], 0xA1);
  EXPECT_EQ(r[1].kind, OSDP_REPORT_CARD_READ);
  EXPECT_EQ(r[1].card_read.format, OSDP_CARD_FMT_ASCII);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r[1].card_read.data), r[1].card_read.length),
            "04A1B2C3,ISO14443A:payload");
  EXPECT_EQ(r[2].kind, OSDP_REPORT_KEY_PRESS);
  EXPECT_EQ(r[2].key_press.count, 3);
  EXPECT_EQ(r[2].key_press.data[2], '#');
  EXPECT_EQ(r[3].kind, OSDP_REPORT_IO_STATUS);
  EXPECT_EQ(r[3].io_status.which, 0);
  // Byte n of the reply becomes bit n of the mask: the data 00 01 00 01 sets bits 1 and 3, giving
  // 0b1010. In the same way 01 00 gives 0b01 for r[4].
  EXPECT_EQ(r[3].io_status.mask, 0b1010);
  EXPECT_EQ(r[4].kind, OSDP_REPORT_IO_STATUS);
  EXPECT_EQ(r[4].io_status.which, 1);
  EXPECT_EQ(r[4].io_status.mask, 0b01);
  EXPECT_EQ(r[5].kind, OSDP_REPORT_MFG_REPLY);
  EXPECT_EQ(r[5].mfg_reply.length, 5);
  EXPECT_EQ(r[6].kind, OSDP_REPORT_LOCAL_STATUS);
  EXPECT_EQ(r[6].local_status.power, 1);
  EXPECT_EQ(r[7].kind, OSDP_REPORT_MFG_REPLY);
  EXPECT_EQ(r[7].mfg_reply.command, 0x19);
  EXPECT_EQ(r[7].mfg_reply.length, 8);
  // The configured reply 0053455231323300 is eight bytes long; byte 0 is 00 and byte 1 is 0x53,
  // the letter S.
  EXPECT_EQ(r[7].mfg_reply.data[1], 'S');
}

// ---- secure channel ----

TEST(osdp_sim, secure_channel_with_the_pd_key_protects_commands_and_replies) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(key_config(R"(, "mfg": {"0x02": {"data": "00010203040506070809"}})"), 0, own_key));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  EXPECT_TRUE(log.has("SC Active"));
  ASSERT_TRUE(s.pd()->flags & osdp_pd_sc_active);
  EXPECT_FALSE(s.pd()->flags & osdp_pd_scbk_d_in_use);
  osdp_command c{};
  c.kind = OSDP_CMD_MFG;
  c.mfg.vendor_code = 0x5A454C;
  c.mfg.command = 0x02;
  c.mfg.length = 20;
  // Twenty known bytes from 'a' to 't', so that the start of the decrypted command can be
  // recognised in the simulator's trace.
  for (int i = 0; i < 20; i++) c.mfg.data[i] = static_cast<uint8_t>('a' + i);
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  ASSERT_TRUE(s.run_until([&] { return !s.reports.empty(); }, 1000));
  EXPECT_EQ(s.reports[0].mfg_reply.length, 10);
  // The configured reply holds the bytes 00 to 09, so the tenth byte being 9 shows that the panel
  // recovered the reply's data down to its end.
  EXPECT_EQ(s.reports[0].mfg_reply.data[9], 9);
  s.run_for(300);
  EXPECT_TRUE(s.online());
  EXPECT_TRUE(s.pd()->flags & osdp_pd_sc_active);
  s.stop();
  auto chl = s.of_code(0x76);
  // A single challenge for the whole run means that the channel set up at the start carried the
  // command and the 300 ms of polling without being rebuilt.
  ASSERT_EQ(chl.size(), 1u);
  auto mfg = s.of_code(0x80);
  ASSERT_EQ(mfg.size(), 1u);
  EXPECT_EQ(mfg[0].scb, 0x17) << "command data travels encrypted";
  // Ten hex digits are five bytes: 4c 45 5a is the vendor code 0x5A454C with its lowest byte
  // first, 02 is the command and 61 is 'a', the first data byte.
  EXPECT_EQ(mfg[0].data.substr(0, 10), "4c455a0261") << "the PD decrypted what the panel sent";
  auto polls = s.of_code(0x60);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().scb, 0x15) << "commands without data carry a MAC";
}

TEST(osdp_sim, default_key_fallback_installs_the_pd_key_with_keyset) {
  log_capture log;
  sim_link s;
  // The PD still has only the default key; the panel's own key is not known to it (NAK 5 to the CHLNG).
  ASSERT_TRUE(s.setup(R"({"pdcap": "secure"})", static_cast<int>(osdp_flag_install_mode), own_key));
  // The last condition matters: a channel on the default key also sets osdp_pd_sc_active. The wait
  // ends once the channel runs on the installed key, which takes three handshakes and a key set,
  // hence the longer limit of 8000 ms.
  ASSERT_TRUE(s.run_until([&] {
    return s.online() && (s.pd()->flags & osdp_pd_sc_active) && !(s.pd()->flags & osdp_pd_scbk_d_in_use);
  }, 8000));
  EXPECT_TRUE(log.has("CHLNG refused. Retry with SCBK-D"));
  EXPECT_TRUE(log.has("SC ACtive with SCBK-D. Set SCBK"));
  EXPECT_TRUE(log.has("SCBK set; restarting SC to verify new SCBK"));
  EXPECT_EQ(memcmp(s.pd()->sc.scbk, own_key, 16), 0);
  s.stop();
  auto ks = s.of_code(0x75);
  ASSERT_EQ(ks.size(), 1u);
  // The key set command starts with 01, the key type, and 10, the length 16 in hex, followed by
  // the sixteen key bytes. It travels encrypted, as the 0x17 below shows, under the channel that
  // the default key opened.
  EXPECT_EQ(ks[0].data, std::string("0110") + own_key_hex);
  EXPECT_EQ(ks[0].scb, 0x17);
  EXPECT_EQ(s.of_code(0x76).size(), 3u) << "own key (refused), default key, then the new key";
}

TEST(osdp_sim, keyset_refused_leaves_the_default_key_channel_up) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(R"({"pdcap": "secure", "keyset": "nak"})", static_cast<int>(osdp_flag_install_mode), own_key));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }, 8000));
  EXPECT_TRUE(log.has("Failed to set SCBK; continue with SCBK-D"));
  // Both flags together describe the result: the channel is up, but on the default key. The
  // refused key set must not cost the PD its channel, and the 300 ms run that follows checks that
  // the PD also stays online.
  EXPECT_TRUE(s.pd()->flags & osdp_pd_sc_active);
  EXPECT_TRUE(s.pd()->flags & osdp_pd_scbk_d_in_use);
  s.run_for(300);
  EXPECT_TRUE(s.online());
}

// A key set by the caller is taken once the PD acknowledges it, in plain text or inside the channel,
// and a new handshake proves it.
TEST(osdp_sim, caller_keyset_acknowledged_restarts_the_channel_with_the_new_key) {
  // The two modes differ in how the simulator acknowledges the key set. The panel has to accept
  // either form and end up in the same state.
  for (const char* mode : {"ack", "plain_ack"}) {
    SCOPED_TRACE(mode);
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(key_config(std::string(", \"keyset\": \"") + mode + "\""), 0, own_key));
    ASSERT_TRUE(s.run_until([&] { return s.online() && (s.pd()->flags & osdp_pd_sc_active); }));
    uint8_t next_key[16];
    // The bytes C0 to CF share nothing with own_key, so the memcmp below can succeed only if the
    // panel really replaced its key.
    for (int i = 0; i < 16; i++) next_key[i] = static_cast<uint8_t>(0xC0 + i);
    osdp_command c{};
    c.kind = OSDP_CMD_KEYSET;
    c.keyset.type = 1;
    c.keyset.length = 16;
    memcpy(c.keyset.data, next_key, 16);
    ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
    // This wait has to come first. The condition of the next one already holds on the old channel,
    // so without the log line the test could move on before the key set was acknowledged.
    ASSERT_TRUE(s.run_until([&] { return log.has("SCBK set; restarting SC to verify new SCBK"); }, 1000));
    ASSERT_TRUE(s.run_until([&] { return s.online() && (s.pd()->flags & osdp_pd_sc_active); }));
    EXPECT_EQ(memcmp(s.pd()->sc.scbk, next_key, 16), 0);
    s.run_for(200);
    EXPECT_TRUE(s.online());
    s.stop();
    EXPECT_EQ(s.of_code(0x76).size(), 2u) << "a second handshake verifies the new key";
  }
}

TEST(osdp_sim, master_key_keyset_installs_the_diversified_key) {
  log_capture log;
  sim_link s;
  // The fixed cuid makes the derived key predictable. Its complement is fefdfcfbfaf9f8f7, so the
  // block encrypted under the master key is 0102030405060708fefdfcfbfaf9f8f7.
  ASSERT_TRUE(s.setup(key_config(R"(, "cuid": "0102030405060708")"), 0, own_key));
  ASSERT_TRUE(s.run_until([&] { return s.online() && (s.pd()->flags & osdp_pd_sc_active); }));
  const uint8_t master[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                              0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
  osdp_command c{};
  c.kind = OSDP_CMD_KEYSET;
  // Type 0 hands the panel a master key, where type 1 is the channel key itself. What reaches the
  // PD is a type 1 key set with the derived key, as the leading 01 in the traced data shows; the
  // master key does not appear in it.
  c.keyset.type = 0;
  c.keyset.length = 16;
  memcpy(c.keyset.data, master, 16);
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  // The warning is expected straight after osdp_submit(), with no refresh in between, so it must
  // be logged by the submit call and not when the command goes out.
  EXPECT_TRUE(log.has("master_key based key set is a global command; all connected PDs will be affected."));
  ASSERT_TRUE(s.run_until([&] { return log.has("SCBK set; restarting SC to verify new SCBK"); }, 1000));
  ASSERT_TRUE(s.run_until([&] { return s.online() && (s.pd()->flags & osdp_pd_sc_active); }));
  s.stop();
  auto ks = s.of_code(0x75);
  ASSERT_EQ(ks.size(), 1u);
  // AES-128(master, cuid | ~cuid), the value the openssl cross-check confirms for this master key and cuid
  EXPECT_EQ(ks[0].data, "011090d53fcda5f7bc0547a700069af2fc46");
}

TEST(osdp_sim, handshake_outcomes_with_and_without_enforce_secure) {
  const int enforce = static_cast<int>(osdp_flag_enforce_secure);
  struct c {
    const char* name;
    std::string config;
    int flags;
    int state;
    const char* line;
    // An exact count, which works because the simulator is stopped right after the outcome. Any
    // longer run without enforcement would add the challenges of later retries. With silence the
    // panel asks twice before it goes on in clear, but once when the secure channel is enforced.
    size_t challenges;  // CHLNG commands seen before the outcome
  } cases[] = {
      {"CHLNG refused", key_config(R"(, "chlng": "nak")"), 0, osdp_state_online, "CHLNG failed. Online without SC", 1},
      {"CHLNG refused, enforced", key_config(R"(, "chlng": "nak")"), enforce, osdp_state_offline,
       "CHLNG failed. Set PD offline due to ENFORCE_SECURE", 1},
      {"no answer to CHLNG", key_config(R"(, "chlng": "silent")"), 0, osdp_state_online, "SC Failed. Online without SC",
       2},
      {"no answer to CHLNG, enforced", key_config(R"(, "chlng": "silent")"), enforce, osdp_state_offline,
       "SC Failed. Set PD offline due to ENFORCE_SECURE", 1},
      {"SCRYPT refused", key_config(R"(, "scrypt": "nak")"), 0, osdp_state_online, "SCRYPT failed. Online without SC",
       1},
      {"SCRYPT refused, enforced", key_config(R"(, "scrypt": "nak")"), enforce, osdp_state_offline,
       "SCRYPT failed. Set PD offline due to ENFORCE_SECURE", 1},
      {"PD holds another key", R"({"pdcap": "secure", "scbk": "00112233445566778899aabbccddeeff", "accept_scbk_d": false})",
       0, osdp_state_online, "SC Failed. Online without SC", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(k.config, k.flags, own_key));
    EXPECT_TRUE(s.run_until([&] { return log.has(k.line); }, 3000));
    // The other cases fail by a refusal or by silence. In this one the PD does answer the
    // challenge, and the panel itself finds that the cryptogram does not fit its key, so an extra
    // line is expected.
    if (std::string(k.name) == "PD holds another key") {
      EXPECT_TRUE(log.has("Failed to verify PD cryptogram"));
    }
    // run_until() returns straight after the refresh in which the line appeared. One more refresh,
    // with the clock unchanged, lets the panel complete the change of state before it is compared.
    osdp_refresh(s.ctx);
    EXPECT_EQ(s.pd()->state, k.state);
    EXPECT_FALSE(s.pd()->flags & osdp_pd_sc_active);
    s.stop();
    EXPECT_EQ(s.of_code(0x76).size(), k.challenges);
  }
}

TEST(osdp_sim, online_without_sc_retries_the_handshake_after_600_ms) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(key_config(R"(, "chlng": "nak")"), 0, own_key));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  // The wait starts when the PD has come online in clear, so 1000 ms of panel time leaves room for
  // the 600 ms delay and little more.
  ASSERT_TRUE(s.run_until([&] { return log.has("Retry SC after retry timeout"); }, 1000));
  EXPECT_GE(log.count("CHLNG failed. Online without SC"), 1);
}

TEST(osdp_sim, wrong_mac_from_the_pd_ends_the_channel) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(key_config(R"(, "bad_mac": true)"), 0, own_key));
  ASSERT_TRUE(s.run_until([&] { return log.has("Invalid MAC; discarding SC"); }));
  // The flag is checked before the extra refresh: it must be cleared by the time the bad MAC is
  // logged. The move to the offline state may take one refresh more.
  EXPECT_FALSE(s.pd()->flags & osdp_pd_sc_active);
  osdp_refresh(s.ctx);
  EXPECT_EQ(s.pd()->state, osdp_state_offline);
}

TEST(osdp_sim, plain_reply_inside_the_channel_is_refused) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(key_config(R"(, "plain_reply_in_sc": true)"), 0, own_key));
  // Going offline is what ends the exchange here: a reply in clear is not taken as an answer once
  // the channel is up, even though the PD that sent it holds the right key.
  ASSERT_TRUE(s.run_until([&] { return log.has("Received plain-text message in SC"); }));
  osdp_refresh(s.ctx);
  EXPECT_EQ(s.pd()->state, osdp_state_offline);
}

// ---- file transfer ----

namespace {

// A file held in memory as the source of an upload. The close count lets the tests check that the
// panel closes the file exactly once, after success, failure and cancelling alike.
struct mem_file {
  std::string data;
  int closes = 0;
  int opens = 0;
};

// The callbacks capture nothing and reach the file through the user pointer, which does not own
// it. The mem_file must therefore stay alive as long as the returned operations are in use.
osdp_file make_file_ops(mem_file* m) {
  osdp_file f{};
  f.user = m;
  f.open = [](void* u, int, int* size) {
    auto* mf = static_cast<mem_file*>(u);
    mf->opens++;
    *size = static_cast<int>(mf->data.size());
    return 0;
  };
  f.read = [](void* u, void* buf, int len, int off) {
    auto* mf = static_cast<mem_file*>(u);
    if (off < 0 || off >= static_cast<int>(mf->data.size())) return -1;
    // The last read is cut to what is left: at offset 958 of 1000 bytes a request for 479 returns
    // 42. An offset at or past the end was already refused with -1 above, so the count is positive
    // whenever len is.
    int n = std::min(len, static_cast<int>(mf->data.size()) - off);
    memcpy(buf, mf->data.data() + off, static_cast<size_t>(n));
    return n;
  };
  // Writing fails on purpose, since the panel is the sender in these tests and should only read.
  f.write = [](void*, const void*, int, int) { return -1; };
  f.close = [](void* u) {
    static_cast<mem_file*>(u)->closes++;
    return 0;
  };
  return f;
}

std::string compact_hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned: with a signed char, a byte from 0x80 up would give a
  // negative index into the digit table. Each byte becomes two lower-case digits, the form in
  // which the trace holds its data.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads four bytes, lowest first, from hex text; byte_at counts bytes, so the digits start at
// twice that. The bytes e8 03 00 00 give 0x3e8 = 1000. A fragment's data starts with the file id
// in byte 0, the total size in bytes 1 to 4, the offset in 5 to 8 and the fragment length in 9 and
// 10.
int field_u32(const std::string& hexdata, int byte_at) {
  unsigned v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | std::stoul(hexdata.substr(static_cast<size_t>((byte_at + i) * 2), 2), nullptr, 16);
  return static_cast<int>(v);
}

// The two-byte counterpart of field_u32(), also lowest byte first: df 01 gives 0x01df = 479.
int field_u16(const std::string& hexdata, int byte_at) {
  return static_cast<int>(std::stoul(hexdata.substr(static_cast<size_t>(byte_at * 2 + 2), 2), nullptr, 16) << 8 |
                          std::stoul(hexdata.substr(static_cast<size_t>(byte_at * 2), 2), nullptr, 16));
}

}  // namespace

TEST(osdp_sim, thousand_byte_file_goes_in_479_byte_fragments) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup("{}"));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  mem_file m;
  // The pattern repeats after 256 bytes, and 479 is not a multiple of 256. Fragments stored at the
  // wrong place would therefore show up when the received file is compared.
  for (int i = 0; i < 1000; i++) m.data += static_cast<char>(i * 7 + 3);
  osdp_file f = make_file_ops(&m);
  // The panel works on this very object, so f.state shows the progress of the transfer. It has to
  // be set before the submit, which opens the file and logs its size at once.
  s.pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 255;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  EXPECT_TRUE(log.has("TX_init: Starting file transfer of size: 1000"));
  // The wait ends on success and on failure alike, so the state is checked separately afterwards.
  ASSERT_TRUE(s.run_until([&] { return f.state != osdp_file_in_progress; }));
  EXPECT_EQ(f.state, osdp_file_done);
  EXPECT_EQ(m.closes, 1);
  EXPECT_TRUE(log.has("Stat_Decode: File transfer complete"));
  s.run_for(100);
  EXPECT_TRUE(s.online());
  s.stop();
  auto ft = s.of_code(0x7C);
  ASSERT_EQ(ft.size(), 3u);
  // 1000 bytes are split into 479 + 479 + 42, and each offset is the sum of the lengths before it.
  const int offsets[] = {0, 479, 958};
  const int lengths[] = {479, 479, 42};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ft[i].data.substr(0, 2), "ff");
    EXPECT_EQ(field_u32(ft[i].data, 1), 1000);
    EXPECT_EQ(field_u32(ft[i].data, 5), offsets[i]);
    EXPECT_EQ(field_u16(ft[i].data, 9), lengths[i]);
  }
  EXPECT_EQ(s.final_file, compact_hex(m.data));
}

TEST(osdp_sim, file_transfer_over_the_secure_channel) {
  sim_link s;
  ASSERT_TRUE(s.setup(key_config(), 0, own_key));
  ASSERT_TRUE(s.run_until([&] { return s.online() && (s.pd()->flags & osdp_pd_sc_active); }));
  mem_file m;
  for (int i = 0; i < 1000; i++) m.data += static_cast<char>(i * 13);
  osdp_file f = make_file_ops(&m);
  s.pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 3;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  ASSERT_TRUE(s.run_until([&] { return f.state != osdp_file_in_progress; }));
  EXPECT_EQ(f.state, osdp_file_done);
  EXPECT_TRUE(s.pd()->flags & osdp_pd_sc_active);
  s.stop();
  auto ft = s.of_code(0x7C);
  ASSERT_EQ(ft.size(), 3u);
  // Two bytes fewer than in clear. The file still needs three fragments, since two of 477 bytes
  // cover 954 of the 1000.
  EXPECT_EQ(field_u16(ft[0].data, 9), 477) << "the secure channel leaves room for MAC and padding";
  EXPECT_EQ(s.final_file, compact_hex(m.data));
}

TEST(osdp_sim, unacknowledged_fragments_end_in_abort) {
  struct c {
    const char* name;
    const char* config;
    // Eleven is the first attempt plus ten repeats, after which the panel gives up and sends one
    // abort, 0xA2.
    size_t fragments;  // FILETRANSFER commands before the ABORT
  } cases[] = {
      {"ACK instead of FTSTAT", R"({"filetransfer_reply": "ack"})", 11},
      {"silence to FILETRANSFER", R"({"silent": ["0x7C"]})", 11},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(k.config));
    ASSERT_TRUE(s.run_until([&] { return s.online(); }));
    mem_file m;
    m.data.assign(1000, 'x');
    osdp_file f = make_file_ops(&m);
    s.pd()->file = &f;
    osdp_command c{};
    c.kind = OSDP_CMD_FILE_TX;
    c.file_tx.id = 255;
    ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
    ASSERT_TRUE(s.run_until([&] { return f.state != osdp_file_in_progress; }, 20000));
    // An abandoned transfer ends as idle, not done, and its file is closed all the same.
    EXPECT_EQ(f.state, osdp_file_idle);
    EXPECT_EQ(m.closes, 1);
    EXPECT_TRUE(log.has("Aborting transfer of file fd:255"));
    // The failed replies may have taken the PD offline, so it gets time to come back. The result
    // is ignored here because the check after the next run covers it.
    s.run_until([&] { return s.online(); }, 2000);
    s.run_for(100);
    EXPECT_TRUE(s.online());
    s.stop();
    auto ft = s.of_code(0x7C);
    ASSERT_EQ(ft.size(), k.fragments);
    for (const auto& t : ft) EXPECT_EQ(field_u32(t.data, 5), 0) << "the same fragment is retried";
    EXPECT_EQ(s.of_code(0xA2).size(), 1u);
  }
}

namespace {

// Everything is copied out of the link, which is gone when send_file() returns. If the set-up
// fails, the defaults stay, among them online_after false and an empty fragment list.
struct transfer_outcome {
  int state = -1;
  int closes = 0;
  std::vector<trace_entry> fragments;
  std::vector<trace_entry> trace;
  std::string received;
  int files = 0;
  int seq_naks = 0;
  uint64_t panel_ms = 0;  // panel time from submit to the end
  bool online_after = false;
};

transfer_outcome send_file(const std::string& config, const std::string& data, log_capture& log, int uploads = 1) {
  transfer_outcome out;
  sim_link s;
  if (!s.setup(config) || !s.run_until([&] { return s.online(); })) return out;
  mem_file m;
  m.data = data;
  osdp_file f = make_file_ops(&m);
  s.pd()->file = &f;
  for (int i = 0; i < uploads; i++) {
    // The same osdp_file serves every upload, so what the previous one left behind is cleared
    // before the next submit.
    osdp_file_reset(&f);
    osdp_command c{};
    c.kind = OSDP_CMD_FILE_TX;
    c.file_tx.id = 255;
    // A PD may have gone offline at the end of the previous upload, so each one starts by waiting
    // until it is online.
    if (!s.run_until([&] { return s.online(); }, 5000) || osdp_submit(s.ctx, 0, &c) != 0) return out;
    uint64_t start = s.clk.now;
    s.run_until([&] { return f.state != osdp_file_in_progress; }, 30000);
    // Panel time, not real time, and overwritten by each upload, so the last one counts.
    out.panel_ms = s.clk.now - start;
    out.state = f.state;
  }
  // If the log never mentions a restart, this simply runs for the full 3000 ms. That quiet time is
  // useful too: a fragment sent again after the end of the transfer would reach the trace and be
  // counted.
  s.run_until([&] { return log.has("PD restarts") && s.online(); }, 3000);
  s.run_for(200);
  out.online_after = s.online();
  out.closes = m.closes;
  s.stop();
  out.fragments = s.of_code(0x7C);
  out.trace = s.trace;
  out.received = s.final_file;
  out.files = s.files;
  out.seq_naks = s.seq_naks;
  (void)log;
  return out;
}

// Each byte is 31 more than the one before, modulo 256: it starts 7, 38, 69, and 255 at index 8 is
// followed by 30. All 256 values occur before the pattern repeats.
std::string pattern(size_t n) {
  std::string d;
  for (size_t i = 0; i < n; i++) d += static_cast<char>(i * 31 + 7);
  return d;
}

}  // namespace

// The PD's FTSTAT status decides how a transfer ends: an acknowledged fragment never goes out again.
TEST(osdp_sim, ftstat_status_table) {
  const std::string data = pattern(1000);
  struct c {
    const char* name;
    const char* config;
    int state;
    size_t data_fragments;  // FILETRANSFERs that carry bytes
    // Sent while the PD reports that it is still finishing, to ask for its status again. With
    // ftstat_finishing_rounds at 2 three are expected: two that are answered with 3 again and one
    // that gets the final status.
    size_t idle_fragments;  // FILETRANSFERs of size 0
    const char* line;
    bool whole;  // the PD holds the file
  } cases[] = {
      {"1: processed", "{}", osdp_file_done, 3, 0, "Stat_Decode: File transfer complete", true},
      {"0 after the last fragment", R"({"ftstat_final": 0})", osdp_file_done, 3, 0, "Stat_Decode: File transfer complete",
       true},
      {"2: processed, restarting", R"({"ftstat_final": 2})", osdp_file_done, 3, 0, "PD restarts", true},
      {"3: finishing, then 1", R"({"ftstat_final": 3, "ftstat_finishing_rounds": 2})", osdp_file_done, 3, 3,
       "Stat_Decode: File transfer complete", true},
      {"3: finishing, then 2", R"({"ftstat_final": 3, "ftstat_done": 2})", osdp_file_done, 3, 2, "PD restarts", true},
      {"-1 for the first fragment", R"({"ftstat_fail": 1})", osdp_file_idle, 1, 0,
       "PD ended the transfer with status -1 at offset 0", false},
      {"-3 for the second fragment", R"({"ftstat_error": {"fragment": 1, "status": -3}})", osdp_file_idle, 2, 0,
       "PD ended the transfer with status -3 at offset 479", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    transfer_outcome o = send_file(k.config, data, log);
    EXPECT_EQ(o.state, k.state);
    EXPECT_EQ(o.closes, 1);
    EXPECT_TRUE(log.has(k.line));
    size_t with_data = 0, idle = 0;
    // The conditional picks the counter to raise: a length other than 0 counts as data, a length
    // of 0 as idle.
    for (const auto& t : o.fragments) (field_u16(t.data, 9) ? with_data : idle)++;
    EXPECT_EQ(with_data, k.data_fragments);
    EXPECT_EQ(idle, k.idle_fragments);
    for (size_t i = 1; i < o.fragments.size(); i++) {
      // Offsets must rise strictly from one fragment to the next as long as data is carried; an
      // equal offset would mean a repeat. Fragments of size 0 are skipped because they carry
      // nothing that could be stored twice.
      if (field_u16(o.fragments[i].data, 9)) {
        EXPECT_GT(field_u32(o.fragments[i].data, 5), field_u32(o.fragments[i - 1].data, 5)) << "no fragment twice";
      }
    }
    if (k.whole) {
      EXPECT_EQ(o.files, 1);
      EXPECT_EQ(o.received, compact_hex(data));
    } else {
      EXPECT_EQ(o.files, 0);
    }
    EXPECT_TRUE(o.online_after);
    EXPECT_EQ(o.seq_naks, 0);
  }
}

// A PD that ends with status 1 and takes any later fragment as a new transfer: two uploads in a row
// must both arrive whole.
TEST(osdp_sim, uploads_in_a_row_arrive_whole) {
  log_capture log;
  // 3020 bytes need seven fragments: six of 479 make 2874, and 146 are left for the last.
  const std::string data = pattern(3020);
  transfer_outcome o = send_file("{}", data, log, 2);
  EXPECT_EQ(o.state, osdp_file_done);
  // The received data is that of the last file in the trace, so the count of two is what shows
  // that the first upload arrived whole as well.
  EXPECT_EQ(o.files, 2);
  EXPECT_EQ(o.received, compact_hex(data));
  EXPECT_EQ(log.count("Stat_Decode: File transfer complete"), 2);
  EXPECT_EQ(o.fragments.size(), 14u) << "7 fragments each, none repeated";
}

TEST(osdp_sim, ftstat_delay_and_action_bits_are_honoured) {
  const std::string data = pattern(1000);
  {
    SCOPED_TRACE("delay without interleaving: nothing goes out in between");
    log_capture log;
    transfer_outcome o = send_file(R"({"ftstat_delay": 400})", data, log);
    EXPECT_EQ(o.state, osdp_file_done);
    EXPECT_GE(o.panel_ms, 800u) << "two waits of 400 ms between three fragments";
    bool in_transfer = false;
    int polls = 0;
    for (const auto& t : o.trace) {
      // The window opens with a fragment that is not the last and closes with the one of 42 bytes,
      // the rest of 1000 after 2 x 479. Polls before and after the transfer are thus left out.
      if (t.code == 0x7C) in_transfer = field_u16(t.data, 9) != 42;
      if (in_transfer && t.code == 0x60) polls++;
    }
    EXPECT_EQ(polls, 0);
  }
  {
    SCOPED_TRACE("delay with interleaving: polled while waiting");
    log_capture log;
    transfer_outcome o = send_file(R"({"ftstat_delay": 400, "ftstat_action": 1})", data, log);
    EXPECT_EQ(o.state, osdp_file_done);
    bool in_transfer = false;
    int polls = 0;
    for (const auto& t : o.trace) {
      if (t.code == 0x7C) in_transfer = field_u16(t.data, 9) != 42;
      if (in_transfer && t.code == 0x60) polls++;
    }
    // The polls may fall into either of the two 400 ms waits; four in total are enough to show
    // that polling goes on.
    EXPECT_GE(polls, 4);
  }
  {
    SCOPED_TRACE("poll reply waiting: one POLL before the next fragment");
    log_capture log;
    transfer_outcome o = send_file(R"({"ftstat_action": 4})", data, log);
    EXPECT_EQ(o.state, osdp_file_done);
    // Collects fragments and polls from the first fragment on, leaving out the polls of the
    // start-up. Only the first five entries are compared, because normal polling resumes after the
    // third fragment.
    std::vector<int> codes;
    for (const auto& t : o.trace)
      if (t.code == 0x7C || (t.code == 0x60 && !codes.empty())) codes.push_back(t.code);
    ASSERT_GE(codes.size(), 5u);
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 5), (std::vector<int>{0x7C, 0x60, 0x7C, 0x60, 0x7C}));
  }
}

// A lost FTSTAT: the fragment was not acknowledged, so after the PD is back it goes out once more.
TEST(osdp_sim, lost_ftstat_resends_the_unacknowledged_fragment) {
  log_capture log;
  const std::string data = pattern(1000);
  transfer_outcome o = send_file(R"({"drop_once": ["0x7C"]})", data, log);
  EXPECT_EQ(o.state, osdp_file_done);
  EXPECT_EQ(o.received, compact_hex(data));
  // Four instead of three: offset 0 goes out twice, then the rest follows. The received file still
  // matches, so the repeated fragment did not end up in it twice.
  ASSERT_EQ(o.fragments.size(), 4u);
  EXPECT_EQ(field_u32(o.fragments[0].data, 5), 0);
  EXPECT_EQ(field_u32(o.fragments[1].data, 5), 0);
  EXPECT_EQ(o.seq_naks, 0);
}

TEST(osdp_sim, short_ftstat_takes_the_pd_offline_and_the_transfer_resumes) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(R"({"filetransfer_reply": "short"})"));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  mem_file m;
  m.data.assign(100, 'z');
  osdp_file f = make_file_ops(&m);
  s.pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 1;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  ASSERT_TRUE(s.run_until([&] { return s.pd()->state == osdp_state_offline; }, 1000));
  EXPECT_TRUE(log.has("Stat_Decode: invalid decode len:6 exp:7"));
  // Losing the PD does not end the transfer: it stays in progress while the PD is offline, and
  // goes on once it is back.
  EXPECT_EQ(f.state, osdp_file_in_progress);
  // back online, the same fragment goes out again; the failures are bounded too
  ASSERT_TRUE(s.run_until([&] { return f.state != osdp_file_in_progress; }, 30000));
  EXPECT_EQ(f.state, osdp_file_idle);
  EXPECT_TRUE(log.has("Aborting transfer of file fd:1"));
}

TEST(osdp_sim, cancel_rules) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup("{}"));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  mem_file m;
  // 5000 bytes would take eleven fragments, ten of 479 and one of 210. Fewer than eleven in the
  // trace at the end shows that the cancel cut the transfer short.
  m.data.assign(5000, 'c');
  osdp_file f = make_file_ops(&m);
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 4;
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("TX_init: File ops not registered!"));
  s.pd()->file = &f;
  // A flags value of -1 turns the command into a cancel request, which is refused here because no
  // transfer is running.
  c.file_tx.flags = -1;
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("TX_init: invalid cancel request"));
  c.file_tx.flags = 0;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("TX_init: A file tx is already in progress"));
  // The offset moves once a fragment has been acknowledged, so the cancel requests below meet a
  // transfer that is truly under way.
  ASSERT_TRUE(s.run_until([&] { return f.offset > 0; }));
  c.file_tx.id = 5;
  c.file_tx.flags = -1;
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("TX_init: invalid cancel request; no such tx!"));
  c.file_tx.id = 4;
  // The submit only accepts the request. The abort itself takes place during later refreshes,
  // which is why the state is awaited afterwards.
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  ASSERT_TRUE(s.run_until([&] { return f.state != osdp_file_in_progress; }, 500));
  EXPECT_TRUE(log.has("Aborting transfer of file fd:4"));
  EXPECT_EQ(m.closes, 1);
  s.run_for(100);
  s.stop();
  EXPECT_EQ(s.of_code(0xA2).size(), 1u);
  EXPECT_LT(s.of_code(0x7C).size(), 11u);
}

TEST(osdp_sim, open_refusals) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup("{}"));
  ASSERT_TRUE(s.run_until([&] { return s.online(); }));
  mem_file m;  // empty: size 0
  osdp_file f = make_file_ops(&m);
  s.pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 2;
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("TX_init: Invalid file size 0"));
  // The panel calls through the registered object, so replacing the callback takes effect with the
  // next submit. Both refusals must leave the transfer idle.
  f.open = [](void*, int, int*) { return -1; };
  EXPECT_EQ(osdp_submit(s.ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("TX_init: Open failed! fd:2"));
  EXPECT_EQ(f.state, osdp_file_idle);
}

// Faults during the handshake: the panel recovers with sequence numbers a strict PD accepts, and the
// given key is tried first.
TEST(osdp_sim, handshake_fault_table) {
  struct c {
    const char* name;
    std::string config;
    int flags;
    bool secure;            // ends with the secure channel up on the given key
    size_t challenges;      // CHLNG commands within the first second
    const char* line;       // logged once
  } cases[] = {
      {"lost CCRYPT", key_config(R"(, "drop_once": ["0x76"])"), 0, true, 2, "SC Active"},
      {"lost RMAC_I", key_config(R"(, "drop_once": ["0x77"])"), 0, true, 2, "SC Active"},
      {"lost CCRYPT in install mode", key_config(R"(, "drop_once": ["0x76"])"),
       static_cast<int>(osdp_flag_install_mode), true, 2, "SC Active"},
      {"PD holds another key", R"({"pdcap": "secure", "scbk": "00112233445566778899aabbccddeeff"})", 0, false, 2,
       "SC Failed. Online without SC"},
      {"CHLNG refused", key_config(R"(, "chlng": "nak")"), 0, false, 1, "CHLNG failed. Online without SC"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(k.config, k.flags, own_key));
    ASSERT_TRUE(s.run_until([&] { return log.has(k.line); }, 3000));
    EXPECT_EQ(log.count(k.line), 1);
    EXPECT_FALSE(log.has("SCBK-D")) << "the default key is never offered for a lost reply";
    EXPECT_EQ(osdp_pd_secure(s.ctx), k.secure);
    if (!k.secure) {
      // Online in clear, new handshakes at a growing interval, logged once.
      s.run_for(8000);
      EXPECT_TRUE(s.online());
      EXPECT_EQ(log.count("Retry SC after retry timeout"), 1);
      EXPECT_EQ(log.count(k.line), 1);
    } else {
      s.run_for(300);
      EXPECT_TRUE(s.online());
    }
    s.stop();
    auto ch = s.of_code(0x76);
    ASSERT_GE(ch.size(), k.challenges);
    // A panel that went on counting after a lost reply would send a number the strict PD refuses,
    // which would also show up in seq_naks below.
    for (const auto& t : ch) EXPECT_EQ(t.seq, 0) << "each handshake starts the sequence afresh";
    EXPECT_EQ(s.seq_naks, 0);
    // With those waits the retries fall at about 0.6, 1.8 and 4.2 s and the next is due at 9 s, so
    // about four handshakes fit into the 8 s run. The bounds of three and six leave room on both
    // sides and are scaled by the challenges one handshake takes.
    if (!k.secure) {
      // 600 ms, 1.2 s, 2.4 s, 4.8 s: a handful of retries in 8 s, not one every 600 ms
      EXPECT_LE(ch.size(), 6 * k.challenges);
      EXPECT_GE(ch.size(), 3 * k.challenges);
    }
  }
}

TEST(osdp_sim, pd_demanding_the_secure_channel) {
  {
    SCOPED_TRACE("no key given: not usable, and no stream of refused commands");
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(R"({"pdcap": "secure", "secure_only": true})"));
    EXPECT_TRUE(s.run_until([&] { return osdp_pd_needs_key(s.ctx); }, 2000));
    s.run_for(1000);
    EXPECT_FALSE(s.online());
    EXPECT_TRUE(log.has("PD requires a secure channel and no key is set"));
    s.stop();
    // The panel was run for at least another second after it found that a key is needed, so a
    // handful of polls in the whole trace means that it held back.
    EXPECT_LE(s.of_code(0x60).size(), 6u);
  }
  {
    SCOPED_TRACE("key given: every command inside the channel");
    log_capture log;
    sim_link s;
    ASSERT_TRUE(s.setup(key_config(R"(, "secure_only": true)"), 0, own_key));
    ASSERT_TRUE(s.run_until([&] { return s.online() && osdp_pd_secure(s.ctx); }, 3000));
    s.run_for(300);
    EXPECT_TRUE(s.online());
    EXPECT_FALSE(osdp_pd_needs_key(s.ctx));
    s.stop();
    EXPECT_EQ(s.of_code(0x60).back().scb, 0x15);
  }
}

// FtAction bit 1: the PD takes the file in clear; the channel comes back once the transfer is over.
TEST(osdp_sim, file_outside_the_secure_channel_on_request) {
  log_capture log;
  sim_link s;
  ASSERT_TRUE(s.setup(key_config(R"(, "ftstat_action": 2)"), 0, own_key));
  ASSERT_TRUE(s.run_until([&] { return s.online() && osdp_pd_secure(s.ctx); }));
  const std::string data = pattern(1000);
  mem_file m;
  m.data = data;
  osdp_file f = make_file_ops(&m);
  s.pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 255;
  ASSERT_EQ(osdp_submit(s.ctx, 0, &c), 0);
  ASSERT_TRUE(s.run_until([&] { return f.state != osdp_file_in_progress; }));
  EXPECT_EQ(f.state, osdp_file_done);
  EXPECT_TRUE(log.has("PD asked for the file outside the secure channel"));
  // The transfer ended in clear, so this waits for a new handshake to bring the channel back
  // without any request from the test.
  EXPECT_TRUE(s.run_until([&] { return s.online() && osdp_pd_secure(s.ctx); }, 3000));
  s.stop();
  auto ft = s.of_code(0x7C);
  ASSERT_EQ(ft.size(), 3u);
  // The PD's wish arrives with the answer to the first fragment, so that one still travels
  // encrypted; the two after it carry no security block.
  EXPECT_EQ(ft[0].scb, 0x17);
  EXPECT_EQ(ft[1].scb, 0);
  EXPECT_EQ(ft[2].scb, 0);
  EXPECT_EQ(s.final_file, compact_hex(data));
}
