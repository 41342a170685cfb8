#include <mutex>

#include "host/ini.h"
#include "host/log.h"
#include "host/settings.h"
#include "update/schedule.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace {

// The tick runs twice a second: an invalid setting is reported once per value, not at every turn.
struct reported_values {
  std::mutex lock;
  std::string days, interval, time;
  bool first = true;
};

bool changed(std::string& seen, const std::string& now, bool first) {
  bool differs = first || seen != now;
  seen = now;
  return differs;
}

bool any_reader_syncs_with_cloud() {
  std::string key;
  for (size_t i = 0; settings_key_at(i, "ZELKs", "ZELK", key); ++i) {
    std::string section = settings_read_string("ZELKs", key, "ZELK", 64);
    if (settings_read_uint(section, "CloudSync", 0) != 0) return true;
  }
  return false;
}

// Whether a scheduled check is due now. Reads the settings and the state file once each (one read scope):
// the loop asks twice a second, mostly to hear "not yet".
bool update_due(const update_clock& clock) {
  ini_read_scope view;
  static reported_values reported;
  std::string days_text = settings_read_string("Update", "Days", "1-7");
  std::string interval_text = settings_read_string("Update", "Interval", "1d");
  std::string time_text = settings_read_string("Update", "Time", "");
  bool report_days, report_interval, report_time;
  {
    std::lock_guard<std::mutex> hold(reported.lock);
    report_days = changed(reported.days, days_text, reported.first);
    report_interval = changed(reported.interval, interval_text, reported.first);
    report_time = changed(reported.time, time_text, reported.first);
    reported.first = false;
  }
  uint8_t days = update_days_mask(days_text, report_days);
  uint64_t interval = update_interval_seconds(interval_text, report_interval);
  std::optional<int> time_of_day = update_time_of_day(time_text, report_time);
  int64_t last_check = update_parse_date(state_read_string("agent-state", "Update", "LastCheck", "", 64)).value_or(0);
  int64_t now = update_current_time(clock);

  // The cloud delivers installer packages itself to agents whose readers it manages.
  if (any_reader_syncs_with_cloud()) return false;

  // Written before the clock was set back: waiting for the clock to pass it could take a year.
  if (last_check > now + 86400) {
    agent_log("Last update check %s lies ahead of the clock; counted as now", update_format_date(last_check).c_str());
    state_write_string("agent-state", "Update", "LastCheck", update_format_date(now));
    last_check = now;
  }

  int64_t local = now + clock.local_offset(now);
  if (!(days & (1u << update_local_weekday_index(local)))) return false;
  if (now < last_check || uint64_t(now - last_check) < interval) return false;
  if (time_of_day) {
    int64_t second_of_day = ((local % 86400) + 86400) % 86400;
    if (second_of_day / 60 < *time_of_day) return false;
    int64_t due_today = now - second_of_day + int64_t(*time_of_day) * 60;
    if (last_check >= due_today) return false;
  }
  return true;
}

}  // namespace

bool update_scheduler_tick(const update_clock& clock) {
  if (!update_due(clock)) return false;
  // An on-demand check or install is running: try again at a later turn rather than block the loop.
  std::unique_lock<std::recursive_timed_mutex> hold(update_lock(), std::try_to_lock);
  if (!hold.owns_lock()) return false;
  if (!check_for_update(clock)) return false;
  if (settings_read_uint("Update", "Auto", 1) == 0) return false;
  return download_and_install_update();
}

bool update_scheduler_tick() { return update_scheduler_tick(update_system_clock()); }
