// Link and exchange state machines, submit and the command pool, driven by a manual clock.
#include <gtest/gtest.h>

#include "osdp_fixture.h"

using namespace osdp_test;

// Checks the panel from outside, through the packets it sends, its link state, its log and its
// reports. Time moves only when a test or next_sent changes the clock, and the state machines
// advance only inside osdp_refresh, so each deadline can be hit to the millisecond. Most tests
// build the panel with make, walk it through POLL, ID and CAP with bring_online, and then answer
// or ignore what it sends. Since answer already runs one refresh, a second one is added where the
// link has to react to a failed exchange.
class osdp_cp : public cp_fixture {};

TEST_F(osdp_cp, silent_pd_goes_offline_and_retries_after_1000_then_300_ms) {
  log_capture log;
  make();
  bytes c = next_sent();
  ASSERT_EQ(code_of(c), CMD_POLL);
  // next_sent returns before advancing the clock, so this is the exact time of sending.
  uint64_t sent_at = clk.now;
  clk.now = sent_at + 200;
  osdp_refresh(ctx);
  EXPECT_EQ(pd()->state, osdp_state_start) << "200 ms is still within the reply time";
  clk.now = sent_at + 201;
  // Both refreshes run at the same clock value: one step fails the exchange, and the link then
  // goes offline without further waiting.
  osdp_refresh(ctx);
  osdp_refresh(ctx);
  EXPECT_TRUE(log.has("Response timeout for CMD(60)"));
  ASSERT_EQ(pd()->state, osdp_state_offline);
  EXPECT_EQ(pd()->wait_ms, 1000u);

  size_t sent = ch.sent.size();
  uint64_t off_at = clk.now;
  // The wait must be exceeded, not just reached: still offline at 1000 ms, restarted at 1001.
  clk.now = off_at + 1000;
  osdp_refresh(ctx);
  EXPECT_EQ(pd()->state, osdp_state_offline);
  clk.now = off_at + 1001;
  osdp_refresh(ctx);
  EXPECT_EQ(pd()->state, osdp_state_start);
  // With an advance of 0 the clock stays at the time of sending, so the 201 ms added below count
  // from this packet.
  c = next_sent(5, 0);
  ASSERT_EQ(ch.sent.size(), sent + 1);
  EXPECT_EQ(seq_of(c), 0) << "a restarted link begins at sequence 0";

  clk.now += 201;
  osdp_refresh(ctx);
  osdp_refresh(ctx);
  ASSERT_EQ(pd()->state, osdp_state_offline);
  EXPECT_EQ(pd()->wait_ms, 300u);
  clk.now += 301;
  osdp_refresh(ctx);
  EXPECT_EQ(pd()->state, osdp_state_start);
}

TEST_F(osdp_cp, nak_to_id_takes_the_pd_offline) {
  log_capture log;
  make();
  next_sent();
  answer(REPLY_ACK);
  ASSERT_EQ(code_of(next_sent()), CMD_ID);
  // A refusal ends the link attempt at once; the clock is not moved to any timeout here.
  answer(REPLY_NAK, {3});
  osdp_refresh(ctx);
  EXPECT_TRUE(log.has("Unexpected REPLY(41) for cmd CMD_ID"));
  EXPECT_EQ(pd()->state, osdp_state_offline);
}

