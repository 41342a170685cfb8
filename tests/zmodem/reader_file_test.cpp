// File writes, reboots, challenge signing and the serial file, against the simulated reader (which
// runs lrzsz on its side).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include "host/clock.h"
#include "host/event.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "reader/reader.h"
#include "reader/reader_file.h"
#include "reader/sync_files.h"
#include "reader/zmodem.h"
#include "reader_sim_client.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

using testenv::log_capture;


std::shared_ptr<reader_instance> make_instance(reader_sim& sim) {
  auto inst = std::make_shared<reader_instance>();
  inst->name = "ZELK";
  inst->port_name = sim.port();
  inst->sync_files = std::make_shared<sync_file_list>();
  sync_files_init(*inst->sync_files);
  return inst;
}

bool pending(reader_instance& inst, const std::string& name) {
  sync_entry e;
  for (size_t i = 0; sync_files_entry_at(*inst.sync_files, i, e); ++i)
    if (equals_nocase(e.name, name)) return (e.flags & sync_pending) != 0;
  return false;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class ReaderFile : public ::testing::Test {
protected:
  testenv::data_folder data;
  log_capture log;
};

TEST_F(ReaderFile, WriteRecordsWhatCameWithTheRequest) {
  struct named_case {
    const char* name;
    std::optional<std::string> hash, timestamp;
    bool hash_line;
  };
  const named_case cases[] = {
      {"hash and timestamp", std::string("9F86D081884C7D65"), std::string("2026-12-01T10:00:00Z"), true},
      {"hash only", std::string("60303AE22B998861"), std::nullopt, true},
      {"neither", std::nullopt, std::nullopt, false},
  };
  reader_sim sim({"--getserial", "SER-77"});
  ASSERT_TRUE(sim.started());
  auto inst = make_instance(sim);
  std::vector<uint8_t> contents = bytes_of("!ZELKConfig\r\nBeep=1\r\n");
  for (size_t i = 0; i < 256; ++i) contents.push_back(uint8_t(i));  // escaped bytes too

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "config.txt";
    sync_files_set_pending(*inst->sync_files, file);
    std::filesystem::remove(sim.files_dir() + "/" + file);
    std::filesystem::remove(data.state("SER-77"));
    log.clear();

    EXPECT_TRUE(reader_write_file(*inst, file, c.hash, c.timestamp, contents));
    EXPECT_EQ(testenv::read_file(sim.files_dir() + "/" + file), std::string(contents.begin(), contents.end()));
    EXPECT_TRUE(log.has("Updating file \"config.txt\" on ZELK"));
    EXPECT_TRUE(log.has("Upload of ZELK file \"config.txt\" successful"));
    EXPECT_EQ(log.has("Updating hash for file \"config.txt\""), c.hash_line);
    EXPECT_FALSE(log.has("Hash update failed"));
    EXPECT_EQ(state_read_string("SER-77", file, "hash", "<none>"), c.hash.value_or("<none>"));
    EXPECT_EQ(state_read_string("SER-77", file, "timestamp", "<none>"), c.timestamp.value_or("<none>"));
    EXPECT_FALSE(pending(*inst, file));
    // The next case writes at once: the reader's receiver of this one must not swallow its start.
  }
}

