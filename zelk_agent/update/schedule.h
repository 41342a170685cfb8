#pragma once
// Pieces of the update schedule, kept apart so they can be checked on their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The scheduler's view of time; tests pass a fixed one so they never sleep.
struct update_clock {
  std::function<int64_t()> now;                   // calendar seconds, UTC
  std::function<int64_t(int64_t)> local_offset;   // seconds east of UTC in force at that instant
};
// System time and the machine's time zone.
update_clock update_system_clock();

// With report false an invalid value is not logged again (the scheduler runs twice a second).
// Weekday bits, bit 0 = Monday .. bit 6 = Sunday. An invalid item is logged and gives every day.
uint8_t update_days_mask(std::string_view days, bool report = true);
// Least seconds between checks; an invalid value is logged and gives one day.
uint64_t update_interval_seconds(std::string_view interval, bool report = true);
// Minutes after local midnight from which the daily check may run; none when empty or invalid (logged).
std::optional<int> update_time_of_day(std::string_view time, bool report = true);
// "%d-%d-%d %d:%d" read as UTC; none unless the date is valid (a trailing " UTC" is allowed).
std::optional<int64_t> update_parse_date(std::string_view text);
// "%04d-%02d-%02d %02d:%02d UTC"
std::string update_format_date(int64_t utc_seconds);

// Four version parts, 16 bits each, major part highest. None unless four dot-separated numbers follow
// the leading characters that are not decimal digits.
std::optional<uint64_t> update_parse_version(std::string_view text);
std::string update_format_version(uint64_t packed);  // "%u.%u.%u.%u"
// 0 = Monday .. 6 = Sunday of a local calendar time.
int64_t update_local_weekday_index(int64_t local_seconds);

// The instant the scheduler and the check take as now: [Update] Now when it holds a valid date, else the clock.
int64_t update_current_time(const update_clock& clock);

// One turn of the scheduler with the given clock; true when an installer was started.
bool update_scheduler_tick(const update_clock& clock);
// The version check with the given clock (for LastCheck).
bool check_for_update(const update_clock& clock);
