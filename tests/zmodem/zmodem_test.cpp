// Exact frame sequences and failure paths of the ZMODEM engine against scripted peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zmodem/script_peer.h"

namespace {

using namespace zscript;
using ::testing::ElementsAreArray;

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 7 + i / 256);
  return out;
}

size_t count_of(const std::vector<std::string>& seq, const std::string& item) {
  return size_t(std::count(seq.begin(), seq.end(), item));
}

struct send_run {
  script_receiver receiver;
  peer wire{[this](const frame& f, peer&) { return receiver.react(f); }};
  zmodem_context ctx;
  bool ok = false;

  bool run(const std::vector<uint8_t>& data, const std::string& name = "data.bin") {
    ctx.port = wire.channel();
    ctx.data = data;
    ctx.length = data.size();
    ok = zmodem_send(ctx, name);
    wire.finish();
    return ok;
  }
};

struct receive_run {
  script_sender sender;
  peer wire{[this](const frame& f, peer&) { return sender.react(f); }};
  zmodem_context ctx;
  bool ok = false;
  // Reads hand over at most max_read bytes, and no read reaches across offset split_at of the input.
  size_t max_read = SIZE_MAX;
  size_t split_at = SIZE_MAX;
  size_t taken = 0;  // bytes the engine has read

  bool run(bool start = true) {
    if (start) wire.queue(sender.start());
    ctx.port = wire.channel();
    ctx.port.read = [this, read = ctx.port.read](uint8_t* buffer, size_t size, uint32_t ms) {
      size = std::min(size, max_read);
      if (taken < split_at) size = std::min(size, split_at - taken);
      size_t n = read(buffer, size, ms);
      taken += n;
      return n;
    };
    ok = zmodem_receive(ctx);
    wire.finish();
    return ok;
  }
  std::vector<uint8_t> data() const { return {ctx.data.begin(), ctx.data.begin() + long(ctx.length)}; }
};

TEST(ZmodemCoding, CrcAndEscapedSet) {
  const std::string check = "123456789";
  EXPECT_EQ(zmodem_crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
  EXPECT_EQ(crc16({check.begin(), check.end()}), 0x31C3);
  // The engine folds in eight bytes at a time: every length and split (so every tail and every
  // carried-over CRC) against the bitwise reference.
  const std::vector<uint8_t> bytes = pattern(40);
  for (size_t size = 0; size <= bytes.size(); ++size) {
    const uint16_t expected = crc16({bytes.begin(), bytes.begin() + long(size)});
    for (size_t cut = 0; cut <= size; ++cut) {
      uint16_t crc = zmodem_crc16(bytes.data(), cut);
      ASSERT_EQ(zmodem_crc16(bytes.data() + cut, size - cut, crc), expected) << size << " cut at " << cut;
    }
  }
  const std::vector<int> escaped = {0x0D, 0x10, 0x11, 0x13, 0x18, 0x8D, 0x90, 0x91, 0x93};
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(zmodem_is_escaped(uint8_t(b)), std::find(escaped.begin(), escaped.end(), b) != escaped.end()) << b;
}

// Name of a hex header the peer answers with ("> ZACK 512").
std::string describe_answer(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 20 || bytes[0] != '*' || bytes[3] != 'B') return "> ?";
  auto byte_at = [&](size_t i) { return uint8_t(std::stoi(std::string(bytes.begin() + long(i), bytes.begin() + long(i) + 2), nullptr, 16)); };
  frame f;
  f.kind = frame::hex;
  f.type = byte_at(4);
  for (int k = 0; k < 4; ++k) f.p[k] = byte_at(6 + 2 * size_t(k));
  return "> " + f.describe();
}