// Whatever stops a write, nothing is recorded and the pending mark is cleared.
TEST_F(ReaderFile, FailedWriteRecordsNothingAndClearsPending) {
  struct named_case {
    const char* name;
    std::function<void(reader_sim&, reader_instance&)> setup;
    size_t size;
    bool upload_line;  // "Upload of ZELK file ... failed" only when the reader came up
  };
  const named_case cases[] = {
      {"reader not answering", [](reader_sim& sim, reader_instance&) { sim.ok("silence on"); }, 100, false},
      {"file too large for the transfer", [](reader_sim&, reader_instance&) {}, zmodem_max_file_size, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader_sim sim({"--getserial", "SER-78"});
    ASSERT_TRUE(sim.started());
    auto inst = make_instance(sim);
    c.setup(sim, *inst);
    sync_files_set_pending(*inst->sync_files, "appkey1.txt");
    log.clear();
    EXPECT_FALSE(reader_write_file(*inst, "appkey1.txt", std::string("ABCD"), std::string("5"),
                                   std::vector<uint8_t>(c.size, 'k')));
    EXPECT_TRUE(log.has("Updating file \"appkey1.txt\" on ZELK"));
    EXPECT_EQ(log.has("Upload of ZELK file \"appkey1.txt\" failed"), c.upload_line);
    EXPECT_EQ(log.count("Upload of ZELK file"), c.upload_line ? 1u : 0u);
    EXPECT_EQ(log.count("Updating hash"), 0u);
    EXPECT_FALSE(std::filesystem::exists(data.state("SER-78")));
    EXPECT_FALSE(std::filesystem::exists(sim.files_dir() + "/appkey1.txt"));
    EXPECT_FALSE(pending(*inst, "appkey1.txt"));
  }
}

// A write that cannot get the port is dropped, and its mark is cleared so the next poll retries it.
TEST_F(ReaderFile, BusyPortDropsTheWriteAndClearsPending) {
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  auto inst = make_instance(sim);
  sync_files_set_pending(*inst->sync_files, "config.txt");
  // The holder keeps the port from before the write starts until it has given up.
  event locked, written;
  testenv::joining_thread holder([&] {
    std::lock_guard<std::recursive_timed_mutex> guard(inst->port_lock);
    locked.set();
    written.wait_ms(60000);
  });
  testenv::scope_exit release([&] { written.set(); });
  ASSERT_TRUE(locked.wait_ms(30000));
  EXPECT_FALSE(reader_write_file(*inst, "config.txt", std::string("AA"), std::nullopt, bytes_of("x")));
  written.set();
  holder.join();
  EXPECT_FALSE(log.has("Updating file \"config.txt\" on ZELK"));
  EXPECT_TRUE(log.has("ZELK busy, update of \"config.txt\" dropped"));
  EXPECT_FALSE(pending(*inst, "config.txt"));
  EXPECT_TRUE(sim.lines().empty()) << "nothing reached the reader";
}

// A transfer cut short in the middle: the reader vanishes, or its instance is stopped. The write fails
// without a record, promptly for a stop (within about a second), and bounded for a vanished reader.
TEST_F(ReaderFile, TransferCutShortInTheMiddleEnds) {
  struct named_case {
    const char* name;
    std::function<void(reader_sim&, reader_instance&)> cut;
    const char* log_line;
  };
  const named_case cases[] = {
      {"reader unplugged", [](reader_sim& sim, reader_instance&) { sim.ok("unplug 0"); }, nullptr},
      {"instance stopped",
       [](reader_sim&, reader_instance& inst) {
         inst.stop.request_stop();
       },
       "ZMODEM transfer cancelled: the reader is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader_sim sim({"--getserial", "SER-79"});
    ASSERT_TRUE(sim.started());
    auto inst = make_instance(sim);
    std::filesystem::remove(data.state("SER-79"));
    log.clear();
    std::vector<uint8_t> contents(zmodem_max_file_size - 1);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 31 + (i >> 9));
    std::atomic<bool> done{false};
    std::atomic<bool> result{true};
    std::thread writer([&] {
      result = reader_write_file(*inst, "big.bin", std::string("H"), std::nullopt, contents);
      done = true;
    });
    // Whatever way this case is left (a failed ASSERT included), the write is stopped and joined first.
    testenv::scope_exit end_writer([&] {
      if (!writer.joinable()) return;
      inst->stop.request_stop();
      writer.join();
    });
    // Cut once the reader's side has started writing the file.
    const std::string landing = sim.files_dir() + "/big.bin";
    uint64_t start = tick_ms();
    std::error_code ec;
    while (!done && tick_ms() - start < 30000 &&
           !(std::filesystem::exists(landing, ec) && std::filesystem::file_size(landing, ec) > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(done) << "the transfer ended before it could be cut";
    uint64_t cut_at = tick_ms();
    c.cut(sim, *inst);
    EXPECT_TRUE(testenv::eventually([&] { return done.load(); }, 60000, 5))
        << "the write still runs 60 s after the cut";
    uint64_t took = tick_ms() - cut_at;
    writer.join();
    EXPECT_FALSE(result);
    std::printf("[ figures  ] %s: the write ended %llu ms after the cut\n", c.name, (unsigned long long)took);
    if (c.log_line) {
      EXPECT_TRUE(log.has(c.log_line)) << log.all();
    }
    EXPECT_TRUE(log.has("Upload of ZELK file \"big.bin\" failed"));
    EXPECT_FALSE(std::filesystem::exists(data.state("SER-79")));
    com_port_close(inst->port);
  }
}

// A hash is never written into a state file that a serial number would place outside the state folder.
TEST_F(ReaderFile, SerialNumberThatIsNoFileNameGetsNoRecord) {
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  auto inst = make_instance(sim);
  ASSERT_TRUE(reader_connect(*inst));
  for (const char* serial : {"../../escape", "", "a/b"}) {
    SCOPED_TRACE(serial);
    {
      std::lock_guard<std::mutex> guard(inst->data_lock);
      inst->serial_number = serial;
    }
    log.clear();
    EXPECT_TRUE(reader_write_file(*inst, "config.txt", std::string("AB"), std::string("1"), bytes_of("data")));
    // A slow answer may make the write bring the reader up again, which replaces the serial number
    // with a usable one; only while the bad one stands must the record be refused.
    std::string now;
    {
      std::lock_guard<std::mutex> guard(inst->data_lock);
      now = inst->serial_number;
    }
    if (now == serial) {
      EXPECT_TRUE(log.has("Hash update failed"));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data.root() + "/escape.ini"));
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/escape.ini"));
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/state/.ini"));
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/state/a"));
}

TEST_F(ReaderFile, RebootWaitsAboutASecondThenLaterPollsBringItBack) {
  struct named_case {
    const char* name;
    int away_ms;
    bool back_within_tries;
  };
  const named_case cases[] = {{"back quickly", 300, true}, {"away for two seconds", 2000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader_sim sim({"--reboot-ms", std::to_string(c.away_ms)});
    ASSERT_TRUE(sim.started());
    auto inst = make_instance(sim);
    ASSERT_TRUE(reader_connect(*inst));
    sim.ok("clear");
    log.clear();
    EXPECT_TRUE(reader_reboot(*inst));
    EXPECT_TRUE(log.has("Rebooting ZELK"));
    EXPECT_EQ(log.has("Successfully reconnected"), c.back_within_tries);
    if (!c.back_within_tries) {
      // The tries gave up while the reader was still away: none of them reached it.
      EXPECT_EQ(log.count("Reconnecting to ZELK"), 10u);
      EXPECT_FALSE(inst->connected);
      // The regular polls bring the reader up again once it is back.
      EXPECT_TRUE(testenv::eventually([&] {
        reader_poll(*inst);
        return bool(inst->connected);
      }, 20000, 100));
    } else {
      EXPECT_TRUE(inst->connected);
    }
    std::vector<std::string> lines = sim.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "?x");
    reader_disconnect(*inst);
  }
}

// Verifies an ECDSA P-256 signature (r||s, base64) over SHA-256 of text with the X||Y key (base64).
bool verify_p256(const std::string& key_b64, const std::string& text, const std::string& signature_b64) {
  std::string key, sig;
  if (!base64_decode(key_b64, key) || key.size() != 64) return false;
  if (!base64_decode(signature_b64, sig) || sig.size() != 64) return false;
  unsigned char hash[32];
  mbedtls_sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash, 0);
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  std::string point = std::string(1, '\x04') + key;
  bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_point_read_binary(&grp, &q, reinterpret_cast<const unsigned char*>(point.data()),
                                          point.size()) == 0 &&
            mbedtls_mpi_read_binary(&r, reinterpret_cast<const unsigned char*>(sig.data()), 32) == 0 &&
            mbedtls_mpi_read_binary(&s, reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32) == 0 &&
            mbedtls_ecdsa_verify(&grp, hash, sizeof hash, &q, &r, &s) == 0;
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return ok;
}

TEST_F(ReaderFile, SignsAChallengeThatVerifiesAgainstTheReaderKey) {
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  auto inst = make_instance(sim);
  const std::string challenge = "Qm9vdHN0cmFwQ2hhbGxl";  // 20 characters
  std::string signature;
  ASSERT_TRUE(reader_sign_challenge(*inst, challenge, signature));
  EXPECT_TRUE(log.has("Signing challenge " + challenge));
  EXPECT_TRUE(log.has("Signature=" + signature));
  EXPECT_TRUE(verify_p256(sim.public_key(), challenge, signature));
  EXPECT_FALSE(verify_p256(sim.public_key(), challenge + "x", signature));
  std::vector<std::string> lines = sim.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "?sign " + challenge), lines.end());
}

