/*
 * Answers the live routes: two endless event streams and one plain listing of recent log lines.
 * For a stream, the handler registers a listener, sends the head through http_stream_take and
 * passes both to a writer thread of its own, so the server's worker is free again at once. The
 * writer forwards events until the client leaves, a send fails or the listener is closed. Writer
 * threads are kept in a list under writers_mutex and joined once they have ended, either when the
 * list is next used or at shutdown.
 */
#include "web/live_routes.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "taps/event_hub.h"
#include "web/http_server.h"

namespace {
// Returned by a handler instead of 0 when it gives no answer.
constexpr int declined = 1;

// The thread must be joined before its record is destroyed, or the program terminates. The flag is
// shared with the writer, which sets it as its last step.
struct stream_writer {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex writers_mutex;
std::vector<stream_writer> writers;

// Joins writers that have ended; called with writers_mutex held, so never from a writer.
void reap_finished() {
  for (auto it = writers.begin(); it != writers.end();) {
    if (it->done->load()) {
      // The wait is short, as nothing but the thread's return follows the flag.
      it->thread.join();
      it = writers.erase(it);
    } else {
      ++it;
    }
  }
}

// Owns the stream and the listener until it ends. Each pass handles one case: an event, a closed
// listener, a departed client or a silence long enough for a keep-alive.
void write_events(std::unique_ptr<http_stream> stream, std::shared_ptr<event_listener> listener, std::string what,
                  std::shared_ptr<std::atomic<bool>> done) {
  // Clients reconnect after 3 s when the agent restarts.
  bool ok = stream->send("retry: 3000\n\n", live_send_limit_ms);
  uint64_t quiet_since = tick_ms();
  while (ok) {
    hub_event event;
    // Short waits, so a client that went away gives its place back quickly.
    if (listener->next(event, live_gone_check_ms)) {
      // The empty line ends the event for the client. A line break inside event.data would cut the
      // data line short, so the data must be a single line.
      std::string text = "event: ";
      text += event.name;
      text += "\ndata: ";
      text += event.data;
      text += "\n\n";
      ok = stream->send(text, live_send_limit_ms);
      if (!ok) agent_log("%s client %s dropped: it does not take events", what.c_str(), stream->peer().c_str());
      quiet_since = tick_ms();
    } else if (listener->closed()) {
      // Only a listener closed for falling behind is logged; an ordinary close ends the writer
      // silently.
      if (listener->overflowed())
        agent_log("%s client %s dropped: it fell behind", what.c_str(), stream->peer().c_str());
      break;
    } else if (stream->client_gone()) {
      break;
    } else if (tick_ms() - quiet_since >= live_keepalive_ms) {
      // A line starting with a colon is a comment in an event stream: it shows traffic on the
      // connection without giving the client an event.
      ok = stream->send(": keep-alive\n\n", live_send_limit_ms);
      quiet_since = tick_ms();
    }
  }
  // Both are released before the flag is set, so a writer counted as finished no longer holds a
  // listener or a place among the server's connections.
  listener.reset();
  stream.reset();
  done->store(true);
}

int start_stream(server_instance& s, text_buffer& response, uint32_t kinds, const std::string& filter,
                 const char* what) {
  std::string headers = content_type_headers(s.config, std::nullopt);
  if (!headers.empty()) headers += "\r\n";
  headers += "Content-Type: text/event-stream\r\nCache-Control: no-cache";
  // No body is passed, so the head carries no Content-Length, as the stream has no known end.
  if (http_response_build(200, headers, std::nullopt, response) != 0) return declined;
  // Listening starts before the head goes out, so nothing that happens after the answer is missed.
  auto listener = events_listen(kinds, filter);
  std::unique_ptr<http_stream> stream = http_stream_take(response);
  // Still 0, because response may now hold the 503 that is to be sent. The listener is released on
  // return.
  if (!stream) return 0;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held until the thread is stored, so live_streams_stop sees either no record or a complete one.
  std::lock_guard guard(writers_mutex);
  reap_finished();
  writers.push_back(stream_writer{std::thread(write_events, std::move(stream), std::move(listener), std::string(what), done), done});
  return 0;
}
}  // namespace

int live_tap_stream(server_instance& s, const std::optional<std::string>&, const http_request&, text_buffer& response) {
  if (!s.tap_server) return declined;
  // Read for each request, so a changed filter applies to the next stream and not to those already
  // open.
  std::string filter = settings_read_string(s.name, "OnlyTapsFrom", "", 64);
  return start_stream(s, response, event_tap, filter, "Tap stream");
}

int live_event_stream(server_instance& s, const std::optional<std::string>&, const http_request&,
                      text_buffer& response) {
  if (!s.config_server) return declined;
  return start_stream(s, response, event_tap_any | event_reader | event_cloud | event_config | event_log, "",
                      "Event stream");
}

int live_log(server_instance& s, const std::optional<std::string>&, const http_request& request,
             text_buffer& response) {
  if (!s.config_server) return declined;
  size_t lines = live_log_default_lines;
  if (auto given = url_query_get(request.query, "lines")) {
    std::string text = trim_blanks(*given);
    // Nine digits at most keep std::stoul within range: 999999999 fits in 32 bits. An empty value,
    // a sign or a tenth digit leads to 400, while a number that is merely too large is lowered to
    // live_log_max_lines.
    bool digits = !text.empty() && text.size() <= 9 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return http_response_build(400, content_type_headers(s.config, std::nullopt), std::nullopt, response) == 0 ? 0 : declined;
    lines = std::min<size_t>(std::stoul(text), live_log_max_lines);
  }
  std::string body;
  for (const std::string& line : agent_log_recent(lines)) {
    body += line;
    body += '\n';
  }
  return http_response_build(200, content_type_headers(s.config, std::string(".txt")), std::string_view(body), response) == 0
             ? 0
             : declined;
}

// Closing the listeners comes first, since it is what makes the writers leave their loops; joining
// before that could wait without end. The list is emptied under the lock and joined outside it, so
// other users of the list are not held up.
void live_streams_stop() {
  events_close_all();
  std::vector<stream_writer> all;
  {
    std::lock_guard guard(writers_mutex);
    all.swap(writers);
  }
  for (auto& w : all) w.thread.join();
}

size_t live_stream_count() {
  std::lock_guard guard(writers_mutex);
  // Ended writers are removed first, so that the count covers those still running.
  reap_finished();
  return writers.size();
}
