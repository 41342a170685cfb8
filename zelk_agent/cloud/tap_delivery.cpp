// Tap delivery to the operator's custom URL and to the cloud tap API.
#include <algorithm>
#include <mutex>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "cloud/cloud_internal.h"
#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "platform/local_time.h"
#include "platform/socket.h"

namespace {
// Sends one tap to the operator's URL or to the cloud tap API and reports it as delivered,
// refused, cancelled or to be retried. For the operator, the tap's values become placeholders that
// are expanded into the URL and the headers. For the cloud, the tap is posted with the session
// token, after a heartbeat if a token is missing or no longer accepted. JSON replies to a POST may
// carry feedback, which is queued for the reader task. Endpoints and token are copied under the
// link's mutex, which is released before an exchange starts.
constexpr const char* default_timestamp_format = "%Y-%m-%d %H:%M:%S";

std::string timestamp_format(const std::string& section) {
  return settings_read_string(section, "TimestampFormat", default_timestamp_format, 64);
}

// Tab and line ends count as control characters. Bytes from 0x80 up do not, so UTF-8 text passes.
bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}
}  // namespace

// The reader's state file wins over the Cloud setting, and the result is capped at
// tap_retries_max.
uint32_t tap_retry_count(const std::string& serial) {
  static std::mutex told_mutex;
  static uint32_t told = 0;
  std::string def = std::to_string(settings_read_uint("Cloud", "TapRetries", 1));
  std::string text = state_name_usable(serial) ? state_read_string(serial, "Tap", "Retries", def, 64) : def;
  uint32_t count = parse_uint_text(text);
  if (count <= tap_retries_max) return count;
  std::lock_guard guard(told_mutex);
  // The statics are shared by all readers, hence the mutex. The same excessive count asked for
  // many times in a row is logged once; a different one is logged again.
  if (told != count) agent_log("Tap retry count %u is above %u; using %u", count, tap_retries_max, tap_retries_max);
  told = count;
  return tap_retries_max;
}

// Gives the complete object or nullopt, never a partial one. A nullopt hardware_serial or session
// leaves out its member.
std::optional<std::string> build_tap_json(const std::string& section, const std::string& serial,
                                          const std::optional<std::string>& hardware_serial,
                                          const std::optional<std::string>& session, const std::string& tag_type,
                                          const std::string& payload, const char* tag_uid, int64_t tap_time,
                                          const std::string& tap_id) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return std::nullopt;
  cJSON* r = root.get();
  if (!cJSON_AddStringToObject(r, "serialno", serial.c_str())) return std::nullopt;
  if (hardware_serial && !cJSON_AddStringToObject(r, "uid", hardware_serial->c_str())) return std::nullopt;
  if (session && !cJSON_AddStringToObject(r, "session", session->c_str())) return std::nullopt;
  if (!cJSON_AddNumberToObject(r, "time", static_cast<double>(static_cast<int32_t>(tap_time)))) return std::nullopt;
  std::string format = timestamp_format(section);
  if (!format.empty() &&
      !cJSON_AddStringToObject(r, "timestamp", cut(local_time_text(tap_time, format), 63).c_str()))
    return std::nullopt;
  if (!cJSON_AddStringToObject(r, "payload", payload.c_str()) ||
      !cJSON_AddStringToObject(r, "passtype", tag_type.c_str()))
    return std::nullopt;
  // An empty UID is treated like a null one: the member is left out, not sent empty.
  if (tag_uid && *tag_uid && !cJSON_AddStringToObject(r, "passuid", tag_uid)) return std::nullopt;
  std::string host = local_host_name();
  if (!host.empty() && !cJSON_AddStringToObject(r, "Host", host.c_str())) return std::nullopt;
  if (!tap_id.empty() && !cJSON_AddStringToObject(r, "id", tap_id.c_str())) return std::nullopt;
  return cjson_text(r);
}

