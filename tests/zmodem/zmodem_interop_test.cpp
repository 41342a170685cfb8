// The engine against lrzsz over pseudo-terminals, both directions, clean and through a mangling relay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ends_within.h"
#include "support/temp_env.h"
#include "zmodem/lrzsz_link.h"

namespace {

using namespace zlink;

// Runs the engine against real rz and sz processes and compares the file that comes out with the
// bytes that went in. Two helpers do the work, one per direction: each makes a temporary folder,
// starts the tool on the slave side of a pty and gives the engine the master side. When damage is
// wanted, a socket pair and a relay sit between engine and master, and only the data direction is
// mangled. The tests cover clean transfers, isolated damage that must be repaired, and constant
// damage that must end in failure.
std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The helpers declare it first, so it is destroyed last, after the process and the pty that use
// the folder. The error_code overload keeps a failed removal from throwing out of the destructor.
struct folder {
  std::string path = testenv::make_temp_dir("zmodem");
  ~folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs zmodem_send into `rz` over a pty, optionally through a relay with the given mangling on the
// engine-to-rz direction. Returns the engine's result; `received` gets what rz stored.
bool send_to_rz(const std::vector<uint8_t>& data, const std::string& name, std::string& received,
                const mangling* to_rz = nullptr, int* rz_status = nullptr, int* code = nullptr,
                uint64_t* mangled = nullptr) {
  folder dir;
  pty line;
  if (!line.open()) return false;
  peer_process rz;
  if (!rz.start({"rz", "-y"}, line.slave, dir.path, dir.path + "/rz.log")) return false;

  int engine_end = line.master, relay_end = -1;
  std::unique_ptr<relay> mangler;
  if (to_rz) {
    // The engine's end is replaced by one socket of the pair; the relay joins the other to the pty
    // master, which the engine then no longer touches directly.
    socket_pair(engine_end, relay_end);
    mangler = std::make_unique<relay>(relay_end, line.master, *to_rz, mangling{});
  }
  zmodem_context ctx;
  ctx.port = fd_channel(engine_end);
  ctx.data = data;
  ctx.length = data.size();
  bool ok = zmodem_send(ctx, name);
  if (code) *code = ctx.result;
  // Mirrors the base name the engine announces: "/some/dir/every.bin" becomes "every.bin". With no
  // separator npos + 1 wraps to 0 and the whole name is kept.
  std::string path = dir.path + "/" + name.substr(name.find_last_of("/\\:") + 1);
  if (to_rz) {
    // After a repaired stream rz may linger over stale bytes before it exits; the file is what counts.
    for (int i = 0; i < 300 && std::filesystem::exists(path) && std::filesystem::file_size(path) < data.size(); ++i)
      usleep(10000);
  }
  int status = rz.wait(to_rz ? 200 : 15000);
  if (rz_status) *rz_status = status;
  if (mangler) {
    // Stop the relay before its count is read and its descriptors are closed, since it was built
    // on them.
    mangler->stop();
    if (mangled) *mangled = mangler->mangled();
    close_fd(engine_end);
    close_fd(relay_end);
  }
  received = testenv::read_file(path);
  return ok;
}

// Runs `sz file` into zmodem_receive, optionally mangling the sz-to-engine direction.
bool receive_from_sz(const std::vector<uint8_t>& data, zmodem_context& ctx, const mangling* to_engine = nullptr,
                     const std::string& name = "serial.txt", uint64_t* mangled = nullptr) {
  folder dir;
  testenv::write_file(dir.path + "/" + name, as_text(data));
  pty line;
  if (!line.open()) return false;
  peer_process sz;
  if (!sz.start({"sz", name}, line.slave, dir.path, dir.path + "/sz.log")) return false;
  int engine_end = line.master, relay_end = -1;
  std::unique_ptr<relay> mangler;
  if (to_engine) {
    socket_pair(engine_end, relay_end);
    // The ends are swapped compared with send_to_rz, because the first mangling applies from the
    // first descriptor to the second and here the data comes from the pty.
    mangler = std::make_unique<relay>(line.master, relay_end, *to_engine, mangling{});
  }
  ctx.port = fd_channel(engine_end);
  bool ok = zmodem_receive(ctx);
  sz.wait(15000);
  if (mangler) {
    mangler->stop();
    if (mangled) *mangled = mangler->mangled();
    close_fd(engine_end);
    close_fd(relay_end);
  }
  return ok;
}

// Sizes around the 1024-byte block: one short, exact and one over, then 3000 for two full blocks
// and a rest of 952.
const size_t transfer_sizes[] = {1, 1023, 1024, 1025, 3000, 100 * 1024};

TEST(ZmodemInterop, SendToRzArrivesUnchanged) {
  for (size_t size : transfer_sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data = random_bytes(size, uint32_t(size));
    std::string received;
    // Starts at a value other than 0, so the check below passes only if a real exit status was
    // stored.
    int rz_status = -2;
    ASSERT_TRUE(send_to_rz(data, "data.bin", received, nullptr, &rz_status));
    EXPECT_EQ(rz_status, 0);
    EXPECT_EQ(received, as_text(data));
  }
  std::vector<uint8_t> binary = every_byte_data(20000, 7);
  std::string received;
  ASSERT_TRUE(send_to_rz(binary, "/some/dir/every.bin", received));
  EXPECT_EQ(received, as_text(binary));
}

TEST(ZmodemInterop, ReceiveFromSzArrivesUnchanged) {
  for (size_t size : transfer_sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data = random_bytes(size, uint32_t(size) + 1);
    zmodem_context ctx;
    ASSERT_TRUE(receive_from_sz(data, ctx));
    ASSERT_EQ(ctx.length, data.size());
    EXPECT_GE(ctx.capacity, ctx.length);
    // The buffer may be larger than the file, so only the first length bytes are compared.
    EXPECT_EQ(std::vector<uint8_t>(ctx.data.begin(), ctx.data.begin() + long(ctx.length)), data);
  }
  std::vector<uint8_t> binary = every_byte_data(20000, 9);
  zmodem_context ctx;
  ASSERT_TRUE(receive_from_sz(binary, ctx, nullptr, "config.json"));
  ASSERT_EQ(ctx.length, binary.size());
  EXPECT_EQ(std::vector<uint8_t>(ctx.data.begin(), ctx.data.begin() + long(ctx.length)), binary);
}

// Bit flips and dropped bytes in the data stream are repaired by ZRPOS.
TEST(ZmodemInterop, RecoversFromMangledBytesBothWays) {
  struct named_case {
    const char* name;
    mangling m;
  };
  const named_case cases[] = {
      {"flip in first block", {{400}, {}}},
      {"drop in first block", {{}, {700}}},
      {"flips and drops across the file", {{5000, 20000, 40000}, {12000, 30001}}},
  };
  // Longer than the highest offset in the table, 40000, so every damage point falls inside the
  // stream.
  std::vector<uint8_t> data = every_byte_data(60000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received;
    uint64_t mangled = 0;
    EXPECT_TRUE(send_to_rz(data, "mangled.bin", received, &c.m, nullptr, nullptr, &mangled));
    // Proves the damage really happened; otherwise a clean transfer would pass as a repaired one.
    // The last case expects 3 flips + 2 drops = 5.
    EXPECT_EQ(mangled, c.m.flip_at.size() + c.m.drop_at.size());
    EXPECT_EQ(received, as_text(data));

    zmodem_context ctx;
    // Reset so that the count from the send can not satisfy the check on the receive.
    mangled = 0;
    EXPECT_TRUE(receive_from_sz(data, ctx, &c.m, "serial.txt", &mangled));
    EXPECT_EQ(mangled, c.m.flip_at.size() + c.m.drop_at.size());
    ASSERT_EQ(ctx.length, data.size());
    EXPECT_EQ(std::vector<uint8_t>(ctx.data.begin(), ctx.data.begin() + long(ctx.length)), data);
  }
}

// A line that corrupts data all the time ends in a clean failure on both sides, within bounded time.
TEST(ZmodemInterop, GivesUpOnHopelessLine) {
  mangling hopeless;
  // The first 2000 bytes pass unharmed, which lets the opening frames through and puts the failure
  // in the data phase.
  hopeless.mangle_every_from = 2000;
  hopeless.mangle_every = 7;  // shorter than any block lrzsz falls back to
  std::vector<uint8_t> data = random_bytes(30000, 11);

  std::string received;
  int code = 0;
  testenv::ends_within(90000, "a send over a hopeless line", [&] {
    EXPECT_FALSE(send_to_rz(data, "hopeless.bin", received, &hopeless, nullptr, &code));
  });
  // The helper also returns false when the pty or rz can not be started, so the engine's own
  // result is checked too.
  EXPECT_NE(code, zmodem_ok);

  zmodem_context ctx;
  testenv::ends_within(90000, "a receive over a hopeless line", [&] {
    EXPECT_FALSE(receive_from_sz(data, ctx, &hopeless));
  });
  EXPECT_NE(ctx.result, zmodem_ok);
}

}  // namespace
