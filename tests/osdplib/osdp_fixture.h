#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "osdp_test_util.h"

namespace osdp_test {

// One control panel on an in-memory channel with a manual clock.
class cp_fixture : public ::testing::Test {
 protected:
  fake_channel ch;
  manual_clock clk;
  osdp* ctx = nullptr;
  std::vector<osdp_report> reports;

  void TearDown() override { osdp_release(ctx); }

  void make(int flags = 0, const uint8_t* scbk = nullptr, int address = 1) {
    osdp_pd_info info;
    info.name = "T";
    info.baud = 115200;
    info.address = address;
    info.flags = flags;
    info.channel = ch.channel();
    info.scbk = scbk;
    info.clock_ms = manual_clock::read;
    info.clock_arg = &clk;
    ctx = osdp_setup(&info);
    ASSERT_NE(ctx, nullptr);
    ctx->report_cb = [](void* arg, int, const osdp_report* r) {
      static_cast<cp_fixture*>(arg)->reports.push_back(*r);
    };
    ctx->report_arg = this;
  }

  osdp_pd* pd() { return &ctx->pds[0]; }

  // Refreshes until a new packet goes out (or gives up); returns it, empty if none.
  bytes next_sent(int max_refresh = 50, uint64_t advance_ms = 1) {
    size_t before = ch.sent.size();
    for (int i = 0; i < max_refresh; i++) {
      osdp_refresh(ctx);
      if (ch.sent.size() > before) return ch.sent.back();
      clk.now += advance_ms;
    }
    return {};
  }

  static int seq_of(const bytes& cmd) { return cmd.size() > 5 ? cmd[5] & 3 : -1; }
  static int code_of(const bytes& cmd) {
    if (cmd.size() < 7) return -1;
    int at = 6;
    if (cmd[5] & 8) at += cmd[6];
    return at < static_cast<int>(cmd.size()) ? cmd[at] : -1;
  }

  // Answers the last command with the same sequence number.
  void answer(int code, const bytes& data = {}) {
    ASSERT_FALSE(ch.sent.empty());
    ch.push(reply(pd()->address, seq_of(ch.sent.back()), code, data));
    osdp_refresh(ctx);
  }

  static bytes pdcap(bool sc_capable, int inputs = 0, int outputs = 0) {
    bytes b{0x0A, 0x00, 0x02, 0x01, 0x01, static_cast<uint8_t>(inputs), 0x02, 0x01, static_cast<uint8_t>(outputs)};
    if (sc_capable) b.insert(b.end(), {0x09, 0x01, 0x01});
    return b;
  }

  static bytes pdid() { return {0x4C, 0x45, 0x5A, 0x07, 0x02, 0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03}; }

  // POLL, ID, CAP answered; ends ONLINE unless the PD asks for a secure channel.
  void bring_online(bool sc_capable = false, int inputs = 0, int outputs = 0) {
    bytes c = next_sent();
    ASSERT_EQ(code_of(c), CMD_POLL);
    answer(REPLY_ACK);
    c = next_sent();
    ASSERT_EQ(code_of(c), CMD_ID);
    answer(REPLY_PDID, pdid());
    c = next_sent();
    ASSERT_EQ(code_of(c), CMD_CAP);
    answer(REPLY_PDCAP, pdcap(sc_capable, inputs, outputs));
    osdp_refresh(ctx);
  }
};

}  // namespace osdp_test
