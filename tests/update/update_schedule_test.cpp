// Schedule rules of the self-update: settings parsing, dates, versions and the scheduler's decision.
#include <gtest/gtest.h>

#include "host/settings.h"
#include "update/schedule.h"
#include "update/update.h"
#include "update_test_support.h"

using update_test::log_capture;

namespace {

// Texts the parsers log when they fall back. The tables count them, so a change of wording there
// has to be made here too.
constexpr const char* invalid_days = "Invalid update days (defaulting to everyday)";
constexpr const char* invalid_interval = "Invalid update interval (defaulting to 1 day)";
constexpr const char* invalid_time = "Invalid update time";

// Day 1 is bit 0 and day 7 is bit 6, so "6-7" gives 0x20 + 0x40 = 0x60 and "2-3, 7" gives 0x02 +
// 0x04 + 0x40 = 0x46. One bad entry rejects the whole text: "6-7,9" does not keep the weekend but
// falls back to every day, 0x7f.
TEST(UpdateSettings, DaysMask) {
  struct row {
    const char* text;
    uint8_t mask;
    bool logged;
  } rows[] = {
      {"1-7", 0x7f, false}, {"6-7", 0x60, false},  {"1,3,5", 0x15, false}, {"2-3, 7", 0x46, false},
      {"4", 0x08, false},   {"3-1", 0x7f, true},   {"0", 0x7f, true},      {"8", 0x7f, true},
      {"x", 0x7f, true},    {"1,,2", 0x7f, true},  {"", 0x7f, true},       {"6-7,9", 0x7f, true},
  };
  for (const auto& r : rows) {
    log_capture log;
    EXPECT_EQ(update_days_mask(r.text), r.mask) << r.text;
    EXPECT_EQ(log.count(invalid_days), r.logged ? 1u : 0u) << r.text;
  }
}

// A number with an optional unit d, h or m in either case; without a unit it counts days, so "2"
// is 2 * 86400 = 172800. Zero is refused like a malformed text, and both fall back to one day.
TEST(UpdateSettings, Interval) {
  struct row {
    const char* text;
    uint64_t seconds;
    bool logged;
  } rows[] = {
      {"1d", 86400, false}, {"12h", 43200, false}, {"30m", 1800, false}, {"2", 172800, false},
      {"3H", 10800, false}, {"1x", 86400, true},   {"0d", 86400, true},  {"h", 86400, true},
      {"", 86400, true},    {"1dd", 86400, true},
  };
  for (const auto& r : rows) {
    log_capture log;
    EXPECT_EQ(update_interval_seconds(r.text), r.seconds) << r.text;
    EXPECT_EQ(log.count(invalid_interval), r.logged ? 1u : 0u) << r.text;
  }
}

// The result is in minutes after midnight: "02:30" gives 2 * 60 + 30 = 150, and a lone "7" means
// 07:00, or 420. No value means no restriction; the log entry tells a bad text from one that was
// left empty.
TEST(UpdateSettings, TimeOfDay) {
  struct row {
    const char* text;
    std::optional<int> minutes;
    bool logged;
  } rows[] = {
      {"02:30", 150, false},          {"7", 420, false},           {"23:59", 1439, false},
      {"", std::nullopt, false},      {"25:00", std::nullopt, true}, {"12:60", std::nullopt, true},
      {"-1:00", std::nullopt, true},  {"1:-5", std::nullopt, true},  {"noon", std::nullopt, true},
  };
  for (const auto& r : rows) {
    log_capture log;
    EXPECT_EQ(update_time_of_day(r.text), r.minutes) << r.text;
    EXPECT_EQ(log.count(invalid_time), r.logged ? 1u : 0u) << r.text;
  }
}

TEST(UpdateSettings, DatesReadAndWrittenAsUtc) {
  // 2030-01-06 12:00 UTC
  EXPECT_EQ(update_parse_date("2030-01-06 12:00"), 1893931200);
  EXPECT_EQ(update_parse_date("2030-01-06 12:00 UTC"), 1893931200);
  // Zero is a valid time, distinct from no value, so callers must test whether there is a result
  // and not whether it is nonzero.
  EXPECT_EQ(update_parse_date("1970-01-01 00:00"), 0);
  EXPECT_EQ(update_format_date(1893931200), "2030-01-06 12:00 UTC");
  EXPECT_EQ(update_format_date(0), "1970-01-01 00:00 UTC");
  // Only times on a whole minute survive the round trip, because the written form has no seconds.
  // Both values here are such times.
  for (int64_t t : {int64_t(951782400) /* 2000-02-29 */, int64_t(4102444740) /* 2099-12-31 23:59 */})
    EXPECT_EQ(update_parse_date(update_format_date(t)), t);
  EXPECT_TRUE(update_parse_date("2023-02-29 00:00"));  // February takes 29 in every year
  // Mostly values one step past a limit, such as month 13, April 31 or minute 60, plus texts with
  // parts missing. Years before 1900 are refused too.
  for (const char* bad : {"1899-12-31 23:59", "2030-13-01 00:00", "2030-00-10 00:00", "2030-04-31 00:00",
                          "2030-02-30 00:00", "2030-01-06 24:00", "2030-01-06 12:60", "2030-01-06", "garbage", ""})
    EXPECT_FALSE(update_parse_date(bad)) << bad;
}

TEST(UpdateSettings, VersionFile) {
  // The four parts are packed into 16 bits each with the first one highest, so comparing two
  // versions as plain numbers orders them correctly. Text before the first digit and the line end
  // are skipped.
  EXPECT_EQ(update_parse_version("Version 1.2.3.4\r\n"), 0x0001000200030004u);
  EXPECT_EQ(update_parse_version("10.0.65535.7"), 0x000a0000ffff0007u);
  EXPECT_EQ(update_parse_version("v65537.0.0.1"), 0x0001000000000001u);  // only the low 16 bits of a part
  for (const char* bad : {"1.2.3", "Version 1.2.3\n", "", "no digits", "1.2..3.4", "1.2.3."})
    EXPECT_FALSE(update_parse_version(bad)) << bad;
  EXPECT_EQ(update_format_version(0x0001000200030004u), "1.2.3.4");
}

// Scheduler decisions. The version URL points at a closed local port, so a check that runs fails at
// once and shows up as "Checking for update" and a new LastCheck.
class UpdateScheduler : public ::testing::Test {
protected:
  testenv::data_folder data;
  void SetUp() override {
    settings_write_string("Update", "AgentVersionURL",
                          "http://127.0.0.1:" + std::to_string(update_test::closed_port()) + "/ZELKAgent.txt");
  }
  // The offset is in seconds and is added to UTC to get local time; -2 * hour is a place two hours
  // behind.
  static update_clock fixed(int64_t now, int64_t offset = 0) {
    return update_clock{[now] { return now; }, [offset](int64_t) { return offset; }};
  }
  std::string last_check() { return state_read_string("agent-state", "Update", "LastCheck", ""); }
  // Runs a real tick, so it changes state: a check that runs also writes LastCheck. Calls in a row
  // therefore depend on each other, which the tests below use to play through a day.
  bool checks(const update_clock& clock) {
    log_capture log;
    update_scheduler_tick(clock);
    return log.count("Checking for update") == 1;
  }
};

constexpr int64_t hour = 3600, day = 86400;
constexpr int64_t sunday_noon = 1893931200;        // 2030-01-06 12:00 UTC
// Three days after the Sunday: 2030-01-09 12:00 UTC.
constexpr int64_t wednesday_noon = sunday_noon + 3 * day;

// Each row sets up the state for a single tick. In the local Sunday row the clock reads Monday
// 01:00 UTC, and two hours less is Sunday 23:00, so day 7 matches. In the interval rows 01:00 to
// 12:00 is 11 hours and too short for "12h", while 00:00 to 12:00 is exactly enough.
TEST_F(UpdateScheduler, DecidesByDaysIntervalAndTimeOfDay) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> update_settings;
    const char* last_check;  // nullptr: none recorded
    int64_t now, offset;
    bool checks;
  } rows[] = {
      {"first tick without LastCheck", {}, nullptr, wednesday_noon, 0, true},
      {"unreadable LastCheck counts as never", {}, "yesterday", wednesday_noon, 0, true},
      {"weekend only, on a Wednesday", {{"Days", "6-7"}}, nullptr, wednesday_noon, 0, false},
      {"weekend only, on a Sunday", {{"Days", "6-7"}}, nullptr, sunday_noon, 0, true},
      {"invalid days allow every day", {{"Days", "3-1"}}, nullptr, sunday_noon, 0, true},
      {"weekday is taken in local time", {{"Days", "7"}}, nullptr, wednesday_noon - 13 * hour, -2 * hour, false},
      {"local Sunday evening, UTC Monday", {{"Days", "7"}}, nullptr, sunday_noon + 13 * hour, -2 * hour, true},
      {"interval not yet over", {{"Interval", "12h"}}, "2030-01-09 01:00", wednesday_noon, 0, false},
      {"interval just over", {{"Interval", "12h"}}, "2030-01-09 00:00", wednesday_noon, 0, true},
      {"a day by default", {}, "2030-01-08 12:01", wednesday_noon, 0, false},
      {"before the time of day", {{"Time", "12:01"}}, nullptr, wednesday_noon, 0, false},
      {"at the time of day", {{"Time", "12:00"}}, nullptr, wednesday_noon, 0, true},
      {"time of day in local time", {{"Time", "14:00"}}, nullptr, wednesday_noon, 2 * hour, true},
      {"already checked after today's time", {{"Time", "02:30"}, {"Interval", "1m"}}, "2030-01-09 02:30",
       wednesday_noon, 0, false},
      {"checked before today's time", {{"Time", "02:30"}, {"Interval", "1m"}}, "2030-01-09 02:29",
       wednesday_noon, 0, true},
      {"invalid time of day is no restriction", {{"Time", "25:00"}}, nullptr, wednesday_noon - 11 * hour, 0, true},
      {"Now setting replaces the clock", {{"Days", "7"}, {"Now", "2030-01-06 12:00"}}, nullptr, wednesday_noon, 0,
       true},
      {"invalid Now setting is ignored", {{"Days", "7"}, {"Now", "2030-02-30 12:00"}}, nullptr, wednesday_noon, 0,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Settings last from row to row, so each key a row may set is removed first. A leftover Now
    // would even replace the clock of the rows after it.
    for (const char* key : {"Days", "Interval", "Time", "Now"}) settings_delete_key("Update", key);
    for (const auto& [key, value] : r.update_settings) settings_write_string("Update", key, value);
    ini_write(state_file_path("agent-state"), "Update", "LastCheck",
              r.last_check ? std::optional<std::string>(r.last_check) : std::nullopt);
    EXPECT_EQ(checks(fixed(r.now, r.offset)), r.checks);
  }
}