TEST_F(osdp_cp, capability_and_key_decide_how_the_pd_comes_online) {
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct c {
    const char* name;
    bool capable;
    const uint8_t* scbk;
    int flags;
    int state;
    const char* log;
  } cases[] = {
      {"not capable", false, nullptr, 0, osdp_state_online, ""},
      {"capable but no key given", true, nullptr, 0, osdp_state_online, ""},
      {"capable with a key", true, key, 0, osdp_state_sc_challenge, ""},
      {"not capable, enforced", false, key, static_cast<int>(osdp_flag_enforce_secure), osdp_state_offline,
       "SC disabled or not capable. Set PD offline due to ENFORCE_SECURE"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    // Each row gets a new panel, because flags and key are fixed at setup.
    make(k.flags, k.scbk);
    bring_online(k.capable);
    EXPECT_EQ(pd()->state, k.state);
    if (*k.log) {
      EXPECT_TRUE(log.has(k.log));
    }
    // Both values arrive low byte first: 78 56 34 12 in pdid() gives the serial number, and 00 02
    // after the 0x0A in pdcap() gives 0x0200 = 512.
    EXPECT_EQ(pd()->id.serial_number, 0x12345678u);
    EXPECT_EQ(pd()->peer_rx_size, 512);
    osdp_release(ctx);
    // TearDown releases ctx again, so a pointer left here after the last row would be released
    // twice.
    ctx = nullptr;
    ch = fake_channel{};
  }
}

TEST_F(osdp_cp, enforce_secure_without_a_key_fails_setup) {
  log_capture log;
  // Setup is called directly because make() asserts that it succeeds. ctx stays null.
  osdp_pd_info info;
  info.flags = static_cast<int>(osdp_flag_enforce_secure);
  info.channel = ch.channel();
  EXPECT_EQ(osdp_setup(&info), nullptr);
  EXPECT_TRUE(log.has("SCBK must be passed for each PD when ENFORCE_SECURE is requested."));
}

TEST_F(osdp_cp, online_pd_is_polled_every_50_ms_plus_the_exchange) {
  make();
  bring_online();
  ASSERT_EQ(pd()->state, osdp_state_online);
  std::vector<uint64_t> poll_times;
  // Four polls at most 53 ms apart fit well within 400 rounds of 1 ms, so the bound only stops a
  // panel that no longer polls.
  for (int i = 0; i < 400 && poll_times.size() < 4; i++) {
    size_t n = ch.sent.size();
    osdp_refresh(ctx);
    if (ch.sent.size() > n) {
      EXPECT_EQ(code_of(ch.sent.back()), CMD_POLL);
      poll_times.push_back(clk.now);
      answer(REPLY_ACK);
    }
    clk.now += 1;
  }
  ASSERT_EQ(poll_times.size(), 4u);
  // 50 ms plus the few refreshes of the exchange itself
  for (size_t i = 1; i < poll_times.size(); i++) {
    EXPECT_GE(poll_times[i] - poll_times[i - 1], 50u);
    EXPECT_LE(poll_times[i] - poll_times[i - 1], 53u);
  }
}

TEST_F(osdp_cp, submit_rules_and_pool_exhaustion) {
  log_capture log;
  make();
  osdp_command c{};
  c.kind = OSDP_CMD_BUZZER;
  EXPECT_EQ(osdp_submit(ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("PD not online"));

  bring_online();
  ASSERT_EQ(pd()->state, osdp_state_online);
  c.kind = 42;
  EXPECT_EQ(osdp_submit(ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("Invalid CMD_ID:42"));
  c = {};
  c.kind = OSDP_CMD_KEYSET;
  c.keyset.type = 1;
  c.keyset.length = 16;
  // Clears the earlier messages, or the check for an empty log would see them.
  log.clear();
  EXPECT_EQ(osdp_submit(ctx, 0, &c), -1);
  EXPECT_TRUE(log.all().empty()) << "refused without a message";
  c.keyset.type = 0;
  // Type 0 gets past the silent refusal but needs an active secure channel, which this PD lacks.
  EXPECT_EQ(osdp_submit(ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("master_key based key set can be performed only when all PDs are ONLINE, SC_ACTIVE"));

  c = {};
  c.kind = OSDP_CMD_BUZZER;
  // Nothing is refreshed in this loop, so no slot is freed and the next submit finds the pool
  // empty. The PD index 7 is accepted too, and the commands land in the queue of the panel's
  // single PD.
  for (int i = 0; i < osdp_pool_slots; i++) ASSERT_EQ(osdp_submit(ctx, 7, &c), 0) << i;
  EXPECT_EQ(cmd_queue_length(pd()), 31);
  EXPECT_EQ(osdp_submit(ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("Command slab allocation failed"));

  // The first goes out; it is never answered, so the whole queue is discarded.
  bytes sent = next_sent(2);
  EXPECT_EQ(code_of(sent), CMD_BUZ);
  clk.now += 201;
  osdp_refresh(ctx);
  osdp_refresh(ctx);
  EXPECT_EQ(pd()->state, osdp_state_offline);
  EXPECT_EQ(cmd_queue_length(pd()), 0);
  // Discarding the queue must also give the slots back, or later submits would fail on a full
  // pool.
  for (const auto& s : pd()->pool) EXPECT_EQ(s.in_use, 0u);
}

TEST_F(osdp_cp, master_key_keyset_is_refused_under_enforce_secure) {
  static const uint8_t key[16] = {};
  log_capture log;
  make(static_cast<int>(osdp_flag_enforce_secure), key);
  // Written directly, since bring_online cannot bring an enforcing panel online without a secure
  // channel. This gets the command past the online check and on to the key rule.
  pd()->state = osdp_state_online;
  osdp_command c{};
  c.kind = OSDP_CMD_KEYSET;
  c.keyset.type = 0;
  c.keyset.length = 16;
  EXPECT_EQ(osdp_submit(ctx, 0, &c), -1);
  EXPECT_TRUE(log.has("master_key based key set blocked due to ENFORCE_SECURE;"));
}

TEST_F(osdp_cp, submitted_commands_go_out_in_order_and_reports_arrive) {
  make();
  bring_online();
  osdp_command c{};
  c.kind = OSDP_CMD_MFG;
  c.mfg.vendor_code = 0x5A454C;
  c.mfg.command = 1;
  c.mfg.length = 1;
  ASSERT_EQ(osdp_submit(ctx, 0, &c), 0);
  // The first command has not gone out yet when c is reset, so the test relies on osdp_submit
  // keeping its own copy.
  c = {};
  c.kind = OSDP_CMD_STATUS;
  ASSERT_EQ(osdp_submit(ctx, 0, &c), 0);
  bytes s = next_sent();
  ASSERT_EQ(code_of(s), CMD_MFG);
  // The first three bytes are the vendor code 0x5A454C, low byte first.
  answer(REPLY_MFGREP, {0x4C, 0x45, 0x5A, 0x01, 0x00, 0xAA});
  // The second command must follow directly; a poll in between would fail the check below.
  s = next_sent();
  ASSERT_EQ(code_of(s), CMD_LSTAT);
  answer(REPLY_LSTATR, {0, 1});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, OSDP_REPORT_MFG_REPLY);
  EXPECT_EQ(reports[1].kind, OSDP_REPORT_LOCAL_STATUS);
  EXPECT_EQ(reports[1].local_status.power, 1);
  EXPECT_EQ(pd()->state, osdp_state_online);
}

TEST_F(osdp_cp, unexpected_reply_fails_the_exchange) {
  log_capture log;
  make();
  bring_online();
  // The next poll is about 50 ms away, so the default of 50 refreshes could give up too early.
  bytes s = next_sent(100);
  ASSERT_EQ(code_of(s), CMD_POLL);
  answer(REPLY_BIOREADR, {0});
  osdp_refresh(ctx);
  EXPECT_TRUE(log.has("Unexpected reply BIOREADR(57) for command POLL(60)"));
  EXPECT_EQ(pd()->state, osdp_state_offline);
}

// A PD that disappears in the middle of a transfer cannot hold it: it is abandoned after 30 s without progress.
TEST_F(osdp_cp, transfer_without_progress_is_abandoned_while_the_pd_stays_away) {
  log_capture log;
  make();
  bring_online();
  struct counter {
    int closes = 0;
  } cnt;
  osdp_file f{};
  f.user = &cnt;
  f.open = [](void*, int, int* size) {
    *size = 2000;
    return 0;
  };
  f.read = [](void*, void* buf, int len, int) {
    memset(buf, 1, static_cast<size_t>(len));
    return len;
  };
  f.close = [](void* u) {
    static_cast<counter*>(u)->closes++;
    return 0;
  };
  pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 9;
  ASSERT_EQ(osdp_submit(ctx, 0, &c), 0);
  bytes sent = next_sent(5);
  ASSERT_EQ(code_of(sent), CMD_FILETRANSFER);
  // The limit is checked from both sides, at 29 s and at 31 s, which leaves a second of slack
  // around the 30 s.
  uint64_t start = clk.now;
  while (clk.now - start < 29000) {
    osdp_refresh(ctx);
    clk.now += 5;
  }
  EXPECT_EQ(f.state, osdp_file_in_progress) << "a PD that comes back within the bound resumes";
  EXPECT_NE(pd()->state, osdp_state_online);
  while (clk.now - start < 31000) {
    osdp_refresh(ctx);
    clk.now += 5;
  }
  EXPECT_EQ(f.state, osdp_file_idle);
  // Giving up must close the file exactly once.
  EXPECT_EQ(cnt.closes, 1);
  EXPECT_TRUE(log.has("Aborting transfer of file fd:9"));
}

// A PD that answers BUSY to every fragment makes no progress either: the transfer ends after 30 s and the
// fragment is not sent again.
TEST_F(osdp_cp, transfer_answered_busy_for_ever_is_abandoned) {
  log_capture log;
  make();
  bring_online();
  int closes = 0;
  osdp_file f{};
  f.user = &closes;
  f.open = [](void*, int, int* size) {
    *size = 2000;
    return 0;
  };
  f.read = [](void*, void* buf, int len, int) {
    memset(buf, 1, static_cast<size_t>(len));
    return len;
  };
  f.close = [](void* u) {
    ++*static_cast<int*>(u);
    return 0;
  };
  pd()->file = &f;
  osdp_command c{};
  c.kind = OSDP_CMD_FILE_TX;
  c.file_tx.id = 7;
  ASSERT_EQ(osdp_submit(ctx, 0, &c), 0);
  uint64_t start = clk.now;
  size_t answered = 0, fragments = 0;
  uint64_t last_fragment = 0;
  // Runs well past the limit, so that a fragment sent after the transfer was given up would show
  // in last_fragment.
  while (clk.now - start < 40000) {
    osdp_refresh(ctx);
    // The index moves past each sent packet once, so no fragment is answered twice. Other commands
    // get no answer.
    for (; answered < ch.sent.size(); ++answered) {
      if (code_of(ch.sent[answered]) != CMD_FILETRANSFER) continue;
      ++fragments;
      last_fragment = clk.now - start;
      ch.push(reply(pd()->address, seq_of(ch.sent[answered]), REPLY_BUSY, {}));
    }
    clk.now += 5;
    // Stops checking a second before the limit, as the transfer may end from then on.
    if (clk.now - start < 29000) {
      ASSERT_EQ(f.state, osdp_file_in_progress);
    }
  }
  EXPECT_GT(fragments, 50u) << "the fragment was retried while the PD was busy";
  EXPECT_EQ(f.state, osdp_file_idle);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(log.has("Aborting transfer of file fd:7"));
  EXPECT_LT(last_fragment, 31000u);
}

// Every change of either state machine leaves one debug line naming both states; repeats of a state do not.
TEST_F(osdp_cp, state_changes_are_traced_at_debug_level) {
  log_capture log;
  make();
  bring_online();
  ASSERT_EQ(pd()->state, osdp_state_online);
  ASSERT_EQ(code_of(next_sent(60)), CMD_POLL);
  clk.now += 201;
  osdp_refresh(ctx);
  osdp_refresh(ctx);
  ASSERT_EQ(pd()->state, osdp_state_offline);
  clk.now += 1001;
  osdp_refresh(ctx);
  ASSERT_EQ(pd()->state, osdp_state_start);

  std::vector<std::string> link, phy;
  for (const auto& l : log.all()) {
    // rfind with position 0 matches only at the start of the line. The prefix before "State" is 20
    // characters here and 21 for PHY, and T is the name set by make().
    if (l.rfind("osdp: CP: DEBUG: T: State ", 0) == 0) link.push_back(l.substr(20));
    if (l.rfind("osdp: PHY: DEBUG: T: State ", 0) == 0) phy.push_back(l.substr(21));
  }
  const std::vector<std::string> link_expected = {
      "State START -> IDENTIFY\n",  "State IDENTIFY -> CAPABILITIES\n", "State CAPABILITIES -> ONLINE\n",
      "State ONLINE -> OFFLINE\n", "State OFFLINE -> START\n",
  };
  EXPECT_EQ(link, link_expected);
  // POLL, ID and CAP answered, then a POLL without an answer and the restart.
  std::vector<std::string> phy_expected;
  // Three answered exchanges give three lines each and the failed one four, 13 in all.
  for (int i = 0; i < 3; i++)
    phy_expected.insert(phy_expected.end(),
                        {"State IDLE -> SEND\n", "State SEND -> AWAIT_REPLY\n", "State AWAIT_REPLY -> IDLE\n"});
  phy_expected.insert(phy_expected.end(), {"State IDLE -> SEND\n", "State SEND -> AWAIT_REPLY\n",
                                           "State AWAIT_REPLY -> FAILED\n", "State FAILED -> IDLE\n"});
  EXPECT_EQ(phy, phy_expected);

  // Below debug level the trace costs no line at all.
  log_capture quiet(osdp_log_info);
  clk.now += 1;
  // Sending the first packet after the restart changes the exchange state, so there is something
  // that could be logged.
  next_sent();
  EXPECT_TRUE(quiet.all().empty());
}