// True only means that the text was JSON. The code is compared with 111 and not otherwise judged,
// so callers have to look at flags too. Actions are appended, so a caller that parses a second
// reply clears them first.
bool parse_tap_reply(std::string_view text, feedback_actions& actions, exchange_flags& flags) {
  cjson_ptr root = cloud_json_parse(text);
  if (!root) return false;
  const cJSON* r = root.get();
  const cJSON* code = cJSON_GetObjectItem(r, "code");
  int value = cJSON_IsNumber(code) ? code->valueint : -1;
  if (value == 111 || cJSON_IsTrue(cJSON_GetObjectItem(r, "auth_required"))) flags |= flag_auth_required;
  const cJSON* action = cJSON_GetObjectItem(r, "action");
  if (cJSON_IsObject(action)) {
    const struct {
      const char* member;
      feedback_kind kind;
    } rows[] = {{"led", feedback_kind::led}, {"beep", feedback_kind::beep}, {"output", feedback_kind::output}};
    for (const auto& row : rows)
      if (auto s = cloud_json_string(action, row.member); s && !s->empty()) actions.push_back({row.kind, *s});
    // Adds to the single "output" above: an output "a" with an outputs list holding "b" queues a,
    // then b.
    const cJSON* outputs = cJSON_GetObjectItem(action, "outputs");
    if (cJSON_IsArray(outputs))
      for (const cJSON* e = outputs->child; e; e = e->next)
        if (auto s = cloud_json_string(e, "output"); s && !s->empty()) actions.push_back({feedback_kind::output, *s});
  }
  return true;
}