// The version URL leads nowhere, so the check fails, yet its time is recorded. A site that is down
// is asked once per interval and not on every tick.
TEST_F(UpdateScheduler, FailedCheckStillWaitsAFullInterval) {
  settings_write_string("Update", "Interval", "1h");
  EXPECT_TRUE(checks(fixed(wednesday_noon)));
  EXPECT_EQ(last_check(), "2030-01-09 12:00 UTC");
  // 59 minutes after the check is too early; the full hour on the next line is enough.
  EXPECT_FALSE(checks(fixed(wednesday_noon + hour - 60)));
  EXPECT_TRUE(checks(fixed(wednesday_noon + hour)));
  EXPECT_EQ(last_check(), "2030-01-09 13:00 UTC");
}

TEST_F(UpdateScheduler, TimeOfDayAllowsOneCheckPerDay) {
  settings_write_string("Update", "Time", "02:30");
  // Kept at one minute so that the interval is long over at each step and the time of day alone
  // decides.
  settings_write_string("Update", "Interval", "1m");
  // Midnight at the start of that Wednesday.
  int64_t wednesday = wednesday_noon - 12 * hour;
  EXPECT_FALSE(checks(fixed(wednesday + 2 * hour + 29 * 60)));
  EXPECT_TRUE(checks(fixed(wednesday + 2 * hour + 30 * 60)));
  // Half an hour after the check the interval is over, but the last check is not older than
  // today's 02:30, so the next one waits for Thursday 02:30.
  EXPECT_FALSE(checks(fixed(wednesday + 3 * hour)));
  EXPECT_FALSE(checks(fixed(wednesday + 23 * hour)));
  EXPECT_TRUE(checks(fixed(wednesday + day + 2 * hour + 30 * 60)));
}

