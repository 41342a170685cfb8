// The cloud thread of a reader instance: connectivity, discovery, the poll and configuration sync.
#include <atomic>
#include <mutex>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "host/clock.h"
#include "host/hook.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "update/update.h"

namespace {
// Drives one reader's cloud work from a loop in cloud_task, which waits for the reader task and
// then looks about once a second at what is due. cloud_poll sends a heartbeat, whose file list and
// flags decide what apply_cloud_config and the reader file sync do next over the same connection.
// Due times are kept in the instance as ticks, and the stop token cuts off a running exchange. The
// flag below is shared by all readers of the process.
std::atomic<uint8_t> agent_files_busy{0};
// The self-update's installer, unless a test puts its own in place.
hook<cloud_installer_fn> agent_installer{install_update};

// Passed where config.ini passes the serial, so the two agent files are not tied to one reader.
constexpr const char* agent_state = "agent-state";

// The values a reader's config.ini carries into its state file, in this order.
constexpr struct {
  const char* section;
  const char* key;
} reader_config_keys[] = {
    {"status", "LEDOnline"}, {"status", "LEDHeartbeat"}, {"status", "LEDNoCloud"},
    {"status", "LEDNoNetwork"}, {"status", "LEDAPMode"}, {"poll", "Interval"},
    {"Tap", "Retries"}, {"Tap", "ErrorLED"}, {"Tap", "ErrorBeep"},
};

// The reader's own state file wins over the Cloud setting, which also serves when the serial
// cannot name a state file.
uint32_t poll_interval_s(const std::string& serial) {
  std::string def = std::to_string(settings_read_uint("Cloud", "PollInterval", 30));
  uint32_t interval = parse_uint_text(state_name_usable(serial) ? state_read_string(serial, "poll", "Interval", def, 64)
                                                                : def);
  // Raising 0 to 1 keeps the next poll tick ahead of the present one.
  return interval == 0 ? 1 : interval;
}
}  // namespace

void cloud_set_agent_installer(cloud_installer_fn fn) { agent_installer.set(std::move(fn)); }

// Only the result of the exchange counts: an answer with an error status still proves that the
// network is up.
void connectivity_test(reader_instance& inst) {
  std::string url = settings_read_string("Cloud", "ConnTestUrl", cloud_default("ConnTestUrl"), 128);
  http_conn conn;
  conn.stop = inst.stop.get_token();  // a stop ends the exchange at once
  http_response response;
  int result = http_client_request(conn, http_get, url, nullptr, nullptr, nullptr, nullptr, 0, response);
  http_conn_close(conn);
  if (result == http_cancelled) return;  // stopping: nothing was learnt about the network
  reader_status_event(inst, result == 0 ? network_up : network_down);
  inst.next_conn_test_tick = tick_ms() + 10000;
}

void apply_cloud_config(reader_instance& inst, const std::string& serial, http_conn& conn,
                        const cloud_file_list& files, exchange_flags& flags) {
  agent_log("Checking for agent updates");
  text_buffer config;
  if (check_and_download_file(inst, serial, serial, conn, "config.ini", files, flags, true, config)) {
    agent_log("Cloud config updated");
    std::vector<ini_change> changes;
    for (const auto& row : reader_config_keys)
      changes.push_back({row.section, row.key, text_ini_get(config.data, row.section, row.key)});
    // Keys outside the table stay in the downloaded text and never reach the state file.
    if (state_name_usable(serial)) ini_write_many(state_file_path(serial), changes);
  }

  uint8_t expected = 0;
  // The loser does not wait: it leaves the agent files to the thread that is busy with them,
  // having already handled its own config.ini.
  if (!agent_files_busy.compare_exchange_strong(expected, 1)) return;

  text_buffer settings_text;
  if (check_and_download_file(inst, serial, agent_state, conn, "ZELKAgent.ini", files, flags, true, settings_text)) {
    agent_log("Agent confing updated");
    text_ini_merge_into_settings(settings_text.data);
  }
  text_buffer package;
  if (check_and_download_file(inst, serial, agent_state, conn, "ZELKAgent.msi", files, flags, false, package)) {
    agent_log("Update received from cloud");
    cloud_installer_fn install = agent_installer.get();
    if (!install || !install(package.data)) agent_log("Cloud update not installed");
  }
  // Each path after the exchange above has to get here, or no reader of this process would handle
  // agent files again.
  agent_files_busy.exchange(0);
}