// The receiver's buffer size and streaming flag decide block sizes and frame ends.
TEST(ZmodemSend, FrameSequenceFollowsTheReceiver) {
  struct named_case {
    const char* name;
    uint16_t buffer;
    uint8_t flags;
    size_t size;
    std::vector<std::string> data_phase;  // after the ZFILE subpacket, up to the end of the file
  };
  const named_case cases[] = {
      {"buffer 512, no streaming",
       512,
       0,
       3000,
       {"ZDATA 0", "SUB k 512", "> ZACK 512", "ZDATA 512", "SUB k 512", "> ZACK 1024", "ZDATA 1024", "SUB k 512",
        "> ZACK 1536", "ZDATA 1536", "SUB k 512", "> ZACK 2048", "ZDATA 2048", "SUB k 512", "> ZACK 2560",
        "ZDATA 2560", "SUB h 440", "ZEOF 3000", "> ZRINIT"}},
      {"streaming, buffer 0",
       0,
       0x02,
       3000,
       {"ZDATA 0", "SUB i 1024", "SUB i 1024", "SUB h 952", "ZEOF 3000", "> ZRINIT"}},
      {"buffer above the block size",
       4096,
       0,
       1500,
       {"ZDATA 0", "SUB k 1024", "> ZACK 1024", "ZDATA 1024", "SUB h 476", "ZEOF 1500", "> ZRINIT"}},
      {"empty file", 0, 0x02, 0, {"ZEOF 0", "> ZRINIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_run s;
    s.receiver.buffer_size = c.buffer;
    s.receiver.flags = c.flags;
    std::vector<std::string> dialogue;
    s.wire = peer([&](const frame& f, peer&) {
      dialogue.push_back(f.describe());
      std::vector<uint8_t> answer = s.receiver.react(f);
      if (!answer.empty()) dialogue.push_back(describe_answer(answer));
      return answer;
    });
    std::vector<uint8_t> data = pattern(c.size);
    ASSERT_TRUE(s.run(data, "C:\\cloud/files\\data.bin"));
    EXPECT_EQ(s.receiver.received, data);
    std::string info = std::string("data.bin") + '\0' + std::to_string(c.size) + '\0';
    EXPECT_EQ(s.receiver.file_info, info);

    std::vector<std::string> expected = {"raw rz\\r", "ZRQINIT", "> ZRINIT", "ZFILE",
                                         "SUB k " + std::to_string(info.size()), "> ZRPOS 0"};
    expected.insert(expected.end(), c.data_phase.begin(), c.data_phase.end());
    expected.insert(expected.end(), {"ZFIN", "> ZFIN", "raw OO"});
    EXPECT_THAT(dialogue, ElementsAreArray(expected));
    EXPECT_EQ(s.wire.frames()[2].p[3], 3) << "ZFILE asks for ZCRESUM";
    for (const auto& f : s.wire.frames()) EXPECT_TRUE(f.crc_ok) << f.describe();
  }
}

// Bytes of the control set are escaped in data, headers and CRCs; 0x7F and everything else goes raw.
TEST(ZmodemSend, EscapesOnlyTheControlSet) {
  send_run s;
  s.receiver.flags = 0x02;
  std::vector<uint8_t> data = {0x11, 0x0D, 0x7F, 0x41, 0xFF, 0x8D, 0x18};
  ASSERT_TRUE(s.run(data));
  const frame* sub = nullptr;
  for (const auto& f : s.wire.frames())
    if (f.kind == frame::sub && f.data == data) sub = &f;
  ASSERT_NE(sub, nullptr);
  std::vector<uint8_t> wire = s.wire.wire();
  const std::vector<uint8_t> encoded = {0x18, 0x51, 0x18, 0x4D, 0x7F, 0x41, 0xFF, 0x18, 0xCD, 0x18, 0x58, 0x18, 'h'};
  EXPECT_NE(std::search(wire.begin(), wire.end(), encoded.begin(), encoded.end()), wire.end());
}

// A receiver that asks for an earlier position gets the data again from there.
TEST(ZmodemSend, HonoursZrposFromTheReceiver) {
  send_run s;
  s.receiver.flags = 0x02;
  bool asked = false;
  s.receiver.hook = [&](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::hex && f.type == zeof && !asked) {
      asked = true;
      s.receiver.received.resize(1024);  // pretend the tail was lost
      out = hex_header(zrpos, 1024);
      return true;
    }
    return false;
  };
  std::vector<uint8_t> data = pattern(3000);
  ASSERT_TRUE(s.run(data));
  EXPECT_EQ(s.receiver.received, data);
  EXPECT_EQ(count_of(s.wire.sequence(), "ZDATA 1024"), 1u);
  EXPECT_EQ(count_of(s.wire.sequence(), "ZEOF 3000"), 2u);
}

// Silence, refusals and cancels end in a clean failure with a bounded number of frames.
TEST(ZmodemSend, FailuresAreBoundedAndCancelsImmediate) {
  struct named_case {
    const char* name;
    std::function<bool(const frame&, std::vector<uint8_t>&)> hook;
    int code;
    size_t zrqinit, zfin;
  };
  auto silent = [](const frame&, std::vector<uint8_t>& out) {
    out.clear();
    return true;
  };
  auto five_cans = [](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::hex && f.type == zrqinit) {
      out = {0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08};
      return true;
    }
    return false;
  };
  auto zferr_in_data = [](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::sub && f.end == zcrcw && f.data.size() == 512) {
      out = hex_header(zferr, 0);
      return true;
    }
    return false;
  };
  auto same_zrpos = [](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::sub && f.end == zcrcw && f.data.size() == 512) {
      out = hex_header(zrpos, 0);
      return true;
    }
    return false;
  };
  auto same_zack = [](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::sub && f.end == zcrcw && f.data.size() == 512) {
      out = hex_header(zack, 0);
      return true;
    }
    return false;
  };
  auto upper_case_rinit = [](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::hex && f.type == zrqinit) {
      out = hex_header(zrinit, 0, true);
      return true;
    }
    return false;
  };
  const named_case cases[] = {
      {"silent receiver", silent, zmodem_timeout, 11, 10},
      {"five CAN bytes", five_cans, zmodem_cancelled, 1, 0},
      {"ZFERR in the data phase", zferr_in_data, zmodem_cancelled, 1, 0},
      {"receiver stuck at one position", same_zrpos, zmodem_timeout, 1, 1},
      {"receiver acknowledging without progress", same_zack, zmodem_timeout, 1, 1},
      {"upper-case hex is no answer", upper_case_rinit, zmodem_timeout, 11, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_run s;
    s.receiver.buffer_size = 512;
    s.receiver.hook = c.hook;
    EXPECT_FALSE(s.run(pattern(3000)));
    EXPECT_EQ(s.ctx.result, c.code);
    std::vector<std::string> seq = s.wire.sequence();
    EXPECT_EQ(count_of(seq, "ZRQINIT"), c.zrqinit);
    EXPECT_EQ(count_of(seq, "ZFIN"), c.zfin);
    EXPECT_EQ(seq.back(), "raw OO");
    EXPECT_GE(s.wire.purges(), 1);
  }
}