// After the clock was set back, a LastCheck far ahead would hold checks off until the clock passes it.
TEST_F(UpdateScheduler, LastCheckFarAheadOfTheClockCountsAsNow) {
  settings_write_string("Update", "Interval", "1h");
  struct row {
    const char* last_check;
    bool counted_as_now;
  } rows[] = {{"2031-01-09 12:00", true}, {"2030-01-10 12:01", true}, {"2030-01-10 11:59", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.last_check);
    state_write_string("agent-state", "Update", "LastCheck", r.last_check);
    log_capture log;
    update_scheduler_tick(fixed(wednesday_noon));
    EXPECT_EQ(log.count("Checking for update"), 0u);
    EXPECT_EQ(log.count("lies ahead of the clock; counted as now"), r.counted_as_now ? 1u : 0u);
    // A value that is kept stays exactly as written, without the UTC suffix that the scheduler
    // adds when it writes one.
    EXPECT_EQ(last_check(), r.counted_as_now ? "2030-01-09 12:00 UTC" : r.last_check);
  }
  // Counted as now: the next check follows one interval later, not a year.
  state_write_string("agent-state", "Update", "LastCheck", "2031-01-09 12:00");
  // This tick does not check, but it moves LastCheck back to 12:00, and the two ticks after it are
  // measured from there.
  EXPECT_FALSE(checks(fixed(wednesday_noon)));
  EXPECT_FALSE(checks(fixed(wednesday_noon + hour - 60)));
  EXPECT_TRUE(checks(fixed(wednesday_noon + hour)));
}

