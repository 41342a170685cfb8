/*
 * Drives the tap queue through its free functions and checks what comes out by payload, queue
 * size, JSON text, metrics and log lines. The queue is reached without any object, so the tests
 * share it, and the fixture closes and reopens it to start each one empty. Taps go in through push
 * or tap_queue_push and leave by a take, a JSON call, expiry, the per-reader limit or a close.
 * Per-reader settings must be written before the call that depends on them.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "host/clock.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "taps/tap_queue.h"

namespace {

// Both serials are derived from the reader name, so "A" gives "SN-A" and "HW-A", which the JSON
// checks rely on. Type and UID are filled in by default; a test that needs them absent has to
// clear them before queueing. An expiry of 0 means the tap never expires.
tap_entry_ptr make_tap(const std::string& reader, const std::string& payload, uint64_t expiry = 0) {
  auto e = std::make_unique<tap_entry>();
  e->reader_name = reader;
  e->serial_number = "SN-" + reader;
  e->hardware_serial = "HW-" + reader;
  e->payload = payload;
  e->tag_type = "MIFARE";
  e->tag_uid = "04AABB";
  e->expiry_tick = expiry;
  e->tap_time = 1700000000;
  return e;
}

class TapQueue : public ::testing::Test {
protected:
  void SetUp() override {
    // Closing discards queued entries, so opening straight afterwards gives an empty queue even if
    // something ran before this test.
    tap_queue_close();
    tap_queue_open();
  }
  void TearDown() override { tap_queue_close(); }
  void push(const std::string& reader, const std::string& payload, uint64_t expiry = 0) {
    tap_queue_push(make_tap(reader, payload, expiry));
  }
  // Payloads left in the queue, oldest first (drains it).
  std::vector<std::string> drain() {
    // Takes with no filter and latest off until the queue returns null, so the result is in queue
    // order. Each payload is dereferenced unchecked: queue only entries that have one before
    // calling this. Expired entries never show up here.
    std::vector<std::string> out;
    while (auto e = tap_queue_take("", false)) out.push_back(*e->payload);
    return out;
  }
  // As a fixture member it is constructed before SetUp and destroyed after TearDown, so it
  // outlives the open queue.
  testenv::data_folder data;
};

TEST_F(TapQueue, TakeOrderFilterAndLatestOnly) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> queued;  // reader, payload
    std::string filter;
    bool latest;
    std::string expected;             // payload taken, "" = none
    std::vector<std::string> remain;  // payloads still queued afterwards, oldest first
  } cases[] = {
      {"oldest first", {{"A", "1"}, {"A", "2"}, {"A", "3"}}, "", false, "1", {"2", "3"}},
      {"latest discards older matches", {{"A", "1"}, {"A", "2"}, {"A", "3"}}, "", true, "3", {}},
      {"filter keeps other readers in order", {{"A", "A1"}, {"B", "B1"}, {"A", "A2"}}, "B", false, "B1", {"A1", "A2"}},
      {"filter with latest keeps other readers", {{"A", "A1"}, {"B", "B1"}, {"A", "A2"}, {"B", "B2"}}, "B", true, "B2",
       {"A1", "A2"}},
      {"filter ignores case", {{"Front", "F1"}}, "fRONT", false, "F1", {}},
      {"filter without match", {{"A", "A1"}}, "B", true, "", {"A1"}},
      {"empty queue", {}, "", true, "", {}},
  };
  // The rows share one queue; the drain at the end of a row is also what empties it for the next.
  // In the fourth row, filter "B" with latest on discards B1, returns B2 and leaves A1 and A2 in
  // place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [reader, payload] : c.queued) push(reader, payload);
    auto taken = tap_queue_take(c.filter, c.latest);
    EXPECT_EQ(taken ? *taken->payload : "", c.expected);
    EXPECT_EQ(drain(), c.remain);
  }
}

TEST_F(TapQueue, ExpiredEntriesAreNeverDelivered) {
  // One tick is read and reused for both the expiry times and the takes, so the outcome does not
  // depend on how long the test runs.
  uint64_t now = tick_ms();
  // The only match has expired.
  push("A", "old", now - 1);
  // The null result shows the entry was not delivered; the size of 0 after it shows it was
  // removed, not merely skipped.
  EXPECT_EQ(tap_queue_take_at("", false, now), nullptr);
  EXPECT_EQ(tap_queue_size(), 0u);

  // Expiry 0 never expires; expiry is checked before the filter; a latest-only walk purges everything
  // expired, also entries of other readers.
  push("B", "b-expired", 5);
  // Walking for the latest "A" purges b-expired although it belongs to another reader, discards
  // "forever" as an older match, purges a-expired and returns "fresh". Nothing is left.
  push("A", "forever", 0);
  push("A", "a-expired", 5);
  push("A", "fresh", now + 60000);
  auto taken = tap_queue_take_at("A", true, now);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken->payload, "fresh");
  EXPECT_EQ(tap_queue_size(), 0u);

  // A tick close to the 64-bit maximum would be past nearly every real expiry, so getting the
  // entry back proves 0 is treated as a special value and not compared as a time.
  push("A", "forever", 0);
  taken = tap_queue_take_at("", false, UINT64_MAX - 1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken->payload, "forever");
}

TEST_F(TapQueue, BuildReadsPollTimeoutOfTheReader) {
  ASSERT_TRUE(settings_write_uint("NoExpiry", "TapPollTimeout", 0));
  ASSERT_TRUE(settings_write_uint("Short", "TapPollTimeout", 250));
  // Ticks read before and after the builds bracket the expiry. With 5000 before and 5003 after,
  // the default timeout of 1000 ms must give an expiry from 6000 to 6003.
  uint64_t before = tick_ms();
  auto never = tap_entry_build("NoExpiry", "S1", "H1", std::string("p"), nullptr, nullptr);
  auto defaulted = tap_entry_build("Default", "S1", "H1", std::string("p"), "T", "U");
  auto shortlived = tap_entry_build("Short", "S1", "H1", std::nullopt, "T", nullptr);
  uint64_t after = tick_ms();
  EXPECT_EQ(never->expiry_tick, 0u);
  // A null type turns into an empty string, while a null UID stays absent. The JSON output depends
  // on that difference.
  EXPECT_EQ(never->tag_type, "");
  EXPECT_FALSE(never->tag_uid.has_value());
  EXPECT_GE(defaulted->expiry_tick, before + 1000);
  EXPECT_LE(defaulted->expiry_tick, after + 1000);
  EXPECT_EQ(defaulted->tag_uid, "U");
  EXPECT_GE(shortlived->expiry_tick, before + 250);
  EXPECT_LE(shortlived->expiry_tick, after + 250);
  EXPECT_FALSE(shortlived->payload.has_value());
  EXPECT_NEAR(double(defaulted->tap_time), double(calendar_seconds()), 2.0);
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. The
// result is null for missing or invalid text; otherwise the caller owns the tree and must free it
// with cJSON_Delete.
cJSON* parse(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  return text ? cJSON_Parse(text->c_str()) : nullptr;
}

TEST_F(TapQueue, JsonShapes) {
  // Empty queue.
  cJSON* one = parse(taps_to_json("", true, false));
  ASSERT_NE(one, nullptr);
  // cJSON_GetArraySize counts the members of an object as well, so 0 means there is no "Tap"
  // member.
  EXPECT_EQ(cJSON_GetArraySize(one), 0);
  cJSON_Delete(one);
  cJSON* all = parse(taps_to_json("", false, true));
  ASSERT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(all, "Taps")));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(all, "Taps")), 0);
  cJSON_Delete(all);

  // Members in order, "timestamp" last; no "passuid" without a UID; "passtype" empty without a type.
  ASSERT_TRUE(settings_write_string("NoStamp", "TimestampFormat", ""));
  auto e = make_tap("A", "data");
  e->tag_uid.reset();
  e->tag_type.clear();
  tap_queue_push(std::move(e));
  one = parse(taps_to_json("", true, false));
  cJSON* tap = cJSON_GetObjectItemCaseSensitive(one, "Tap");
  ASSERT_NE(tap, nullptr);
  std::vector<std::string> names;
  // Walks cJSON's child list, which keeps document order; lookups by name would not notice members
  // changing places.
  for (cJSON* m = tap->child; m; m = m->next) names.push_back(m->string);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "serialno", "uid", "payload", "passtype", "timestamp"}));
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(tap, "passtype")->valuestring, "");
  // "uid" carries the reader's hardware serial; the tag's own UID goes into "passuid".
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(tap, "uid")->valuestring, "HW-A");
  // Only the length is compared, which keeps the check independent of the local time zone.
  EXPECT_EQ(strlen(cJSON_GetObjectItemCaseSensitive(tap, "timestamp")->valuestring), 19u);
  cJSON_Delete(one);

  tap_queue_push(make_tap("NoStamp", "x"));
  one = parse(taps_to_json("", true, false));
  tap = cJSON_GetObjectItemCaseSensitive(one, "Tap");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(tap, "timestamp"), nullptr);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(tap, "passuid")->valuestring, "04AABB");
  cJSON_Delete(one);

  // A format that expands beyond 63 characters is cut, never dropped.
  ASSERT_TRUE(settings_write_string("Long", "TimestampFormat", "%Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y"));
  // Each full date and time is 19 characters, so three of them with two spaces make 59, and a
  // space plus the year brings it to 64, one more than the 63 that are kept.
  tap_queue_push(make_tap("Long", "x"));
  one = parse(taps_to_json("", true, false));
  tap = cJSON_GetObjectItemCaseSensitive(one, "Tap");
  EXPECT_EQ(strlen(cJSON_GetObjectItemCaseSensitive(tap, "timestamp")->valuestring), 63u);
  cJSON_Delete(one);

  // As an array: oldest first, one object per tap; with latest-only just the newest, the rest gone.
  for (const char* p : {"1", "2", "3"}) push("A", p);
  all = parse(taps_to_json("", false, true));
  cJSON* taps = cJSON_GetObjectItemCaseSensitive(all, "Taps");
  ASSERT_EQ(cJSON_GetArraySize(taps), 3);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(taps, 0), "payload")->valuestring, "1");
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(taps, 2), "payload")->valuestring, "3");
  cJSON_Delete(all);
  for (const char* p : {"1", "2", "3"}) push("A", p);
  all = parse(taps_to_json("", true, true));
  taps = cJSON_GetObjectItemCaseSensitive(all, "Taps");
  ASSERT_EQ(cJSON_GetArraySize(taps), 1);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(taps, 0), "payload")->valuestring, "3");
  EXPECT_EQ(tap_queue_size(), 0u);
  cJSON_Delete(all);
}

// Nobody polls: expired taps leave by time, and each reader's taps are bounded, oldest dropped first.
TEST_F(TapQueue, AQueueNobodyPollsStaysBounded) {
  // Finds the sample by its exact labels in the rendered metrics and parses the number behind it.
  // A sample that is not there counts as 0, so it can be polled before the first drop.
  auto dropped = [](const std::string& reader, const std::string& reason) {
    std::string text = metrics_render({});
    std::string sample = "zelk_tap_queue_dropped_total{reader=\"" + reader + "\",reason=\"" + reason + "\"} ";
    size_t at = text.find(sample);
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + sample.size()));
  };
  settings_write_uint("Bounded", "TapQueueMax", 3);
  testenv::log_capture log;
  // With a limit of 3, b4 pushes out b1, b5 pushes out b2 and b6 pushes out b3. The limit applies
  // per reader, so o1 stays although the queue then holds four taps, and it drains first because
  // it is older than b4.
  for (int i = 1; i <= 6; ++i) {
    push("Bounded", "b" + std::to_string(i));
    if (i == 2) push("Other", "o1");
  }
  EXPECT_EQ(dropped("Bounded", "full"), 3u);
  // Three taps were dropped, but the message is logged once and not per tap.
  EXPECT_EQ(log.count("Tap queue of \"Bounded\" full (3 taps): oldest taps dropped"), 1u);
  EXPECT_EQ(drain(), (std::vector<std::string>{"o1", "b4", "b5", "b6"}));

  // By time, without any poll: on the queue's own timer, and as one sweep at a given tick.
  push("Idle", "forever", 0);
  push("Idle", "soon", tick_ms() + 30);
  // The count follows the removal: wait for both.
  EXPECT_TRUE(testenv::eventually([&] { return tap_queue_size() == 1 && dropped("Idle", "expired") == 1; }, 10000, 5));
  // Whether the queue's timer or the explicit sweep removes this entry first, the expired count
  // ends at 2 and "forever" remains.
  push("Idle", "later", 1000);
  tap_queue_sweep_at(1001);
  EXPECT_EQ(dropped("Idle", "expired"), 2u);
  EXPECT_EQ(drain(), std::vector<std::string>{"forever"});
}

TEST_F(TapQueue, CloseEmptiesTheQueue) {
  push("A", "1");
  tap_queue_close();
  EXPECT_FALSE(tap_queue_is_open());
  // Nothing is queued or taken while the queue is closed.
  push("A", "late");
  EXPECT_EQ(tap_queue_take("", false), nullptr);
  tap_queue_open();
  // Still 0 after reopening: "1" was discarded by the close, and "late" was dropped when pushed
  // rather than held back.
  EXPECT_EQ(tap_queue_size(), 0u);
}

}  // namespace