// Challenges that would not fit the command, or would end it early, never reach the reader.
TEST_F(ReaderFile, RefusesChallengesTheCommandCannotCarry) {
  reader_sim sim;
  ASSERT_TRUE(sim.started());
  auto inst = make_instance(sim);
  ASSERT_TRUE(reader_connect(*inst));
  sim.ok("clear");
  std::string signature = "stale";
  EXPECT_TRUE(reader_sign_challenge(*inst, std::string(94, 'a'), signature));  // "sign " + 94 = 99
  sim.ok("clear");
  const std::string refused[] = {std::string(95, 'a'), "abc\nx", "abc\rx"};
  for (const auto& challenge : refused) {
    EXPECT_FALSE(reader_sign_challenge(*inst, challenge, signature));
    EXPECT_TRUE(signature.empty());
  }
  EXPECT_TRUE(sim.lines().empty());
  EXPECT_EQ(log.count("Signature="), 1u);
}

// Bring-up falls back to the reader's serial.txt, fetched by ZMODEM.
TEST_F(ReaderFile, SerialNumberFromSerialFile) {
  std::string folder = testenv::make_temp_dir("serialfile");
  testenv::write_file(folder + "/serial.txt", "\xEF\xBB\xBF!ZELKSerial\r\nModel=Z1\r\nSerial=ABC-123;factory\r\n");
  {
    reader_sim sim({"--getserial", "FAIL", "--serial-file", folder + "/serial.txt"});
    ASSERT_TRUE(sim.started());
    auto inst = make_instance(sim);
    ASSERT_TRUE(reader_connect(*inst));
    EXPECT_EQ(inst->serial_number, "ABC-123");
    EXPECT_TRUE(log.has("Serial num : ABC-123"));
    EXPECT_EQ(inst->public_key, sim.public_key()) << "the command after the transfer reached the reader";
    reader_disconnect(*inst);
  }
  std::filesystem::remove_all(folder);
}

