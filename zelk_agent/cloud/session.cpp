// Endpoints, discovery and the session obtained with the reader's signature.
#include <cstring>
#include <mutex>

#include "cloud/cloud.h"
#include "cloud/cloud_internal.h"
#include "cloud/cloud_link.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "reader/reader_file.h"

// Keeps a reader's cloud endpoints and session token in its cloud_link, together with the JSON,
// checking and logging helpers used around them. The link is created once from the settings;
// discovery then replaces its endpoints, and authentication trades a challenge signed by the
// reader for a token. The link's fields are guarded by link.mutex, the serial and the link pointer
// by data_lock. cloud_link_of takes data_lock, so it is called before link.mutex is locked, and
// the two are not held together.
cjson_ptr cloud_json_parse(std::string_view text) {
  const char* end = nullptr;
  cjson_ptr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
  if (!root) {
    // The position is checked against the text first, because the size below is an unsigned
    // difference.
    if (end && end >= text.data() && end <= text.data() + text.size())
      agent_log("JSON error before: %s", log_excerpt(std::string_view(end, size_t(text.data() + text.size() - end))).c_str());
  }
  return root;
}

// user_key and password_key are names of settings, not the credentials themselves. A return of 0
// only says that the exchange worked; callers judge status and body.
int cloud_post_json(http_conn& conn, const std::string& url, const std::string& json, const char* user_key,
                    const char* password_key, http_response& response) {
  std::string headers = user_agent_header() + "Content-Type:application/json\r\n";
  std::string user = cloud_setting(user_key), password = cloud_setting(password_key);
  agent_log("Sending to \"%s\":", url.c_str());
  agent_log("%s", json_for_log(json).c_str());
  return http_client_request(conn, http_post, url, headers.c_str(), user.c_str(), password.c_str(), json.data(),
                             json.size(), response);
}

bool cloud_answer_has_body(const http_response& response) {
  agent_log("HTTP status = %d, len = %d", response.status, static_cast<int>(response.body_length));
  return response.body_length > 0;
}

// A null object, a missing member and a member of another type all give nullopt. An empty string
// is returned as such, so callers test for it. The result is a copy and outlives the JSON tree.
std::optional<std::string> cloud_json_string(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  if (!cJSON_IsString(item) || !item->valuestring) return std::nullopt;
  return std::string(item->valuestring);
}

namespace {
// Keeps a few characters of a secret so log lines can still be told apart.
std::string mask_secret(const char* value, size_t keep) {
  size_t n = value ? std::strlen(value) : 0;
  // With keep 4, a value of 8 characters is hidden whole, while one of 9 shows its first 4. The
  // length is never shown.
  if (n <= keep * 2) return "****";
  return std::string(value, keep) + "****";
}
}  // namespace

// Works on a parsed copy, so the text that is sent stays as it was. Only top-level members are
// looked at, which is where the request builders put the session and the signature.
std::string json_for_log(std::string_view text) {
  cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
  if (!root || !cJSON_IsObject(root.get())) return std::string(text);
  bool changed = false;
  for (cJSON* item = root->child; item; item = item->next) {
    if (!item->string || !cJSON_IsString(item)) continue;
    size_t keep;
    if (equals_nocase(item->string, "session")) keep = 0;
    else if (equals_nocase(item->string, "signature64")) keep = 4;
    else continue;
    cJSON_SetValuestring(item, mask_secret(item->valuestring, keep).c_str());
    changed = true;
  }
  if (!changed) return std::string(text);
  auto printed = cjson_text(root.get());
  // If printing fails, the raw text must not be used instead, since it still holds the secret.
  return printed ? *printed : std::string("****");
}

