// The heartbeat: identity and versions out, the cloud's instructions and file list back.
#include <mutex>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "cloud/cloud_internal.h"
#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "host/metrics.h"
#include "platform/socket.h"

// Builds the request body, or gives none as soon as one member cannot be added. Each child object
// belongs to the root once added, so an early return frees the whole tree.
std::optional<std::string> build_heartbeat_json(const std::optional<std::string>& session, const std::string& serial,
                                                const std::string& public_key, const reader_info& info) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return std::nullopt;
  cJSON* r = root.get();
  if (!cJSON_AddStringToObject(r, "serialno", serial.c_str())) return std::nullopt;
  // The public key identifies the reader only while there is no session; afterwards the token
  // takes its place.
  if (session) {
    if (!cJSON_AddStringToObject(r, "session", session->c_str())) return std::nullopt;
  } else if (!cJSON_AddStringToObject(r, "public_key", cut(public_key, 127).c_str())) {
    return std::nullopt;
  }
  cJSON* data = cJSON_AddObjectToObject(r, "data");
  if (!data || !cJSON_AddStringToObject(data, "ID", serial.c_str())) return std::nullopt;
  cJSON* zelk = cJSON_AddObjectToObject(data, "ZELK");
  // The member is named ATCA, but it carries the hardware serial when that is known and info.atca
  // otherwise.
  const std::string& atca = info.hardware_serial.empty() ? info.atca : info.hardware_serial;
  if (!zelk || !cJSON_AddStringToObject(zelk, "ATCA", atca.c_str()) ||
      !cJSON_AddStringToObject(zelk, "firmware", info.firmware_text.c_str()) ||
      !cJSON_AddStringToObject(zelk, "hardware", info.hardware_text.c_str()))
    return std::nullopt;
  cJSON* agent = cJSON_AddObjectToObject(data, "ZELKCloud");
  if (!agent) return std::nullopt;
  uint64_t version = 0;
  // An unknown version leaves the member out instead of failing the heartbeat; platform and host
  // name below are treated the same way.
  if (agent_product_version(version) && !cJSON_AddStringToObject(agent, "firmware", agent_version_text().c_str()))
    return std::nullopt;
  if (!cJSON_AddStringToObject(agent, "hardware", "ZELK Agent")) return std::nullopt;
  std::string platform;
  if (os_product_name(platform) && !cJSON_AddStringToObject(agent, "Platform", platform.c_str()))
    return std::nullopt;
  cJSON* wifi = cJSON_AddObjectToObject(data, "WiFi");
  if (!wifi) return std::nullopt;
  std::string host = local_host_name();
  if (!host.empty() && !cJSON_AddStringToObject(wifi, "Host", host.c_str())) return std::nullopt;
  return cjson_text(r);
}

// Turns the reply into code, challenge, file list and flags. True means only that the text was
// JSON; the caller judges the code.
bool parse_heartbeat_reply(std::string_view text, int& code, std::string& challenge, cloud_file_list& files,
                           exchange_flags& flags) {
  // Results are reset before parsing, so nothing from an earlier heartbeat survives a bad reply,
  // and -1 stands for a missing code.
  flags = 0;
  code = -1;
  challenge.clear();
  files.clear();
  cjson_ptr root = cloud_json_parse(text);
  if (!root) return false;
  const cJSON* r = root.get();
  if (auto stamp = cloud_json_string(r, "servertimestamp"); stamp && !stamp->empty())
    agent_log("TIMESTAMP: %s", log_excerpt(*stamp, 64).c_str());
  // Only a JSON true counts; a missing member or the string "true" leaves the flag clear.
  if (cJSON_IsTrue(cJSON_GetObjectItem(r, "rediscover"))) flags |= flag_rediscover;
  if (auto sync = cloud_json_string(r, "sync")) {
    if (equals_nocase(*sync, "timestamp")) flags |= flag_sync_timestamp;
    else if (equals_nocase(*sync, "always")) flags |= flag_sync_always;
  }
  const cJSON* c = cJSON_GetObjectItem(r, "code");
  if (cJSON_IsNumber(c)) code = c->valueint;
  // auth_required overrides the code: {"code": 0, "auth_required": true} is handled as 111.
  if (cJSON_IsTrue(cJSON_GetObjectItem(r, "auth_required"))) {
    flags |= flag_auth_required;
    code = 111;
  }
  if (auto ch = cloud_json_string(r, "challenge"); ch && !ch->empty()) challenge = *ch;
  const cJSON* list = cJSON_GetObjectItem(r, "files");
  if (cJSON_IsArray(list)) {
    int count = cJSON_GetArraySize(list);
    agent_log("File info from heartbeat (count=%d)", count);
    // One slot per array element, usable or not. If the second of three lacks its sha256, the list
    // still has three entries and the middle one has no name, so the file lookup passes over it.
    files.resize(static_cast<size_t>(count));
    size_t i = 0;
    // Follows the sibling links, as fetching each element by index would walk the list from its
    // start every time.
    for (const cJSON* element = list->child; element && i < files.size(); element = element->next, ++i) {
      auto name = cloud_json_string(element, "file");
      auto sha = cloud_json_string(element, "sha256");
      if (!name || name->empty() || !sha || sha->empty()) continue;
      auto modified = cloud_json_string(element, "modified");
      files[i].name = *name;
      files[i].sha256 = *sha;
      if (modified && !modified->empty()) files[i].modified = *modified;
      agent_log("  %s %s %s", log_excerpt(*name, 128).c_str(), log_excerpt(*sha, 128).c_str(),
                log_excerpt(files[i].modified ? *files[i].modified : std::string(), 64).c_str());
    }
  }
  return true;
}

