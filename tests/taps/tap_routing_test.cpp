#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "reader/reader.h"
#include "support/temp_env.h"
#include "taps/tap_outbox.h"
#include "taps/tap_queue.h"
#include "taps/tap_routing.h"

namespace {

// A pseudo-terminal stands in for the reader's port: what the agent writes shows up on the other side.
class fake_port {
public:
  fake_port() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    port = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(port, &t);
    cfmakeraw(&t);
    tcsetattr(port, TCSANOW, &t);
  }
  ~fake_port() {
    ::close(port);
    ::close(master_);
  }
  std::string written(int wait_ms = 200) {
    std::string out;
    char buf[512];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      wait_ms = 50;
    }
    return out;
  }
  int port = -1;

private:
  int master_ = -1;
};

class TapRouting : public ::testing::Test {
protected:
  void SetUp() override {
    tap_queue_close();
    tap_queue_open();
    inst = std::make_unique<reader_instance>();
    inst->name = "Front";
    inst->serial_number = "SN42";
    inst->info.hardware_serial = "HW42";
    inst->port = reader_port.port;
  }
  void TearDown() override {
    reader_set_tap_destinations(nullptr);
    tap_queue_close();
  }
  testenv::data_folder data;
  fake_port reader_port;
  std::unique_ptr<reader_instance> inst;
};

TEST_F(TapRouting, QueueDestinationThroughTheReaderHook) {
  settings_write_uint("Front", "TapToServer", 1);
  settings_write_uint("Front", "TapPollTimeout", 0);
  reader_set_tap_destinations(tap_destinations);
  reader_route_tap(*inst, "payload-1", "MIFARE", "04A1");
  EXPECT_EQ(inst->last_tap_payload, "payload-1");

  auto e = tap_queue_take("", false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reader_name, "Front");
  EXPECT_EQ(e->serial_number, "SN42");
  EXPECT_EQ(e->hardware_serial, "HW42");
  EXPECT_EQ(e->payload, "payload-1");
  EXPECT_EQ(e->tag_type, "MIFARE");
  EXPECT_EQ(e->tag_uid, "04A1");
  EXPECT_EQ(e->expiry_tick, 0u);
  EXPECT_EQ(reader_port.written(), "");  // the queue never fails, so no error feedback

  // No type and no UID: empty type, absent UID.
  tap_destinations(*inst, "p2", nullptr, nullptr);
  e = tap_queue_take("", false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tag_type, "");
  EXPECT_FALSE(e->tag_uid.has_value());

  // Not queued while no web server serves the queue, nor with TapToServer 0.
  tap_queue_close();
  tap_destinations(*inst, "p3", "T", nullptr);
  tap_queue_open();
  settings_write_uint("Front", "TapToServer", 0);
  tap_destinations(*inst, "p4", "T", nullptr);
  EXPECT_EQ(tap_queue_size(), 0u);
}

// The feedback commands the outbox handed to the reader task, one string per request.
std::vector<std::string> queued_feedback(reader_instance& inst) {
  std::vector<std::string> out;
  reader_request r;
  while (reader_request_pop(inst, r))
    if (auto* feedback = std::get_if<reader_feedback_request>(&r)) {
      std::string lines;  // one line per command
      for (const auto& action : feedback->actions) lines += (lines.empty() ? "" : "\n") + action.command;
      out.push_back(lines);
    }
  return out;
}