// Only the second of the two readers syncs, which is enough to hold the check back.
TEST_F(UpdateScheduler, IdleWhileAnyReaderSyncsWithTheCloud) {
  settings_write_string("ZELKs", "a", "Front");
  settings_write_string("ZELKs", "b", "Back");
  settings_write_string("Back", "CloudSync", "1");
  EXPECT_FALSE(checks(fixed(wednesday_noon)));
  // An idle tick leaves no LastCheck, so the check runs at once when syncing is turned off and
  // does not wait out an interval.
  EXPECT_EQ(last_check(), "");
  settings_write_string("Back", "CloudSync", "0");
  EXPECT_TRUE(checks(fixed(wednesday_noon)));
}

TEST_F(UpdateScheduler, InvalidSettingLoggedOncePerValue) {
  settings_write_string("Update", "Days", "9");
  settings_write_string("Update", "Interval", "1h");
  // One capture spans all the ticks, so repeated messages add up here, unlike in checks(), which
  // starts a new one per tick.
  log_capture log;
  for (int i = 0; i < 3; ++i) update_scheduler_tick(fixed(wednesday_noon));
  EXPECT_EQ(log.count(invalid_days), 1u);
  settings_write_string("Update", "Days", "0");
  update_scheduler_tick(fixed(wednesday_noon));
  // A different bad value is reported again, which brings the total to two.
  EXPECT_EQ(log.count(invalid_days), 2u);
}

}  // namespace