// Files whose length text would not fit in seven digits are refused before anything is sent.
TEST(ZmodemSend, RefusesTenMillionBytesAndNamelessFiles) {
  send_run s;
  EXPECT_FALSE(s.run(std::vector<uint8_t>(zmodem_max_file_size)));
  EXPECT_EQ(s.ctx.result, zmodem_file_error);
  EXPECT_TRUE(s.wire.wire().empty());
  send_run nameless;
  EXPECT_FALSE(nameless.run(pattern(10), "folder/"));
  EXPECT_EQ(nameless.ctx.result, zmodem_file_error);
  EXPECT_TRUE(nameless.wire.wire().empty());
}

TEST(ZmodemReceive, TakesAnyNameAndAcknowledgesEveryZcrcw) {
  receive_run r;
  r.sender.name = "config.json";
  r.sender.data = pattern(2000);
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.ctx.length, 2000u);
  EXPECT_GE(r.ctx.capacity, 2000u);
  EXPECT_EQ(r.data(), r.sender.data);
  const std::vector<std::string> expected = {"ZRINIT", "ZRPOS 0", "ZACK 1024", "ZRINIT", "ZFIN"};
  EXPECT_THAT(r.wire.sequence(), ElementsAreArray(expected));
  const frame& rinit = r.wire.frames()[0];
  EXPECT_EQ(rinit.p[0] | (rinit.p[1] << 8), 998);
  EXPECT_EQ(rinit.p[3], 0) << "no streaming asked for";
}

// Growth: by 128 when less than 128 bytes are missing, otherwise to the exact size.
TEST(ZmodemReceive, StorageGrowsByTheRule) {
  struct named_case {
    size_t size, block;
    uint64_t capacity;
  };
  const named_case cases[] = {{2000, 1024, 2000}, {1050, 1024, 1152}, {300, 100, 384}, {50, 1024, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    receive_run r;
    r.sender.data = pattern(c.size);
    r.sender.block = c.block;
    r.sender.end = zcrcg;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.ctx.length, c.size);
    EXPECT_EQ(r.ctx.capacity, c.capacity);
    EXPECT_EQ(r.data(), r.sender.data);
  }
}

// The announced length only sizes the buffer ahead: a sender whose length text is wrong or missing
// still delivers exactly what it sent, and the buffer grows by the usual rule.
TEST(ZmodemReceive, AnnouncedLengthIsOnlyAHint) {
  struct named_case {
    const char* info_tail;
    size_t size;
    uint64_t capacity;
  };
  const named_case cases[] = {
      {"100", 3000, 3000}, {"9999999", 50, 128}, {"3000", 3000, 3000}, {"x", 2000, 2000}, {"0", 1050, 1152}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info_tail);
    receive_run r;
    r.sender.data = pattern(c.size);
    r.sender.info_tail = c.info_tail;
    r.sender.end = zcrcg;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.data(), r.sender.data);
    EXPECT_EQ(r.ctx.capacity, c.capacity);
    EXPECT_EQ(r.ctx.data.size(), c.capacity);
  }
}

