/*
 * Turns the schedule settings into numbers the scheduler can compare, and converts dates and
 * packed versions to and from text. Invalid weekday lists and intervals fall back to a default,
 * while invalid times, dates and versions give no value. Dates are kept as UTC text and computed
 * as seconds since 1970 through days_from_civil and its inverse civil_from_days.
 */
#include "update/schedule.h"

#include <cstdio>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/local_time.h"

namespace {

// February takes 29 in every year, as the stored dates are only checked for plausibility.
constexpr int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 2024-03-01 gives era 5, yoe 24,
  // doy 0 and doe 8766, so the result is 730485 + 8766 - 719468 = 19783.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 must land in era
  // -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The term (153 * month + 2) / 5 is the number of days before a month counted from March: 0, 31,
  // 61, 92 and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Undoes days_from_civil step by step: 19783 becomes 739251, era 5, doe 8766, yoe 24 and doy 0,
// which is 2024-03-01.
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps the final day of an era,
  // doe 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down also below zero: one second before 1970 is day -1, which keeps the second of the day
// within 0..86399.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, saturating; none when there are no digits or anything else follows.
std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    // The bound is tested before multiplying, so adding a digit up to 9 cannot overflow. A
    // saturated value stays saturated because it lies above the bound.
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + uint64_t(c - '0');
  }
  return value;
}

// scanf-style "%d": blanks, an optional sign, digits. Saturates far outside any valid date.
bool scan_int(std::string_view text, size_t& pos, int64_t& out) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  int64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    // Further digits are consumed but no longer added, so the value stays below 10^12 and pos
    // still ends behind the number.
    if (value < 100000000000LL) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  out = negative ? -value : value;
  return true;
}

