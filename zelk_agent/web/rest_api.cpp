#include "web/rest_api.h"

#include <mutex>

#include "host/agent.h"
#include "host/log.h"
#include "host/protected_settings.h"
#include "host/secret_mask.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/serial.h"
#include "reader/reader.h"
#include "web/live_routes.h"
#include "web/metrics_route.h"
#include "taps/tap_queue.h"
#include "web/web_state.h"
#include "update/update.h"
#include "web/web_internal.h"

namespace {
constexpr int declined = 1;
constexpr const char* time_format = "%Y-%m-%d %H:%M:%S";
constexpr size_t logged_json_max_chars = 200;

std::mutex sysfs_mutex_;
std::string sysfs_root_;

// ZELK_SYSFS_ROOT lets a whole-agent test list the ports of a fake tree.
std::string sysfs_root() {
  std::lock_guard guard(sysfs_mutex_);
  if (!sysfs_root_.empty()) return sysfs_root_;
  return serial_sysfs_root();
}

std::string json_headers(const server_instance& s) { return content_type_headers(s.config, std::string(".json")); }
std::string text_headers(const server_instance& s) { return content_type_headers(s.config, std::string(".txt")); }
std::string plain_headers(const server_instance& s) { return content_type_headers(s.config, std::nullopt); }

int answer_json(server_instance& s, const cJSON* root, text_buffer& response) {
  std::string text;
  if (!cjson_print(root, text)) return declined;
  return http_response_build(200, json_headers(s), std::string_view(text), response) == 0 ? 0 : declined;
}

// A failed settings or state write is an error answer with its reason, never a 200.
int answer_write_failure(server_instance& s, const std::string& what, text_buffer& response);

int answer_status(int status, const std::string& headers, text_buffer& response) {
  return http_response_build(status, headers, std::nullopt, response) == 0 ? 0 : declined;
}

std::string version_text() {
  uint64_t v = 0;
  if (!agent_product_version(v)) return {};
  return std::to_string((v >> 48) & 0xFFFF) + "." + std::to_string((v >> 32) & 0xFFFF) + "." +
         std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string(v & 0xFFFF);
}

std::string new_version() { return state_read_string("agent-state", "Update", "NewVer", "", 64); }

bool json_content_type(const http_request& request) {
  auto type = http_header_get(request.headers, "Content-Type");
  return type && equals_nocase(*type, "application/json");
}

// Line breaks or NUL bytes in a name or value would break the settings file apart.
bool fits_settings_file(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Names that the settings file would read back as something else: a key holding "=" or looking like a
// comment or a section line, a section name holding "]".
bool usable_key_name(std::string_view key) {
  std::string k = trim_blanks(key);
  return !k.empty() && fits_settings_file(key) && k.find('=') == std::string::npos &&
         k.find_first_of("[;#") != 0;
}
bool usable_section_name(std::string_view section) {
  std::string n = trim_blanks(section);
  return !n.empty() && fits_settings_file(section) && n.find_first_of("[]") == std::string::npos;
}

// ---- configuration ----

int config_get(server_instance& s, const std::optional<std::string>&, const http_request& request,
               text_buffer& response) {
  if (!s.config_server) return declined;
  auto section = url_query_get(request.query, "section");
  auto key = url_query_get(request.query, "key");
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return declined;
  for (const std::string& name : settings_sections()) {
    if (section && !equals_nocase(name, *section)) continue;
    cJSON* object = cJSON_GetObjectItem(root.get(), name.c_str());
    if (!object) object = cJSON_AddObjectToObject(root.get(), name.c_str());
    if (!object) return declined;
    for (const auto& [k, v] : settings_section_entries(name)) {
      if (key && !equals_nocase(k, *key)) continue;
      // Credentials are found by value as well as by key: the same function cleans the log.
      std::string value = cut(mask_setting_value(name, k, v), 255);
      cJSON_AddStringToObject(object, k.c_str(), value.c_str());
    }
  }
  return answer_json(s, root.get(), response);
}

// The body of a settings request as JSON; a parse error is logged with the text where it was found.
cjson_ptr settings_body_parse(const http_request& request) {
  const char* end = nullptr;
  cjson_ptr root(cJSON_ParseWithLengthOpts(request.body.data(), request.body.size(), &end, false));
  if (!root) {
    const char* at = end ? end : cJSON_GetErrorPtr();
    if (at && at >= request.body.data() && at <= request.body.data() + request.body.size())
      agent_log("JSON error before: %s",
                log_excerpt(std::string_view(at, size_t(request.body.data() + request.body.size() - at)),
                            logged_json_max_chars)
                    .c_str());
  }
  return root;
}

// A Port is a reader's when [ZELKs] names its section, now or after this request.
std::vector<std::string> reader_sections_after(const cJSON* root) {
  std::vector<std::string> readers = reader_sections_in_settings();
  for (cJSON* section = root->child; section; section = section->next)
    if (cJSON_IsObject(section) && section->string && equals_nocase(trim_blanks(section->string), "ZELKs"))
      for (cJSON* item = section->child; item; item = item->next)
        if (cJSON_IsString(item) && item->valuestring) readers.push_back(item->valuestring);
  return readers;
}

// The 403 answer for a setting REST may not change; nullopt when it may.
std::optional<int> setting_refusal(server_instance& s, const std::string& section_name, const std::string& key,
                                   const char* value, const std::vector<std::string>& readers,
                                   const std::string& sysfs, text_buffer& response) {
  if (setting_is_protected(section_name, key)) {
    agent_log("Refused to change protected setting [%s] %s", log_excerpt(section_name, 63).c_str(),
              log_excerpt(key, 63).c_str());
    std::string body = "Protected setting [" + cut(trim_blanks(section_name), 63) + "] " +
                       cut(trim_blanks(key), 63) + ": only ZELKAgent.ini sets it";
    return http_response_build(403, text_headers(s), std::string_view(body), response) == 0 ? 0 : declined;
  }
  if (value && port_setting_refused(section_name, key, value, readers, sysfs)) {
    agent_log("Refused port \"%s\" for [%s]: not a serial port of this machine", log_excerpt(value, 63).c_str(),
              log_excerpt(section_name, 63).c_str());
    std::string body = "[" + cut(trim_blanks(section_name), 63) + "] " + cut(trim_blanks(key), 63) +
                       ": only a serial port of this machine; other devices only through ZELKAgent.ini";
    return http_response_build(403, text_headers(s), std::string_view(body), response) == 0 ? 0 : declined;
  }
  return std::nullopt;
}

// Whether a permitted setting is worth writing: names and values the settings file can hold, and a value
// that is not the masked copy the UI shows for an unchanged secret. value nullptr: a deletion.
bool setting_change_wanted(const std::string& section_name, const std::string& key, const char* value) {
  if (!usable_section_name(section_name) || !usable_key_name(key) || (value && !fits_settings_file(value))) {
    agent_log("Ignoring setting \"%s\" of section \"%s\"", log_excerpt(key, 63).c_str(),
              log_excerpt(section_name, 63).c_str());
    return false;
  }
  if (!value) return true;
  // The masked form stands for "unchanged": the UI sends back what /config_get showed.
  std::string stored = settings_read_string(section_name, key, "");
  if (std::string_view(value) == secret_value_mask && !stored.empty() &&
      mask_setting_value(section_name, key, stored) == secret_value_mask)
    return false;
  return !setting_value_is_masked_copy(section_name, key, value, stored);
}

int config_set(server_instance& s, const std::optional<std::string>&, const http_request& request,
               text_buffer& response) {
  if (!s.config_server) return declined;
  if (!json_content_type(request) || request.body.empty()) return answer_status(400, plain_headers(s), response);
  cjson_ptr root = settings_body_parse(request);
  if (!root) return answer_status(400, plain_headers(s), response);
  // The whole body is checked before anything is written: a body that touches a protected setting
  // changes nothing.
  std::vector<std::string> readers = reader_sections_after(root.get());
  std::string sysfs = sysfs_root();
  std::vector<ini_change> batch;
  for (cJSON* section = root->child; section; section = section->next) {
    if (!cJSON_IsObject(section) || !section->string) continue;
    std::string section_name = section->string;
    for (cJSON* item = section->child; item; item = item->next) {
      if (!item->string) continue;
      std::string key = item->string;
      bool is_string = cJSON_IsString(item) && item->valuestring;
      if (!is_string && !cJSON_IsNull(item)) continue;
      const char* value = is_string ? item->valuestring : nullptr;
      if (auto refused = setting_refusal(s, section_name, key, value, readers, sysfs, response)) return *refused;
      if (!setting_change_wanted(section_name, key, value)) continue;
      batch.push_back({section_name, key, value ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  // One write for the whole request: a crash or a full disk leaves all of it or none of it applied.
  if (!batch.empty() && !settings_write_many(batch)) {
    for (const auto& c : batch) agent_log("Failed to write setting \"%s\"", log_excerpt(c.key, 63).c_str());
    return answer_write_failure(s, "Changing the settings", response);
  }
  if (!batch.empty()) web_set_config_changed();
  return answer_status(200, plain_headers(s), response);
}

// ---- taps ----

int poll_json(server_instance& s, const http_request&, text_buffer& response, bool as_array) {
  if (!s.tap_server) return declined;
  std::string filter = settings_read_string(s.name, "OnlyTapsFrom", "", 64);
  bool latest = settings_read_uint(s.name, "LatestTapOnly", as_array ? 0 : 1) != 0;
  auto json = taps_to_json(filter, latest, as_array);
  if (!json) return declined;
  return http_response_build(200, json_headers(s), std::string_view(*json), response) == 0 ? 0 : declined;
}

int poll_tap(server_instance& s, const std::optional<std::string>&, const http_request& r, text_buffer& response) {
  return poll_json(s, r, response, false);
}

int poll_taps(server_instance& s, const std::optional<std::string>&, const http_request& r, text_buffer& response) {
  return poll_json(s, r, response, true);
}

int poll_card(server_instance& s, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  if (!s.tap_server) return declined;
  std::string filter = settings_read_string(s.name, "OnlyTapsFrom", "", 64);
  bool latest = settings_read_uint(s.name, "LatestTapOnly", 1) != 0;
  tap_entry_ptr entry = tap_queue_take(filter, latest);
  std::string body = "NO CARD";
  // An entry lacking a field is consumed all the same.
  if (entry && entry->payload && !entry->hardware_serial.empty() && !entry->tag_type.empty()) {
    body = "OK," + *entry->payload + ",," + entry->hardware_serial + "," + entry->tag_type;
    if (entry->tag_uid) body += "," + *entry->tag_uid;
  }
  tap_entry_free(std::move(entry));
  return http_response_build(200, text_headers(s), std::string_view(body), response) == 0 ? 0 : declined;
}

int get_connected(server_instance& s, const std::optional<std::string>&, const http_request&,
                  text_buffer& response) {
  if (!s.tap_server) return declined;
  std::string body;
  for (const std::string& name : reader_configured_names()) {
    reader_snapshot snap;
    if (!reader_snapshot_get(name, false, snap) || !snap.connected) continue;
    if (body.empty()) body = "OK";
    body += "," + snap.port_name + " (" + snap.info.hardware_serial + ")";
  }
  if (body.empty()) body = "ERROR,No ZELKs found";
  return http_response_build(200, text_headers(s), std::string_view(body), response) == 0 ? 0 : declined;
}

// ---- status and ports ----

int get_ports(server_instance& s, const std::optional<std::string>&, const http_request& request,
              text_buffer& response) {
  if (!s.config_server) return declined;
  auto query_readers = url_query_get(request.query, "queryzelks");
  bool may_open = !query_readers || equals_nocase(*query_readers, "true");
  cjson_ptr root(cJSON_CreateObject());
  cJSON* ports = root ? cJSON_AddArrayToObject(root.get(), "Ports") : nullptr;
  if (!ports) return declined;
  std::string root_dir = sysfs_root();
  std::string name, description;
  for (size_t i = 0;; ++i) {
    bool is_reader = false;
    description.clear();
    if (!com_port_at(i, name, &description, &is_reader, root_dir)) break;
    if (name.empty()) continue;
    cJSON* port = cJSON_CreateObject();
    if (!port) continue;
    cJSON_AddItemToArray(ports, port);
    cJSON_AddStringToObject(port, "Port", name.c_str());
    cJSON_AddStringToObject(port, "Description", description.c_str());
    cJSON_AddBoolToObject(port, "IsUSBZelk", is_reader);
    if (!is_reader) continue;
    reader_snapshot snap;
    if (reader_snapshot_get(name, true, snap)) {
      if (!snap.serial_number.empty()) cJSON_AddStringToObject(port, "ZELKSerialNumber", snap.serial_number.c_str());
      cJSON_AddStringToObject(port, "ZELKInstanceName", snap.name.c_str());
    } else if (may_open) {
      com_port handle = no_port;
      if (com_port_open(name, 115200, handle)) {
        reader_info info;
        reader_query_info(handle, info);
        com_port_close(handle);
        if (!info.label.empty()) cJSON_AddStringToObject(port, "ZELKSerialNumber", info.label.c_str());
      }
    }
  }
  return answer_json(s, root.get(), response);
}

int get_status(server_instance& s, const std::optional<std::string>&, const http_request& request,
               text_buffer& response) {
  if (!s.config_server) return declined;
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return declined;
  std::string version = version_text();
  if (!version.empty()) cJSON_AddStringToObject(root.get(), "Version", version.c_str());
  std::string newer = new_version();
  if (!newer.empty()) cJSON_AddStringToObject(root.get(), "NewVersionAvailable", newer.c_str());
  cJSON_AddStringToObject(root.get(), "StartTime", local_time_text(web_start_time(), time_format).c_str());
  cJSON_AddBoolToObject(root.get(), "ConfigChanged", web_config_changed());
  bool auth_on = settings_read_uint(s.name, "AuthEnable", 0) != 0;
  bool trusted = http_request_trusted(request);
  cJSON_AddBoolToObject(root.get(), "AuthEnabled", auth_on);
  cJSON* readers = cJSON_AddArrayToObject(root.get(), "ZELKs");
  if (!readers) return declined;
  for (const std::string& name : reader_configured_names()) {
    reader_snapshot snap;
    if (reader_snapshot_get(name, false, snap)) {
      cJSON* r = cJSON_CreateObject();
      if (!r) continue;
      cJSON_AddItemToArray(readers, r);
      cJSON_AddStringToObject(r, "Name", name.c_str());
      cJSON_AddStringToObject(r, "Port", snap.port_name.c_str());
      cJSON_AddBoolToObject(r, "Connected", snap.connected);
      if (!snap.connected) continue;
      std::string firmware = snap.info.firmware_text;
      if (!firmware.empty() && firmware[0] == 'V') firmware.erase(0, 1);
      cJSON_AddStringToObject(r, "SerialNumber", snap.serial_number.c_str());
      cJSON_AddStringToObject(r, "FirmwareVersion", firmware.c_str());
      cJSON_AddStringToObject(r, "HardwareVersion", snap.info.hardware_text.c_str());
      cJSON_AddStringToObject(r, "HardwareSerial", snap.info.hardware_serial.c_str());
      // With authentication on, what a card held is for this machine and those who sign in.
      if (!snap.last_tap_payload.empty() && (!auth_on || trusted)) {
        cJSON_AddStringToObject(r, "LastTapTime", local_time_text(snap.last_tap_time, time_format).c_str());
        cJSON_AddStringToObject(r, "LastTapPayload", snap.last_tap_payload.c_str());
        cJSON_AddStringToObject(r, "LastTapType", snap.last_tap_type.c_str());
        cJSON_AddStringToObject(r, "LastTapUid", snap.last_tap_uid.c_str());
      }
      if (settings_read_uint(name, "CloudSync", 0) != 0) {
        const char* status = snap.cloud_status == 2 ? "Online" : snap.cloud_status == 1 ? "Offline" : "No internet";
        cJSON_AddStringToObject(r, "CloudStatus", status);
        if (snap.last_heartbeat_time != 0)
          cJSON_AddStringToObject(r, "LastHeartbeatTime",
                                  local_time_text(snap.last_heartbeat_time, time_format).c_str());
      }
    } else if (reader_is_suspended(name)) {
      cJSON* r = cJSON_CreateObject();
      if (!r) continue;
      cJSON_AddItemToArray(readers, r);
      cJSON_AddStringToObject(r, "Name", name.c_str());
      cJSON_AddBoolToObject(r, "Suspended", true);
    }
  }
  return answer_json(s, root.get(), response);
}

// ---- agent control ----

int restart(server_instance& s, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  if (!s.config_server) return declined;
  if (answer_status(200, json_headers(s), response) != 0) return declined;
  // The run loop's stop waits for this thread, but the answer goes out before the request anyway.
  http_after_response(agent_request_restart);
  return 0;
}

// cJSON ends a string at an escaped NUL, so it is looked for in the text itself.
bool json_holds_nul(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return true;
  for (size_t at = body.find("\\u"); at != std::string_view::npos; at = body.find("\\u", at + 2))
    if (body.substr(at + 2, 4) == "0000") return true;
  return false;
}

// A failed settings or state write is an error answer with its reason, never a 200.
int answer_write_failure(server_instance& s, const std::string& what, text_buffer& response) {
  agent_log("%s failed: the change could not be written to the data folder", what.c_str());
  std::string body = what + " failed: the change could not be written to the data folder (full or read-only?)";
  return http_response_build(500, text_headers(s), std::string_view(body), response) == 0 ? 0 : declined;
}

int set_auth(server_instance& s, const std::optional<std::string>&, const http_request& request,
             text_buffer& response) {
  if (!s.config_server) return declined;
  if (!json_content_type(request) || request.body.empty()) return answer_status(400, plain_headers(s), response);
  cjson_ptr root(cJSON_ParseWithLength(request.body.data(), request.body.size()));
  if (!root) return answer_status(400, plain_headers(s), response);
  // A NUL would end the name or password early: what gets stored would not be what the admin typed.
  if (json_holds_nul(request.body)) {
    agent_log("Refused /setauth: a NUL character in the user name or password");
    std::string body = "The user name and password may not hold a NUL character";
    return http_response_build(400, text_headers(s), std::string_view(body), response) == 0 ? 0 : declined;
  }
  // One write for the whole request: a crash midway must not leave a new user beside an old password.
  std::vector<ini_change> changes;
  cJSON* enable = cJSON_GetObjectItem(root.get(), "enable");
  if (cJSON_IsBool(enable)) changes.push_back({s.name, "AuthEnable", cJSON_IsTrue(enable) ? "1" : "0"});
  cJSON* user = cJSON_GetObjectItem(root.get(), "user");
  if (cJSON_IsString(user) && user->valuestring && *user->valuestring)
    changes.push_back({s.name, "AuthUser", credential_hash(user->valuestring)});
  // null clears the user name, so that any name is accepted with the password.
  if (cJSON_IsNull(user)) changes.push_back({s.name, "AuthUser", std::nullopt});
  cJSON* password = cJSON_GetObjectItem(root.get(), "password");
  if (cJSON_IsString(password) && password->valuestring && *password->valuestring)
    changes.push_back({s.name, "AuthPassword", credential_hash(password->valuestring)});
  const bool ok = changes.empty() || settings_write_many(changes);
  // Whatever a stream showed was granted under the old credentials.
  http_streams_end_all();
  if (!ok) return answer_write_failure(s, "/setauth", response);
  return answer_status(200, plain_headers(s), response);
}

int update_now(server_instance& s, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  if (!s.config_server) return declined;
  bool updated = false;
  std::string newer;
  // A NewVer left from an earlier check is not news: only this check's finding is reported.
  if (check_for_update()) {
    // Read before the install, which clears NewVer once the installer has started.
    newer = new_version();
    updated = download_and_install_update();
  }
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return declined;
  std::string version = version_text();
  if (!version.empty()) cJSON_AddStringToObject(root.get(), "CurrentVersion", version.c_str());
  if (!newer.empty()) cJSON_AddStringToObject(root.get(), "NewVersion", newer.c_str());
  cJSON_AddBoolToObject(root.get(), "Updated", updated);
  return answer_json(s, root.get(), response);
}

int update_check(server_instance& s, const std::optional<std::string>&, const http_request&,
                 text_buffer& response) {
  if (!s.config_server) return declined;
  bool newer_found = check_for_update();
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return declined;
  std::string version = version_text();
  if (!version.empty()) cJSON_AddStringToObject(root.get(), "CurrentVersion", version.c_str());
  if (newer_found) {
    std::string newer = new_version();
    // The finding is kept in the state file for the UI and the scheduler: unrecorded, it is no success.
    if (newer.empty()) return answer_write_failure(s, "/update_check", response);
    cJSON_AddStringToObject(root.get(), "NewVersionAvailable", newer.c_str());
  }
  return answer_json(s, root.get(), response);
}

int suspend_or_resume(server_instance& s, const http_request& request, text_buffer& response, bool suspend) {
  if (!s.config_server) return declined;
  std::vector<std::string> names;
  auto act = [suspend, &names](const std::string& name) {
    names.push_back(name);
    if (suspend) {
      reader_suspend(name);
    } else {
      reader_start(name, true);
    }
  };
  if (auto port = url_query_get(request.query, "port")) {
    std::string name;
    if (reader_name_for_port(*port, name)) act(name);
  } else if (auto name = url_query_get(request.query, "name")) {
    act(*name);
  } else {
    names = reader_configured_names();
    if (suspend) {
      reader_stop_all(true);
    } else {
      reader_start_all(true);
    }
  }
  // The mark decides what the next start does: one that did not reach the state file is no success.
  for (const std::string& name : names)
    if (reader_is_suspended(name) != suspend)
      return answer_write_failure(s, suspend ? "/suspend" : "/resume", response);
  return answer_status(200, json_headers(s), response);
}

int suspend(server_instance& s, const std::optional<std::string>&, const http_request& r, text_buffer& response) {
  return suspend_or_resume(s, r, response, true);
}

int resume(server_instance& s, const std::optional<std::string>&, const http_request& r, text_buffer& response) {
  return suspend_or_resume(s, r, response, false);
}
// The settings only ZELKAgent.ini sets, for the UI to show read-only.
int protected_list(server_instance& s, const std::optional<std::string>&, const http_request&,
                   text_buffer& response) {
  if (!s.config_server) return declined;
  cjson_ptr root(cJSON_CreateObject());
  cJSON* list = root ? cJSON_AddArrayToObject(root.get(), "Protected") : nullptr;
  if (!list) return declined;
  size_t count = 0;
  const protected_setting* table = protected_settings_table(count);
  for (size_t i = 0; i < count; ++i) {
    cJSON* row = cJSON_CreateObject();
    if (!row) return declined;
    cJSON_AddItemToArray(list, row);
    cJSON_AddStringToObject(row, "Section", table[i].section);
    cJSON_AddStringToObject(row, "Key", table[i].key);
  }
  // The web UI masks exactly what this agent masks.
  size_t secret_count = 0;
  const char* const* secrets = secret_key_patterns(secret_count);
  cJSON* patterns = cJSON_CreateStringArray(secrets, int(secret_count));
  if (!patterns) return declined;
  cJSON_AddItemToObject(root.get(), "SecretKeys", patterns);
  return answer_json(s, root.get(), response);
}
}  // namespace

const route rest_routes[rest_route_count] = {
    {http_get, "/config_get/*", true, config_get, route_inline},
    {http_post, "/config_set", true, config_set, route_changes_state},
    {http_get, "/polltap/*", false, poll_tap, route_inline},
    {http_get, "/polltaps/*", false, poll_taps, route_inline},
    {http_get, "/pollcard/*", false, poll_card, route_inline},
    {http_get, "/getconnected/*", false, get_connected, route_inline},
    {http_get, "/getports/*", true, get_ports},  // opens serial ports: on a worker
    {http_get, "/getstatus/*", false, get_status, route_inline},
    {http_get, "/restart/*", true, restart, route_changes_state},
    {http_post, "/setauth/*", true, set_auth, route_changes_state},
    {http_get, "/update_now/*", true, update_now, route_changes_state},
    {http_get, "/update_check/*", true, update_check, route_changes_state},
    {http_get, "/suspend/*", true, suspend, route_changes_state},
    {http_get, "/resume/*", true, resume, route_changes_state},
    {http_get, "/protected_settings/*", false, protected_list, route_inline},
    // Long-lived answers run on a worker, which hands the connection to a stream writer.
    {http_get, "/tapstream/*", false, live_tap_stream},
    {http_get, "/events/*", true, live_event_stream},
    {http_get, "/log/*", true, live_log, route_inline},
    {http_get, "/metrics/*", true, metrics_route, route_inline},
};

bool is_secret_key(const std::string& key) { return setting_is_secret(key); }

void rest_set_sysfs_root(const std::string& root) {
  std::lock_guard guard(sysfs_mutex_);
  sysfs_root_ = root;
}