// However the port cuts the stream (an escape, a frame end or a CRC at the edge of a read), the file
// arrives whole: every read size in the table, and a two-read cut at every offset of the input.
TEST(ZmodemReceive, FramesCutAnywhereBetweenReads) {
  // Escapes across the end of the first subpacket and at the end of the last.
  std::vector<uint8_t> data = pattern(1100);
  const uint8_t awkward[] = {0x18, 0x18, 0x2A, 0x18, 0x0D, 0x8D, 0x11, 0x7F, 0xFF, 0x18};
  for (size_t i = 0; i < sizeof awkward; ++i) data[1020 + i] = data[1090 + i] = awkward[i];
  auto receive = [&](size_t max_read, size_t split_at) {
    receive_run r;
    r.sender.data = data;
    r.sender.end = zcrcg;
    r.max_read = max_read;
    r.split_at = split_at;
    bool whole = r.run() && r.data() == data;
    return whole ? r.taken : 0;
  };
  const size_t input = receive(SIZE_MAX, SIZE_MAX);
  ASSERT_GT(input, data.size());
  for (size_t max_read : {1, 2, 3, 5, 8, 13, 64, 1023, 1024, 1025}) EXPECT_EQ(receive(max_read, SIZE_MAX), input) << max_read;
  for (size_t split_at = 1; split_at < input; ++split_at) ASSERT_EQ(receive(SIZE_MAX, split_at), input) << split_at;
}

// Plain runs are taken whole up to the next escape: a subpacket of exactly the block size is stored,
// one byte more is refused (code 5) and asked for again until the retries run out.
TEST(ZmodemReceive, SubpacketsLongerThanTheBlockSizeAreRefused) {
  struct named_case {
    size_t block;
    bool ok;
    uint64_t length;
  };
  const named_case cases[] = {{1024, true, 4000}, {1025, false, 0}, {4000, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    receive_run r;
    r.sender.data = pattern(4000);
    r.sender.block = c.block;
    r.sender.end = zcrcg;
    EXPECT_EQ(r.run(), c.ok);
    EXPECT_EQ(r.ctx.length, c.length);
    if (c.ok) EXPECT_EQ(r.data(), r.sender.data);
    else EXPECT_EQ(count_of(r.wire.sequence(), "ZRPOS 0"), 10u);
  }
}

// Damaged frames are answered with ZRINIT (outside a file) or ZRPOS at the current position.
TEST(ZmodemReceive, RepairsDamageWithZrinitAndZrpos) {
  receive_run r;
  r.sender.data = pattern(3000);
  // Upper-case hex start, a bad second subpacket, an upper-case ZEOF the first time round.
  r.wire.queue(hex_header(zrqinit, 0xABCDEF, true));
  bool eof_upper = false;
  r.sender.mangle = [](size_t index, std::vector<uint8_t>& encoded) {
    if (index == 1) encoded[10] ^= 0x01;
  };
  r.sender.hook = [&](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind == frame::hex && f.type == zack && f.pos() == 3000 - 952 && !eof_upper) {
      eof_upper = true;
      out = bin_header(zdata, f.pos());
      auto sub = subpacket({r.sender.data.begin() + f.pos(), r.sender.data.end()}, zcrce);
      out.insert(out.end(), sub.begin(), sub.end());
      auto eof = hex_header(zeof, 3000, true);
      out.insert(out.end(), eof.begin(), eof.end());
      return true;
    }
    return false;
  };
  ASSERT_TRUE(r.run(false));
  EXPECT_EQ(r.data(), r.sender.data);
  std::vector<std::string> seq = r.wire.sequence();
  const std::vector<std::string> expected = {"ZRINIT", "ZRPOS 0",    "ZACK 1024", "ZRPOS 1024", "ZACK 2048",
                                             "ZRPOS 3000", "ZRINIT", "ZFIN"};
  EXPECT_THAT(seq, ElementsAreArray(expected));
}

