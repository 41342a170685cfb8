#pragma once
// The per-reader dialogue with the maker's cloud: endpoints, discovery and session, heartbeat, the
// cloud task with its poll and configuration sync, file sync, and tap delivery.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/setting_defaults.h"
#include "host/text.h"
#include "net/http_client.h"
#include "cloud/cloud_task.h"
#include "reader/reader.h"

// ---- settings ----
// [Cloud] key read now, with its built-in default when absent.
std::string cloud_setting(const std::string& key, size_t max_chars = 1023);

// ---- exchange flags, shared by one cloud exchange ----
using exchange_flags = uint8_t;
constexpr exchange_flags flag_auth_required = 0x01;
constexpr exchange_flags flag_rediscover = 0x02;
constexpr exchange_flags flag_sync_timestamp = 0x04;
constexpr exchange_flags flag_sync_always = 0x08;
constexpr exchange_flags flag_authenticated = 0x10;
constexpr exchange_flags flag_comms_error = 0x20;

constexpr size_t cloud_url_max = 127;
constexpr size_t cloud_token_max = 1024;
// A session token is printable ASCII without blanks, of at most cloud_token_max characters.
bool cloud_token_usable(std::string_view token);
// A discovered endpoint: a whole http(s) URL without blanks or control characters that is no weaker
// than the discovery (an https discovery gives https endpoints only).
bool cloud_endpoint_usable(std::string_view url, std::string_view discovery_url);

// ---- endpoints, discovery and session ----
std::string user_agent_header();  // "User-Agent:" + [Cloud] UserAgent + CRLF
bool is_comms_error(int result);
bool discover_cloud_urls(reader_instance& inst);
bool authenticate_session(reader_instance& inst, http_conn& conn, const std::string& challenge);
void drop_session(reader_instance& inst);
// Fills URL fields that are still empty with the built-in defaults.
void cloud_urls_fill_defaults(reader_instance& inst);
// Copy of a JSON text fit for the log: "session" and "signature64" values masked. Text that is not a
// JSON object is returned unchanged.
std::string json_for_log(std::string_view text);

// ---- heartbeat ----
struct cloud_file_entry {
  std::optional<std::string> name, modified, sha256;
};
using cloud_file_list = std::vector<cloud_file_entry>;

bool send_heartbeat(reader_instance& inst, const std::string& serial, const std::string& public_key,
                    const reader_info& info, http_conn& conn, cloud_file_list& files, exchange_flags& flags);
std::optional<std::string> build_heartbeat_json(const std::optional<std::string>& session, const std::string& serial,
                                                const std::string& public_key, const reader_info& info);
bool parse_heartbeat_reply(std::string_view text, int& code, std::string& challenge, cloud_file_list& files,
                           exchange_flags& flags);

// ---- cloud task, poll and configuration ----
void cloud_task(reader_instance& inst);
void cloud_poll(reader_instance& inst);
void connectivity_test(reader_instance& inst);
void apply_cloud_config(reader_instance& inst, const std::string& serial, http_conn& conn,
                        const cloud_file_list& files, exchange_flags& flags);
// Installs a cloud copy of the agent installer; true when the installer was started.
using cloud_installer_fn = std::function<bool(std::string_view content)>;
void cloud_set_agent_installer(cloud_installer_fn fn);

// Settings text held in memory (a UTF-8 byte-order mark at the start is skipped).
std::optional<size_t> text_ini_find_section(std::string_view text, std::string_view section);
std::optional<std::string> text_ini_get(std::string_view text, std::string_view section, std::string_view key);
// Writes every value after the first section line into ZELKAgent.ini; the number written.
size_t text_ini_merge_into_settings(std::string_view text);

// ---- file sync ----
bool check_and_download_file(reader_instance& inst, const std::string& url_key, const std::string& state_name,
                             http_conn& conn, const std::string& file_name, const cloud_file_list& files,
                             exchange_flags flags, bool store_digest, text_buffer& out, size_t* index = nullptr);
bool download_cloud_file(reader_instance& inst, const std::string& url_key, http_conn& conn,
                         const cloud_file_entry& entry, text_buffer& out, const std::string* state_name);
void sync_reader_files(reader_instance& inst, const std::string& serial, http_conn& conn,
                       const cloud_file_list& files, exchange_flags& flags);

// ---- tap delivery ----
std::optional<std::string> build_tap_json(const std::string& section, const std::string& serial,
                                          const std::optional<std::string>& hardware_serial,
                                          const std::optional<std::string>& session, const std::string& tag_type,
                                          const std::string& payload, const char* tag_uid, int64_t tap_time,
                                          const std::string& tap_id = {});  // "id" (last) when not empty
bool parse_tap_reply(std::string_view text, feedback_actions& actions, exchange_flags& flags);
std::optional<std::string> build_tap_url(const std::string& section, const template_table& placeholders);
std::string build_tap_headers(const std::string& section, const template_table& placeholders);
template_table make_tap_placeholders(const std::string& payload, const std::string& tag_type, const char* tag_uid,
                                     const std::string& serial, const std::string& hardware_serial,
                                     const std::string& time_text, const std::string& tap_id = {});
// Encodes a query value: the reserved set becomes %hh (lower case), everything else is kept.
std::string tap_query_encode(std::string_view value);
// A tap as kept for delivery: what the reader reported, when, and the reader's identity at that moment.
struct tap_delivery {
  int64_t time = 0;  // calendar seconds
  std::string payload, type;
  std::optional<std::string> uid;
  std::string serial, hardware_serial;
  // Given once when the tap is routed and kept with it through retries and restarts, so that a receiver
  // can drop a repeat (delivery is at least once).
  std::string id;
};
// Outcome of one delivery attempt. retry: the endpoint may take it later (transport failure, no
// usable reply); refused: trying again cannot help (no URL, unknown method, a non-comms error of the
// cloud); cancelled: conn.stop ended the exchange.
enum class tap_send { delivered, retry, refused, cancelled };
// One attempt each, on the caller's connection (its stop predicate ends any wait). The feedback
// actions of a reply are handed to the reader task's request queue.
tap_send send_tap_to_url(reader_instance& inst, const tap_delivery& tap, http_conn& conn);
tap_send send_tap_to_cloud(reader_instance& inst, const tap_delivery& tap, http_conn& conn);
// Retry count of both deliveries (state [Tap] Retries, default [Cloud] TapRetries), at most
// tap_retries_max; a larger value is logged once.
constexpr uint32_t tap_retries_max = 10;
uint32_t tap_retry_count(const std::string& serial);