void cloud_poll(reader_instance& inst) {
  uint64_t start = tick_ms();
  agent_log("%s", "");
  agent_log("Cloud poll start");
  bool no_file_sync = settings_read_uint("Debug", "NoFileSync", 0) != 0;

  bool ready = false;
  std::string serial, public_key;
  reader_info info;
  if (!inst.connected) {
    agent_log("ZELK not connected");
  } else {
    {
      // Copied under the lock so that no lock is held during the key read and the network
      // exchanges.
      std::lock_guard<std::mutex> guard(inst.data_lock);
      serial = inst.serial_number;
      info = inst.info;
    }
    if (serial.empty()) agent_log("No cloud config ID - set ZELK serial number");
    else ready = reader_public_key(inst, public_key);
  }
  if (!ready || inst.reconnected) {
    {
      std::lock_guard<std::mutex> guard(inst.data_lock);
      inst.reconnected = false;
    }
    // Must follow the release of data_lock: drop_session takes that mutex again through
    // cloud_link_of, and a std::mutex cannot be locked twice by one thread.
    drop_session(inst);
  }

  if (ready) {
    http_conn conn;
    conn.stop = inst.stop.get_token();  // a stop ends the exchange at once
    cloud_file_list files;
    exchange_flags flags = 0;
    bool ok = send_heartbeat(inst, serial, public_key, info, conn, files, flags);
    if (ok && (flags & (flag_auth_required | flag_authenticated))) {
      // The list is emptied so that the files of the first answer do not mix with those of the
      // second. There is one repeat at most in a poll.
      files.clear();
      if (flags & flag_auth_required) {
        agent_log("Auth required. Dropping session and trying again.");
        drop_session(inst);
      }
      flags = 0;
      ok = send_heartbeat(inst, serial, public_key, info, conn, files, flags);
    }
    if (ok) {
      if (flags & flag_rediscover) discover_cloud_urls(inst);
      if (!no_file_sync) {
        sync_reader_files(inst, serial, conn, files, flags);
        apply_cloud_config(inst, serial, conn, files, flags);
      }
    }
    http_conn_close(conn);
  }

  // Read after the sync, so an Interval that has just arrived in config.ini already sets this
  // wait.
  uint32_t interval = poll_interval_s(serial);
  agent_log("Cloud poll end (%u ms)", static_cast<unsigned>(tick_ms() - start));
  agent_log("Next poll in %u seconds", interval);
  agent_log("%s", "");
  // Counted from the end of the poll: an interval of 30 after a poll of 4 seconds puts the starts
  // 34 seconds apart. The cast comes first because 32 bits would overflow above 4294967 seconds.
  inst.next_cloud_poll_tick = tick_ms() + static_cast<uint64_t>(interval) * 1000;
}

void cloud_task(reader_instance& inst) {
  cloud_link& link = cloud_link_of(inst);  // the endpoints as configured now
  // The reader task signals task_started after its first bring-up attempt.
  for (int waited = 0; waited < 30000 && !inst.stop.stop_requested() && !inst.task_started.is_set(); waited += 100)
    inst.task_started.wait_ms(100);
  if (inst.stop.stop_requested()) return;
  agent_log("Start cloud task");
  cloud_urls_fill_defaults(inst);
  // True while the start steps are due. Switching CloudSync off sets it again, so switching it on
  // repeats the test and the discovery.
  bool start = true;
  while (!inst.stop.stop_requested()) {
    if (settings_read_uint(inst.name, "CloudSync", 0) != 0) {
      if (start) {
        connectivity_test(inst);
        discover_cloud_urls(inst);
        reader_status_event(inst, cloud_on);
        start = false;
      }
      if (!inst.stop.stop_requested() && tick_ms() >= inst.next_cloud_poll_tick) {
        uint64_t failures;
        {
          std::lock_guard<std::mutex> guard(link.mutex);
          failures = link.heartbeat_failures;
        }
        // Rediscovers at 5, 10, 15 failures and so on; 0 needs its own test because 0 % 5 is 0
        // too.
        if (failures != 0 && failures % 5 == 0) {
          agent_log("Re-discovering API URLs because of too manye heartbeat failures");
          discover_cloud_urls(inst);
        }
        cloud_poll(inst);
      }
      if (!inst.stop.stop_requested() && tick_ms() >= inst.next_conn_test_tick) connectivity_test(inst);
    } else if (!start) {
      reader_status_event(inst, cloud_off);
      start = true;
    }
    inst.stop_event.wait_ms(1000);
  }
}