// Accepts bytes 0x21 to 0x7E only, so a space, a line end or a byte above ASCII refuses the whole
// token. The unsigned type keeps high bytes from comparing as negative.
bool cloud_token_usable(std::string_view token) {
  if (token.empty() || token.size() > cloud_token_max) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// An endpoint needs a host and the scheme http or https. When the discovery URL is https, an http
// endpoint is refused; when it is http, both schemes pass.
bool cloud_endpoint_usable(std::string_view url, std::string_view discovery_url) {
  if (url.empty() || url.size() > cloud_url_max) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return false;
  http_url parsed, from;
  if (url_parse(url, parsed) != 0 || !parsed.scheme || !parsed.host || parsed.host->empty()) return false;
  if (!equals_nocase(*parsed.scheme, "https") && !equals_nocase(*parsed.scheme, "http")) return false;
  // What was found over TLS stays on TLS: the session, the credentials and the signature go there.
  bool discovered_securely = url_parse(discovery_url, from) == 0 && from.scheme && equals_nocase(*from.scheme, "https");
  return !discovered_securely || equals_nocase(*parsed.scheme, "https");
}

std::string user_agent_header() { return "User-Agent:" + cloud_setting("UserAgent", 63) + "\r\n"; }

// Decides the fate of a failed cloud tap: true makes post_cloud_tap set flag_comms_error, which
// leads to a retry, while other errors refuse the tap.
bool is_comms_error(int result) {
  switch (result) {
    case -0x6800:
    case -0x52:
    case -0x50:
    case -0x4E:
    case -0x4C:
    case -0x4A:
    case -0x49:
    case -0x48:
    case -0x47:
    case -0x46:
    case -0x44:
    case -0x42:
      return true;
    default:
      return result >= 200 && result <= 206;
  }
}

cloud_link& cloud_link_of(reader_instance& inst) {
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    if (inst.cloud) return *inst.cloud;
  }
  // Built with the lock released, so reading the settings does not hold up other users of
  // data_lock. If two threads get here, the later one discards its link and both use the first.
  auto made = std::make_shared<cloud_link>();
  made->file_url = settings_read_string("Cloud", "FileURL", cloud_default("FileURL"), 128);
  made->heartbeat_url = settings_read_string("Cloud", "HeartbeatURL", cloud_default("HeartbeatURL"), 128);
  made->auth_url = settings_read_string("Cloud", "AuthURL", cloud_default("AuthURL"), 128);
  made->tap_url = settings_read_string("Cloud", "TapURL", cloud_default("TapURL"), 128);
  std::lock_guard<std::mutex> guard(inst.data_lock);
  if (!inst.cloud) inst.cloud = std::move(made);  // another thread may have been first
  return *inst.cloud;
}

// Fills a field only if it is empty and the settings file has no entry for its key; an entry
// written without a value keeps its endpoint empty.
void cloud_urls_fill_defaults(reader_instance& inst) {
  cloud_link& link = cloud_link_of(inst);
  std::lock_guard<std::mutex> guard(link.mutex);
  struct {
    std::string* field;
    const char* key;
  } const rows[] = {{&link.file_url, "FileURL"},
                    {&link.heartbeat_url, "HeartbeatURL"},
                    {&link.auth_url, "AuthURL"},
                    {&link.tap_url, "TapURL"}};
  for (const auto& r : rows)
    if (r.field->empty() && !ini_read(settings_file_path(), "Cloud", r.key))
      *r.field = cut(cloud_default(r.key), cloud_url_max);
}

// Afterwards send_tap_to_cloud finds no token and runs a heartbeat before it posts.
void drop_session(reader_instance& inst) {
  cloud_link& link = cloud_link_of(inst);
  std::lock_guard<std::mutex> guard(link.mutex);
  link.session_token.reset();
}