// No file on the reader: the transfer fails, and the reader still comes up without a serial number.
TEST_F(ReaderFile, NoSerialFileLeavesTheSerialEmpty) {
  reader_sim sim({"--getserial", "<NO SERIAL>"});
  ASSERT_TRUE(sim.started());
  auto inst = make_instance(sim);
  ASSERT_TRUE(reader_connect(*inst));
  EXPECT_EQ(inst->serial_number, "");
  EXPECT_EQ(log.count("Serial num"), 0u);
  EXPECT_EQ(log.count("Receiving serial.txt failed"), 1u);
  reader_disconnect(*inst);
}

// An OSDP reader goes through the OSDP operations, never through text commands or ZMODEM.
TEST_F(ReaderFile, OsdpReaderUsesTheOsdpOperations) {
  reader_sim sim({"--osdp", "Enabled", "--osdp-address", "5", "--label", "OSDP-1"});
  ASSERT_TRUE(sim.started());
  reader_osdp_binding binding;
  binding.connect = [](reader_instance&) { return true; };
  reader_set_osdp_binding(binding);
  std::vector<std::string> uploads;
  osdp_upload_result upload_result = osdp_upload_result::ok;
  int reboots = 0;
  std::vector<std::string> challenges;
  reader_file_osdp_ops ops;
  ops.upload = [&](reader_instance&, const std::string& name, const std::vector<uint8_t>&) {
    uploads.push_back(name);
    return upload_result;
  };
  ops.reboot = [&](reader_instance&) { return ++reboots > 0; };
  ops.sign = [&](reader_instance&, const std::string& challenge, std::vector<uint8_t>& signature) {
    challenges.push_back(challenge);
    signature.assign(64, 0xA5);
    return true;
  };
  reader_set_file_osdp_ops(ops);

  auto inst = make_instance(sim);
  ASSERT_TRUE(reader_connect(*inst));
  ASSERT_TRUE(inst->osdp_mode);
  sim.ok("clear");

  // Names longer than 12 characters fail without any request.
  EXPECT_FALSE(reader_write_file(*inst, "thirteen.char", std::string("AA"), std::nullopt, bytes_of("x")));
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(log.has("Upload of ZELK file \"thirteen.char\" failed"));
  EXPECT_FALSE(log.has("Send thirteen.char"));

  EXPECT_TRUE(reader_write_file(*inst, "twelve.chars", std::string("BB"), std::nullopt, bytes_of("x")));
  EXPECT_TRUE(log.has("Send twelve.chars"));
  EXPECT_EQ(state_read_string("OSDP-1", "twelve.chars", "hash", ""), "BB");

  upload_result = osdp_upload_result::not_announced;
  EXPECT_FALSE(reader_write_file(*inst, "config.txt", std::string("CC"), std::nullopt, bytes_of("x")));
  EXPECT_TRUE(log.has("Wait failed"));
  EXPECT_EQ(uploads, (std::vector<std::string>{"twelve.chars", "config.txt"}));

  std::string signature;
  EXPECT_TRUE(reader_sign_challenge(*inst, "0123456789abcdefghij", signature));
  EXPECT_EQ(signature, base64_encode(std::string(64, '\xA5')));
  EXPECT_FALSE(reader_sign_challenge(*inst, std::string(256, 'c'), signature));
  EXPECT_EQ(challenges.size(), 1u);

  EXPECT_TRUE(reader_reboot(*inst));
  EXPECT_EQ(reboots, 1);
  EXPECT_TRUE(log.has("Successfully reconnected"));

  for (const auto& line : sim.lines()) {
    EXPECT_NE(line, "rz");
    EXPECT_NE(line, "?x");
    EXPECT_EQ(line.rfind("?sign", 0), std::string::npos);
  }
  reader_disconnect(*inst);
  reader_set_file_osdp_ops({});
  reader_set_osdp_binding({});
}