bool scan_literal(std::string_view text, size_t& pos, char c) {
  if (c == ' ') {  // a blank in a scanf format matches any run of blanks, also none
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return true;
  }
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

update_clock update_system_clock() {
  update_clock clock;
  clock.now = [] { return calendar_seconds(); };
  clock.local_offset = [](int64_t at) -> int64_t {
    std::string z = local_time_text(at, "%z");  // "+hhmm" or "-hhmm"
    // Anything but a sign and four digits counts as UTC. "+0530" gives 19800 seconds and "-0330"
    // gives -12600.
    if (z.size() != 5 || (z[0] != '+' && z[0] != '-')) return 0;
    auto hh = whole_number(std::string_view(z).substr(1, 2));
    auto mm = whole_number(std::string_view(z).substr(3, 2));
    if (!hh || !mm) return 0;
    int64_t offset = int64_t(*hh) * 3600 + int64_t(*mm) * 60;
    return z[0] == '-' ? -offset : offset;
  };
  return clock;
}

uint8_t update_days_mask(std::string_view days, bool report) {
  // Items are combined by OR, so overlaps do no harm: "1-3,3,7" gives 0x47.
  uint8_t mask = 0;
  std::string_view rest = days;
  for (;;) {
    size_t comma = rest.find(',');
    std::string item = trim_blanks(rest.substr(0, comma));
    size_t dash = item.find('-');
    std::optional<uint64_t> first, last;
    if (dash == std::string::npos) {
      first = last = whole_number(item);
    } else {
      first = whole_number(trim_blanks(std::string_view(item).substr(0, dash)));
      last = whole_number(trim_blanks(std::string_view(item).substr(dash + 1)));
    }
    // An empty item, as from a trailing comma, is invalid too, and ranges do not wrap: "6-1" gives
    // every day.
    if (!first || !last || *first < 1 || *last > 7 || *first > *last) {
      if (report) agent_log("Invalid update days (defaulting to everyday)");
      return 0x7f;
    }
    for (uint64_t d = *first; d <= *last; ++d) mask |= uint8_t(1u << (d - 1));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return mask;
}

// A number directly followed by d, h or m in either case; without a unit it counts days. "12h"
// gives 43200, while "12 h" is invalid because blanks are not trimmed here.
uint64_t update_interval_seconds(std::string_view interval, bool report) {
  size_t digits = 0;
  while (digits < interval.size() && is_digit(interval[digits])) ++digits;
  uint64_t number = digits ? *whole_number(interval.substr(0, digits)) : 0;
  std::string_view unit_text = interval.substr(digits);
  uint64_t unit = 0;
  if (unit_text.empty() || equals_nocase(unit_text, "d"))
    unit = 86400;
  else if (equals_nocase(unit_text, "h"))
    unit = 3600;
  else if (equals_nocase(unit_text, "m"))
    unit = 60;
  if (number == 0 || unit == 0) {
    if (report) agent_log("Invalid update interval (defaulting to 1 day)");
    return 86400;
  }
  // Saturates because a wrapped product could turn a huge interval into a very short one.
  return number > UINT64_MAX / unit ? UINT64_MAX : number * unit;
}

std::optional<int> update_time_of_day(std::string_view time, bool report) {
  std::string text = trim_blanks(time);
  // Empty means no time of day is set, so it is not reported as invalid.
  if (text.empty()) return std::nullopt;
  size_t colon = text.find(':');
  auto hours = whole_number(trim_blanks(std::string_view(text).substr(0, colon)));
  // Minutes may be left out together with the colon: "7" gives 420 and "07:30" gives 450, but "7:"
  // is invalid.
  std::optional<uint64_t> minutes = uint64_t(0);
  if (colon != std::string::npos) minutes = whole_number(trim_blanks(std::string_view(text).substr(colon + 1)));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) {
    if (report) agent_log("Invalid update time");
    return std::nullopt;
  }
  return int(*hours * 60 + *minutes);
}

std::optional<int64_t> update_parse_date(std::string_view text) {
  int64_t year, month, day, hour, minute;
  size_t pos = 0;
  // Text after the minute is not looked at, which is how the " UTC" suffix passes.
  if (!scan_int(text, pos, year) || !scan_literal(text, pos, '-') || !scan_int(text, pos, month) ||
      !scan_literal(text, pos, '-') || !scan_int(text, pos, day) || !scan_literal(text, pos, ' ') ||
      !scan_int(text, pos, hour) || !scan_literal(text, pos, ':') || !scan_int(text, pos, minute))
    return std::nullopt;
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59)
    return std::nullopt;
  // 29 February passes the check in every year; in a common year the arithmetic carries it over to
  // 1 March.
  return days_from_civil(year, int(month), int(day)) * 86400 + hour * 3600 + minute * 60;
}

// Seconds are cut off, so a date written and parsed again comes back as the start of its minute.
std::string update_format_date(int64_t utc_seconds) {
  int64_t days = floor_div(utc_seconds, 86400);
  int64_t second_of_day = utc_seconds - days * 86400;
  int64_t year;
  int month, day;
  civil_from_days(days, year, month, day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d UTC", static_cast<long long>(year), month, day,
                int(second_of_day / 3600), int(second_of_day % 3600 / 60));
  return text;
}

std::optional<uint64_t> update_parse_version(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && !is_digit(text[pos])) ++pos;
  uint64_t packed = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) value = value * 10 + uint64_t(text[pos++] - '0');
    packed = (packed << 16) | (value & 0xffff);  // only the low 16 bits of a part count
  }
  return packed;
}

std::string update_format_version(uint64_t packed) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(packed >> 48 & 0xffff), unsigned(packed >> 32 & 0xffff),
                unsigned(packed >> 16 & 0xffff), unsigned(packed & 0xffff));
  return text;
}

int64_t update_current_time(const update_clock& clock) {
  if (auto forced = update_parse_date(settings_read_string("Update", "Now", "", 64))) return *forced;
  return clock.now();
}

int64_t update_local_weekday_index(int64_t local_seconds) {
  int64_t days = floor_div(local_seconds, 86400);
  // Day 0 has index 3. The second modulo lifts negative remainders: day -4 gives -1 and then 6, a
  // Sunday.
  return ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; 0 = Monday
}