// True means that an answer with code 0 was processed, even if each URL in it was missing or
// ignored.
bool discover_cloud_urls(reader_instance& inst) {
  std::string serial;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    serial = inst.serial_number;
  }
  if (serial.empty()) {
    agent_log("No cloud config ID - set ZELK serial number");
    return false;
  }
  std::string url = cut(cloud_setting("DiscoveryURL", cloud_url_max) + "/" + serial, cloud_url_max);
  agent_log("Sending discovery request to \"%s\":", url.c_str());
  http_conn conn;
  conn.stop = inst.stop.get_token();  // a stop ends the exchange at once
  http_response response;
  std::string headers = user_agent_header();
  int result = http_client_request(conn, http_get, url, headers.c_str(), nullptr, nullptr, nullptr, 0, response);
  bool ok = false;
  if (result == 0) {
    agent_log("HTTP status = %d len = %d", response.status, static_cast<int>(response.body_length));
    if (response.body_length > 0) {
      agent_log("%s", log_excerpt(response.body_view()).c_str());
      cjson_ptr root = cloud_json_parse(response.body_view());
      const cJSON* code = root ? cJSON_GetObjectItem(root.get(), "code") : nullptr;
      // A missing code or the string "0" changes nothing. Comparing the double keeps 0.5 from
      // passing as 0, which the integer value would allow.
      if (cJSON_IsNumber(code) && code->valuedouble == 0) {
        cloud_link& link = cloud_link_of(inst);
        struct {
          const char* member;
          std::string* field;
        } const rows[] = {{"config", &link.file_url},
                          {"heartbeat", &link.heartbeat_url},
                          {"auth", &link.auth_url},
                          {"tap", &link.tap_url}};
        // One lock covers all four rows, so other threads do not see half of an update. Each row
        // stands alone: a refused URL keeps its old value while the others change.
        std::lock_guard<std::mutex> guard(link.mutex);
        for (const auto& r : rows) {
          auto value = cloud_json_string(root.get(), r.member);
          if (!value || value->empty()) continue;
          // A URL that does not fit its field would be cut into another address: keep the current one.
          if (value->size() > cloud_url_max) {
            agent_log("Discovered \"%s\" URL longer than %zu characters ignored", r.member, cloud_url_max);
            continue;
          }
          if (!cloud_endpoint_usable(*value, url)) {
            agent_log("Discovered \"%s\" URL \"%s\" ignored: not a URL of the discovery's scheme", r.member,
                      log_excerpt(*value, cloud_url_max).c_str());
            continue;
          }
          *r.field = *value;
        }
        ok = true;
      }
    }
  } else {
    agent_log("Discovery request failed (%d)", result);
  }
  http_conn_close(conn);
  return ok;
}

// The old token goes first, so any failure below leaves the reader without a session instead of
// with a stale one.
bool authenticate_session(reader_instance& inst, http_conn& conn, const std::string& challenge) {
  drop_session(inst);
  cloud_link& link = cloud_link_of(inst);
  std::string serial, auth_url;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    serial = inst.serial_number;
  }
  {
    // Copied so that the mutex is free while the reader signs and the request runs.
    std::lock_guard<std::mutex> guard(link.mutex);
    auth_url = link.auth_url;
  }
  if (serial.empty()) return false;
  std::string signature;
  if (!reader_sign_challenge(inst, challenge, signature)) return false;

  cjson_ptr request(cJSON_CreateObject());
  std::optional<std::string> json;
  if (request && cJSON_AddStringToObject(request.get(), "serialno", serial.c_str()) &&
      cJSON_AddStringToObject(request.get(), "signature64", cut(signature, 127).c_str()))
    json = cjson_text(request.get());
  if (!json) {
    agent_log("Error creating JSON string");
    return false;
  }
  std::string url = auth_url + "/do";
  // The added "/do" can push a URL that fitted its field over the limit: one of exactly
  // cloud_url_max characters ends up 3 too long. It is refused, since a cut one would be another
  // address.
  if (url.size() > cloud_url_max) {
    agent_log("Authentication URL longer than %zu characters", cloud_url_max);
    agent_log("Authentication failed");
    return false;
  }
  http_response response;
  int result = cloud_post_json(conn, url, *json, "TapAuthUser", "TapAuthPwd", response);
  bool ok = false;
  if (result == 0) {
    if (cloud_answer_has_body(response)) {
      agent_log("Resp read");
      agent_log("%s", log_excerpt(json_for_log(response.body_view())).c_str());
      cjson_ptr root = cloud_json_parse(response.body_view());
      const cJSON* code = root ? cJSON_GetObjectItem(root.get(), "code") : nullptr;
      auto session = root ? cloud_json_string(root.get(), "session") : std::nullopt;
      if (session && !session->empty() && !cloud_token_usable(*session)) {
        // It would go into request bodies and headers as it is.
        agent_log("Session token refused: not printable text of at most %zu characters", cloud_token_max);
      } else if (cJSON_IsNumber(code) && code->valuedouble == 0 && session && !session->empty()) {
        // Reached only with both a code of 0 and a usable token; either one alone counts as a
        // failed authentication.
        std::lock_guard<std::mutex> guard(link.mutex);
        link.session_token = *session;
        ok = true;
      }
    }
  } else {
    agent_log("Authentication request failed (%d)", result);
  }
  agent_log(ok ? "Authentication successful" : "Authentication failed");
  return ok;
}