static bool heartbeat_attempt(reader_instance& inst, const std::string& serial, const std::string& public_key,
                              const reader_info& info, http_conn& conn, cloud_file_list& files, exchange_flags& flags);

// Wraps the attempt so that each of its return paths is counted in the metrics exactly once.
bool send_heartbeat(reader_instance& inst, const std::string& serial, const std::string& public_key,
                    const reader_info& info, http_conn& conn, cloud_file_list& files, exchange_flags& flags) {
  bool ok = heartbeat_attempt(inst, serial, public_key, info, conn, files, flags);
  metrics_heartbeat(inst.name, ok);
  return ok;
}

static bool heartbeat_attempt(reader_instance& inst, const std::string& serial, const std::string& public_key,
                              const reader_info& info, http_conn& conn, cloud_file_list& files, exchange_flags& flags) {
  cloud_link& link = cloud_link_of(inst);
  std::optional<std::string> session;
  std::string url;
  {
    // Copied under the lock and released before the request, which may take as long as the network
    // lets it.
    std::lock_guard<std::mutex> guard(link.mutex);
    session = link.session_token;
    url = link.heartbeat_url;
  }
  auto json = build_heartbeat_json(session, serial, public_key, info);
  if (!json) {
    agent_log("Error creating JSON string");
    return false;
  }
  http_response response;
  int result = cloud_post_json(conn, url, *json, "HeartbeatAuthUser", "HeartbeatAuthPwd", response);
  bool ok = false;
  if (result == 0) {
    if (cloud_answer_has_body(response)) {
      agent_log("Resp read");
      agent_log("%s", log_excerpt(response.body_view()).c_str());
      int code = -1;
      std::string challenge;
      if (parse_heartbeat_reply(response.body_view(), code, challenge, files, flags)) {
        // 111 asks for authentication. With a challenge it is answered at once on the same
        // connection, and the heartbeat succeeds only if that does.
        if (code == 111 && !challenge.empty()) {
          flags |= flag_authenticated;
          flags &= static_cast<exchange_flags>(~flag_auth_required);
          ok = authenticate_session(inst, conn, challenge);
        } else if (code == 111) {
          // No challenge to answer: the flag passes the demand on to the caller, and the heartbeat
          // counts as good only if a session is already held.
          flags |= flag_auth_required;
          std::lock_guard<std::mutex> guard(link.mutex);
          ok = link.session_token.has_value();
        } else {
          // Any other code must be 0, so a reply without a numeric code, left at -1, is a failure.
          ok = code == 0;
        }
      }
    }
  } else {
    agent_log("Heartbeat request failed (%d)", result);
  }
  if (ok) {
    agent_log("Heartbeat sent succesfully");
    reader_status_event(inst, heartbeat_ok);
    {
      // The inner block releases the link mutex before data_lock is taken, so the two are not held
      // together here.
      std::lock_guard<std::mutex> guard(link.mutex);
      link.heartbeat_failures = 0;
    }
    std::lock_guard<std::mutex> guard(inst.data_lock);
    inst.last_heartbeat_time = calendar_seconds();
  } else {
    agent_log("Failed to send heartbeat");
    reader_status_event(inst, heartbeat_failed);
    // The reply may have been parsed before it was rejected; clearing keeps the caller from
    // syncing files on the word of a failed heartbeat.
    files.clear();
    {
      std::lock_guard<std::mutex> guard(link.mutex);
      ++link.heartbeat_failures;
    }
    // Only a failed transfer can set this. A reply with a bad code has result 0, so it counts as a
    // failure but not as a communication error.
    if (result != 0 && is_comms_error(result)) flags |= flag_comms_error;
  }
  return ok;
}
