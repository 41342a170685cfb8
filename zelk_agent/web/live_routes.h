#pragma once
// Long-lived answers: /tapstream (taps as Server-Sent Events for client programs), /events (the
// UI's live view: taps, reader and cloud state, configuration changes, log lines) and /log.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct server_instance;
struct http_request;
struct text_buffer;

int live_tap_stream(server_instance& s, const std::optional<std::string>& root, const http_request& request,
                    text_buffer& response);
int live_event_stream(server_instance& s, const std::optional<std::string>& root, const http_request& request,
                      text_buffer& response);
int live_log(server_instance& s, const std::optional<std::string>& root, const http_request& request,
             text_buffer& response);

// Ends every open stream and waits for their writers (agent stop and restart).
void live_streams_stop();
size_t live_stream_count();

constexpr uint32_t live_keepalive_ms = 15000;
// How often a stream with nothing to send checks that its client is still there.
constexpr uint32_t live_gone_check_ms = 250;
// A stream client that cannot take an event within this time is let go.
constexpr uint32_t live_send_limit_ms = 2000;
constexpr size_t live_log_default_lines = 200, live_log_max_lines = 5000;