// Requests of kind 1 and 2 run on the reader task of a started reader.
TEST_F(ReaderFile, QueuedWriteAndRebootRunOnTheReaderTask) {
  reader_sim sim({"--getserial", "TASK-1", "--reboot-ms", "200"});
  ASSERT_TRUE(sim.started());
  testenv::write_file(data.settings(), "[ZELK]\nPort=" + sim.port() + "\n");
  ASSERT_TRUE(reader_start("ZELK", false));
  auto inst = reader_find("ZELK");
  ASSERT_TRUE(inst);
  ASSERT_TRUE(log.wait_for("Init ZELK OK", 5000));
  sync_files_set_pending(*inst->sync_files, "firmware.dat");

  reader_write_file_request write{"firmware.dat", "ABCDEF", "77", std::vector<uint8_t>(5000, 0x18)};
  ASSERT_TRUE(reader_request_push(*inst, std::move(write)));
  ASSERT_TRUE(log.wait_for("Upload of ZELK file \"firmware.dat\"", 15000));
  EXPECT_TRUE(log.has("Upload of ZELK file \"firmware.dat\" successful"));
  // The records follow the log line; clearing the mark is the last step.
  for (int i = 0; i < 100 && pending(*inst, "firmware.dat"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testenv::read_file(sim.files_dir() + "/firmware.dat"), std::string(5000, '\x18'));
  EXPECT_EQ(state_read_string("TASK-1", "firmware.dat", "hash", ""), "ABCDEF");
  EXPECT_EQ(state_read_string("TASK-1", "firmware.dat", "timestamp", ""), "77");
  EXPECT_FALSE(pending(*inst, "firmware.dat"));

  ASSERT_TRUE(reader_request_push(*inst, reader_reboot_request{}));
  EXPECT_TRUE(log.wait_for("Successfully reconnected", 10000));
  std::vector<std::string> lines = sim.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "?x"), lines.end());
  inst.reset();
  reader_stop_all(false);
}

}  // namespace