// A sender that never gets a subpacket through makes the file fail after ten ZRPOS without progress.
TEST(ZmodemReceive, GivesUpAfterTenFruitlessRetries) {
  receive_run r;
  r.sender.data = pattern(3000);
  r.sender.mangle = [](size_t index, std::vector<uint8_t>& encoded) {
    if (index >= 1) encoded[3] ^= 0x01;
  };
  r.sender.hook = [&](const frame& f, std::vector<uint8_t>& out) {
    if (f.kind != frame::hex || f.type != zrinit || r.sender.subpackets_sent == 0) return false;
    out = hex_header(zfin, 0);  // the file is over for this sender
    return true;
  };
  EXPECT_FALSE(r.run());
  std::vector<std::string> seq = r.wire.sequence();
  EXPECT_EQ(count_of(seq, "ZRPOS 1024"), 10u);  // the first one advanced; nine more without progress
  EXPECT_EQ(r.ctx.length, 1024u);
}

// A sender that keeps sending frames without data can not hold the port forever.
TEST(ZmodemReceive, EndlessEmptyFramesAreBounded) {
  struct named_case {
    const char* name;
    uint8_t end;
  };
  for (const named_case& c : {named_case{"empty ZCRCW subpackets", zcrcw}, named_case{"empty ZCRCG subpackets", zcrcg}}) {
    SCOPED_TRACE(c.name);
    receive_run r;
    r.sender.data = pattern(100);
    r.sender.hook = [&](const frame& f, std::vector<uint8_t>& out) {
      if (f.kind != frame::hex || (f.type != zrpos && f.type != zack)) return false;
      out = bin_header(zdata, f.pos());
      for (int i = 0; i < (c.end == zcrcg ? 5000 : 1); ++i) {
        auto sub = subpacket({}, c.end);
        out.insert(out.end(), sub.begin(), sub.end());
      }
      return true;
    };
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.ctx.result, zmodem_timeout);
    EXPECT_LE(r.wire.frames().size(), 120u);
  }
}

TEST(ZmodemReceive, CancelsAndRefusals) {
  struct named_case {
    const char* name;
    std::function<void(receive_run&)> setup;
    int code;
    std::vector<std::string> tail;  // last frames the engine sent
  };
  const named_case cases[] = {
      {"five CAN bytes before anything",
       [](receive_run& r) { r.wire.queue({'x', 0x18, 0x18, 0x18, 0x18, 0x18, 0x08}); },
       zmodem_cancelled,
       {}},
      {"five CAN bytes inside a subpacket",
       [](receive_run& r) {
         r.wire.queue(r.sender.start());
         r.sender.data = pattern(3000);
         r.sender.mangle = [](size_t index, std::vector<uint8_t>& encoded) {
           if (index == 1) encoded.insert(encoded.begin() + 5, {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18});
         };
       },
       zmodem_cancelled,
       {"ZACK 1024"}},
      {"ZCAN header", [](receive_run& r) { r.wire.queue(hex_header(zcan, 0)); }, zmodem_cancelled, {}},
      {"ZFILE without data",
       [](receive_run& r) {
         r.wire.queue(r.sender.start());
         r.sender.empty_file_header = true;
       },
       zmodem_file_error,
       {"ZCAN", "ZFIN", "ZCAN"}},
      {"ZFILE without a name",
       [](receive_run& r) {
         r.wire.queue(r.sender.start());
         r.sender.name = "";
       },
       zmodem_file_error,
       {"ZCAN", "ZFIN", "ZCAN"}},
      {"ZFILE of ten million bytes",
       [](receive_run& r) {
         r.wire.queue(r.sender.start());
         r.sender.info_tail = "10000000 0 100644";
       },
       zmodem_file_error,
       {"ZCAN", "ZFIN", "ZCAN"}},
      {"silent sender",
       [](receive_run& r) { r.sender.hook = [](const frame&, std::vector<uint8_t>&) { return true; }; },
       zmodem_timeout,
       {"ZRINIT", "ZRINIT", "ZFIN", "ZCAN"}},
      {"ZFIN before any file", [](receive_run& r) { r.wire.queue(hex_header(zfin, 0)); }, zmodem_file_error, {"ZFIN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receive_run r;
    c.setup(r);
    EXPECT_FALSE(r.run(false));
    EXPECT_EQ(r.ctx.result, c.code);
    std::vector<std::string> seq = r.wire.sequence();
    ASSERT_GE(seq.size(), c.tail.size());
    EXPECT_THAT(std::vector<std::string>(seq.end() - long(c.tail.size()), seq.end()), ElementsAreArray(c.tail));
    EXPECT_LE(seq.size(), 25u);
  }
}

}  // namespace