// '%' is not in the reserved list, so a "%20" already written in a template stays as it is, while
// a plain space becomes "%20".
std::string tap_query_encode(std::string_view value) {
  static constexpr std::string_view reserved = " !#$&'()*+,/:;=?@[]";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Control characters are encoded as well: a line end taken from a tag would end the request line.
    if (reserved.find(static_cast<char>(c)) != std::string_view::npos || c < 0x20 || c == 0x7F) {
      out += '%';
      // The high four bits come first: '/' is 0x2F and gives "2f".
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The values are raw here. build_tap_url encodes its own copy, while build_tap_headers uses them
// as they are and therefore checks the result for control characters.
template_table make_tap_placeholders(const std::string& payload, const std::string& tag_type, const char* tag_uid,
                                     const std::string& serial, const std::string& hardware_serial,
                                     const std::string& time_text, const std::string& tap_id) {
  return template_table{{{"n", payload},
                         {"data", payload},
                         {"t", tag_type},
                         {"type", tag_type},
                         {"passuid", std::string(tag_uid ? tag_uid : "")},
                         {"r", serial},
                         {"serial", serial},
                         {"i", hardware_serial},
                         {"uid", hardware_serial},
                         {"s", time_text},
                         {"time", time_text},
                         {"id", tap_id}}};
}

namespace {
// Stands for the '%' of an encoded placeholder value until the template's own text is encoded around it;
// a template holding it is refused (control character).
constexpr char encoded_percent = '\x01';

// A placeholder's value is data wherever it lands: everything but the unreserved characters is encoded, so
// a tag's "&reader=x" or "/../" can add no parameter and no path step.
template_table encoded_placeholders(const template_table& placeholders) {
  static const char digits[] = "0123456789abcdef";
  template_table out = placeholders;
  for (auto& row : out) {
    if (!row.value) continue;
    std::string encoded;
    for (unsigned char c : *row.value) {
      bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
      if (unreserved) {
        encoded += char(c);
      } else {
        // For example '&', 0x26, becomes the marker followed by "26".
        encoded += encoded_percent;
        encoded += digits[c >> 4];
        encoded += digits[c & 15];
      }
    }
    row.value = std::move(encoded);
  }
  return out;
}

// The template's own text of a query name or value is encoded as before; the placeholder values in it
// already are.
std::string expand_query_part(std::string_view part, const template_table& encoded) {
  std::string expanded = template_expand(part, encoded);
  std::string out;
  for (size_t i = 0; i < expanded.size();) {
    // Cuts the text at each marker and encodes the pieces between them. Template text "a b"
    // followed by the value "c&d" arrives as "a bc", marker, "26d" and leaves as "a%20bc%26d". The
    // two hex digits pass tap_query_encode unchanged.
    size_t next = expanded.find(encoded_percent, i);
    if (next == std::string::npos) next = expanded.size();
    out += tap_query_encode(std::string_view(expanded).substr(i, next - i));
    if (next < expanded.size()) out += '%';
    i = next + 1;
  }
  return out;
}

// Used for the path, where the template's own text is not encoded and only the markers need
// turning back.
std::string restore_percent(std::string text) {
  std::replace(text.begin(), text.end(), encoded_percent, '%');
  return text;
}
}  // namespace

std::optional<std::string> build_tap_url(const std::string& section, const template_table& placeholders) {
  std::string tmpl = settings_read_string(section, "TapUrl", "", 128);
  if (tmpl.empty()) return std::nullopt;
  // Must come before the expansion: a marker byte in the template itself would later turn into a
  // '%'.
  if (has_control(tmpl)) {
    agent_log("Tap URL holds control characters, not used");
    return std::nullopt;
  }
  template_table encoded = encoded_placeholders(placeholders);
  // The template is split into path and query parameters before anything is expanded: only the
  // template's own "?", "&" and "=" separate.
  size_t q = tmpl.find('?');
  // Without a '?' q is npos and substr takes the whole template. A '/' inside a value is "%2f" by
  // now and adds no path step.
  std::string url = restore_percent(template_expand(std::string_view(tmpl).substr(0, q), encoded));
  if (q != std::string::npos) {
    url += '?';
    std::string_view rest = std::string_view(tmpl).substr(q + 1);
    size_t pos = 0;
    bool first = true;
    // Each parameter is written with a '=', even if the template has none: "a&&b" becomes
    // "a=&=&b=". A trailing '&' adds nothing.
    while (pos < rest.size()) {
      if (!first) url += '&';
      first = false;
      size_t amp = rest.find('&', pos);
      size_t end = amp == std::string_view::npos ? rest.size() : amp;
      std::string_view pair = rest.substr(pos, end - pos);
      // Only the first '=' separates name from value; a later one belongs to the value and is sent
      // as "%3d".
      size_t eq = pair.find('=');
      url += expand_query_part(pair.substr(0, eq), encoded) + "=";
      if (eq != std::string_view::npos) url += expand_query_part(pair.substr(eq + 1), encoded);
      pos = amp == std::string_view::npos ? rest.size() : amp + 1;
    }
  }
  if (has_control(url)) {
    agent_log("Tap URL holds control characters, not used");
    return std::nullopt;
  }
  return url;
}

// TapUrlHeaders names another settings section, whose entries are the headers. Each line ends in
// CR LF, so the caller can append its own.
std::string build_tap_headers(const std::string& section, const template_table& placeholders) {
  std::string header_section = settings_read_string(section, "TapUrlHeaders", "", 64);
  if (header_section.empty()) return {};
  std::string out;
  for (const auto& [name, raw] : settings_section_entries(header_section)) {
    // The limit applies to the template, so the expanded value may be longer.
    std::string value = cut(raw, 1023);
    if (value.empty()) continue;
    std::string expanded = template_expand(value, placeholders);
    // A line end in a tag's data would add header lines of its own.
    if (has_control(expanded) || has_control(name)) {
      agent_log("Tap header \"%s\" skipped: control characters", name.c_str());
      continue;
    }
    out += name + ":" + expanded + "\r\n";
  }
  return out;
}

// Refused stands for settings that a repeat would not change: no usable URL or an unknown method.
// Failed exchanges and server errors give retry.
tap_send send_tap_to_url(reader_instance& inst, const tap_delivery& tap, http_conn& conn) {
  const char* tag_uid = tap.uid ? tap.uid->c_str() : nullptr;
  std::string time_text = cut(local_time_text(tap.time, timestamp_format(inst.name)), 63);
  template_table placeholders =
      make_tap_placeholders(tap.payload, tap.type, tag_uid, tap.serial, tap.hardware_serial, time_text, tap.id);
  auto url = build_tap_url(inst.name, placeholders);
  if (!url) {
    agent_log("No TagUrl");
    return tap_send::refused;
  }
  std::string method = settings_read_string(inst.name, "TapUrlMethod", "POST", 16);
  // Set for each tap, because the connection belongs to the caller and send_tap_to_cloud sets the
  // same field to false.
  conn.skip_verification = settings_read_uint(inst.name, "VerifyServerCert", 1) == 0;
  http_response response;
  if (equals_nocase(method, "POST")) {
    // The session is passed as nullopt, which keeps the cloud token out of a request to the
    // operator's server.
    auto json = build_tap_json(inst.name, tap.serial, tap.hardware_serial, std::nullopt, tap.type, tap.payload,
                               tag_uid, tap.time, tap.id);
    if (!json) {
      agent_log("Error creating JSON string");
      return tap_send::retry;
    }
    std::string headers = build_tap_headers(inst.name, placeholders) + "Content-Type:application/json\r\n";
    agent_log("Sending to \"%s\":", url->c_str());
    agent_log("%s", json->c_str());
    int result = http_client_request(conn, http_post, *url, headers.c_str(), nullptr, nullptr, json->data(),
                                     json->size(), response);
    if (result == http_cancelled) return tap_send::cancelled;
    if (result != 0) {
      agent_log("Tap request failed (%d)", result);
      return tap_send::retry;
    }
    // A POST needs a body that parses as JSON to count as delivered; an empty answer leads to
    // another try.
    if (!cloud_answer_has_body(response)) return tap_send::retry;
    agent_log("%s", log_excerpt(response.body_view()).c_str());
    // A server error did not take the tap, whatever its body says.
    if (response.status >= 500) return tap_send::retry;
    feedback_actions actions;
    exchange_flags flags = 0;
    // The flags are filled but not used, as there is no session on this path.
    if (!parse_tap_reply(response.body_view(), actions, flags)) return tap_send::retry;
    reader_queue_feedback(inst, actions);  // played by the reader task: this thread never waits for the port
    return tap_send::delivered;
  }
  if (equals_nocase(method, "GET")) {
    std::string headers = build_tap_headers(inst.name, placeholders);
    agent_log("Send tap to \"%s\"", url->c_str());
    int result = http_client_request(conn, http_get, *url, headers.empty() ? nullptr : headers.c_str(), nullptr,
                                     nullptr, nullptr, 0, response);
    if (result == http_cancelled) return tap_send::cancelled;
    if (result != 0) {
      agent_log("Tap request failed (%d)", result);
      return tap_send::retry;
    }
    // For GET the status alone decides. The body is not parsed, so this method brings no feedback.
    if (response.status >= 500) {
      agent_log("HTTP status = %d", response.status);
      return tap_send::retry;
    }
    return tap_send::delivered;
  }
  agent_log("Unknown TapUrlMethod \"%s\"", method.c_str());
  return tap_send::refused;
}

namespace {
// One POST of the tap to the cloud; fills actions and flags from a parsed reply.
int post_cloud_tap(reader_instance& inst, http_conn& conn, const tap_delivery& tap, feedback_actions& actions,
                   exchange_flags& flags) {
  std::optional<std::string> session;
  std::string url;
  {
    cloud_link& link = cloud_link_of(inst);
    std::lock_guard<std::mutex> guard(link.mutex);
    // Token and URL are read under one lock, so both come from the same state of the link.
    session = link.session_token;
    url = link.tap_url;
  }
  auto json = build_tap_json(inst.name, tap.serial, std::nullopt, session, tap.type, tap.payload,
                             tap.uid ? tap.uid->c_str() : nullptr, tap.time);
  if (!json) {
    agent_log("Error creating JSON string");
    // No comms flag is set here, so the caller refuses the tap. The same holds for an empty or
    // unreadable answer below.
    return -1;
  }
  http_response response;
  int result = cloud_post_json(conn, url, *json, "TapAuthUser", "TapAuthPwd", response);
  if (result == http_cancelled) return result;
  if (result != 0) {
    agent_log("Tap request failed (%d)", result);
    if (is_comms_error(result)) flags |= flag_comms_error;
    return result;
  }
  if (!cloud_answer_has_body(response)) return -1;
  agent_log("%s", log_excerpt(response.body_view()).c_str());
  // 0 also covers a reply that asks for authentication; the caller sees that in flags only.
  return parse_tap_reply(response.body_view(), actions, flags) ? 0 : -1;
}
}  // namespace

tap_send send_tap_to_cloud(reader_instance& inst, const tap_delivery& tap, http_conn& conn) {
  uint64_t start = tick_ms();
  cloud_link& link = cloud_link_of(inst);
  std::string serial, tap_url;
  reader_info info;
  {
    std::lock_guard<std::mutex> guard(inst.data_lock);
    serial = inst.serial_number;
    info = inst.info;
  }
  {
    std::lock_guard<std::mutex> guard(link.mutex);
    tap_url = link.tap_url;
  }
  if (serial.empty()) {
    agent_log("No cloud config ID - set ZELK serial number");
    return tap_send::refused;
  }
  // Nowhere to send it yet (discovery may still give one): spare the reader the key exchange.
  if (tap_url.empty()) {
    agent_log("No cloud tap URL");
    return tap_send::retry;
  }
  std::string public_key;
  // The reader may be unplugged for now; the tap waits for it.
  if (!reader_public_key(inst, public_key)) return tap_send::retry;
  // The caller's connection may have carried a tap to an operator's URL with verification switched
  // off.
  conn.skip_verification = false;

  exchange_flags flags = 0;
  feedback_actions actions;
  bool has_session;
  {
    std::lock_guard<std::mutex> guard(link.mutex);
    has_session = link.session_token.has_value();
  }
  int result = 0;
  if (has_session) result = post_cloud_tap(inst, conn, tap, actions, flags);
  // result is still 0 if there was no token and nothing was posted, so that case authenticates
  // first. With a token, only a reply that asks for authentication leads here; a failed post does
  // not.
  if (result == 0 && (!has_session || (flags & flag_auth_required))) {
    agent_log("Authenticating for tap");
    drop_session(inst);
    // Cleared so that the choice between retry and refusal at the end rests on the heartbeat and
    // the second post.
    flags = 0;
    cloud_file_list files;
    // Called for the session only: the file list it fills is not used here, and syncing files
    // stays with cloud_poll.
    if (!send_heartbeat(inst, serial, public_key, info, conn, files, flags)) {
      result = -1;
    } else {
      // Feedback from the first reply is thrown away, or the reader would play it along with that
      // of the second.
      actions.clear();
      result = post_cloud_tap(inst, conn, tap, actions, flags);
    }
  }
  // Any error during a stop counts as cancelled, so that a tap cut off by shutdown is not reported
  // as refused.
  if (result == http_cancelled || (result != 0 && conn.stop.stop_requested())) return tap_send::cancelled;
  if (result == 0) {
    agent_log("Time to process tap = %u ms", static_cast<unsigned>(tick_ms() - start));
    reader_queue_feedback(inst, actions);  // played by the reader task: this thread never waits for the port
    return tap_send::delivered;
  }
  if (!(flags & flag_comms_error)) {
    agent_log("Non-comms error, not retrying");
    return tap_send::refused;
  }
  return tap_send::retry;
}