TEST_F(TapRouting, FailedDeliveriesGiveErrorFeedback) {
  settings_write_string("Cloud", "TapErrorLED", "?led FF0000,100,100,2");
  settings_write_string("Cloud", "TapErrorBeep", "?beep 200");
  settings_write_string("Cloud", "TapErrorOutput", ">1");
  state_write_string("SN42", "Tap", "ErrorLED", "?led 00FF00,50,50,1");  // per-reader value wins
  state_write_string("SN42", "Tap", "ErrorBeep", "");                    // empty: the [Cloud] value
  settings_write_uint("Cloud", "TapRetries", 0);
  settings_write_string("Cloud", "TapURL", "");
  tap_outbox_set_backoff(20, 100);
  // The custom URL has no TapUrl (refused at once); the cloud has no tap URL yet (retried, so the
  // feedback comes once the retry count is spent).
  std::thread outbox([this] { tap_outbox_task(*inst); });
  const std::string feedback = "?led 00FF00,50,50,1\n?beep 200\n>1";

  struct {
    const char* name;
    uint32_t to_url, to_cloud;
    bool cloud_sync_on;
    std::vector<std::string> feedback;
  } cases[] = {
      {"nothing switched on", 0, 0, true, {}},
      {"cloud switched on but sync off", 0, 1, false, {}},
      {"custom URL fails", 1, 0, false, {feedback}},
      {"cloud fails", 0, 1, true, {feedback}},
      {"both fail: one round of feedback", 1, 1, true, {feedback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_write_uint("Front", "TapToUrl", c.to_url);
    settings_write_uint("Front", "TapToCloud", c.to_cloud);
    inst->status_flags = c.cloud_sync_on ? reader_status_led_active : 0;
    tap_destinations(*inst, "p", "T", "U");
    std::vector<std::string> got;
    for (int i = 0; i < 40 && got.size() < c.feedback.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& f : queued_feedback(*inst)) got.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // and nothing more
    for (auto& f : queued_feedback(*inst)) got.push_back(f);
    EXPECT_EQ(got, c.feedback);
    // Nothing reaches the reader's port from the delivering thread.
    EXPECT_EQ(reader_port.written(0), "");
  }

  // No feedback settings at all: a failure gives no sign.
  settings_write_string("Cloud", "TapErrorLED", "");
  settings_write_string("Cloud", "TapErrorBeep", "");
  settings_write_string("Cloud", "TapErrorOutput", "");
  state_write_string("SN42", "Tap", "ErrorLED", "");
  settings_write_uint("Front", "TapToUrl", 1);
  settings_write_uint("Front", "TapToCloud", 0);
  tap_destinations(*inst, "p", "T", "U");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(queued_feedback(*inst).empty());

  inst->stop.request_stop();
  outbox.join();
  tap_outbox_set_backoff(1000, 60000);
}

}  // namespace

namespace {
// A tap's age when the outbox finds it on disk at start: the boot clock decides within one boot, so a
// wall clock moved meanwhile neither drops a waiting tap nor keeps an old one.
TEST(OutboxAge, BootClockWithinABootWallClockAcrossBoots) {
  const int64_t wall = 1'900'000'000;
  const uint64_t boot_now = 50'000'000;  // 50 000 s after this boot
  struct row {
    const char* name;
    int64_t tap_time;
    const char* tap_boot;
    uint64_t tap_boot_ms;
    uint64_t age_ms;
  } rows[] = {
      {"same boot, wall clock a year ahead", wall - 365 * 86400, "B1", boot_now - 60'000, 60'000},
      {"same boot, wall clock a day back", wall + 86400, "B1", boot_now - 5'000, 5'000},
      {"earlier boot, ten days old", wall - 10 * 86400, "B0", 1'000, uint64_t(10) * 86400 * 1000},
      {"earlier boot, stamped in the future", wall + 86400, "B0", 1'000, 0},
      {"written without a boot", wall - 30, "", 0, 30'000},
      {"boot clock behind the record (not this boot after all)", wall - 30, "B1", boot_now + 1, 30'000},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tap_outbox_age_at_load(r.tap_time, r.tap_boot, r.tap_boot_ms, wall, "B1", boot_now), r.age_ms) << r.name;
}

TEST(TapId, RandomVersion4UuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = tap_id_new();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      ASSERT_TRUE(dash ? id[k] == '-' : std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k]))
          << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
}  // namespace
