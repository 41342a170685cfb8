// The connection loop: one thread per server accepts connections and reads their requests side by side,
// answers quick routes itself and hands the others to a few workers; live streams taken from a worker.
#include <algorithm>
#include <cstdlib>

#include "host/clock.h"
#include "host/ini.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/watchdog.h"
#include "web/server_internal.h"

namespace {
thread_local void (*after_response_)() = nullptr;

// Handlers that change settings or the agent run one at a time, as if there were one connection.
std::timed_mutex state_mutex_;
constexpr uint32_t state_wait_ms = 30000;

constexpr size_t read_per_turn = 64 * 1024;  // one connection's share of a loop turn

// The connection whose handler runs on this worker (http_stream_take).
thread_local web_connection* current_connection_ = nullptr;
thread_local const http_server_config* current_config_ = nullptr;
// The address of the client whose request a handler answers (inline handlers included).
thread_local const std::string* current_peer_ = nullptr;

uint32_t bounded(uint32_t ms) { return ms ? ms : http_request_time_limit(); }

// After an early answer the client may still be sending; reading a little of it keeps the close from
// resetting the connection before the client has read the answer.
void drain_input(int fd) {
  char scratch[4096];
  uint64_t deadline = tick_ms() + 200;
  size_t total = 0;
  while (total < 4 * 1024 * 1024) {
    uint64_t now = tick_ms();
    if (now >= deadline) break;
    long n = tcp_recv_timeout(fd, scratch, sizeof scratch, uint32_t(deadline - now));
    if (n <= 0) break;
    total += size_t(n);
  }
}

bool lock_state(const http_server_config& config, std::unique_lock<std::timed_mutex>& lock) {
  uint64_t deadline = tick_ms() + state_wait_ms;
  while (!config.stop.stop_requested()) {
    if (lock.try_lock_for(std::chrono::milliseconds(100))) return true;
    if (tick_ms() >= deadline) break;
  }
  return false;
}

// The handler, then a static file, then 404.
void run_route(http_server_config& config, const http_request& request, const route* matched, text_buffer& response) {
  bool answered = false;
  if (matched) {
    std::unique_lock<std::timed_mutex> state_lock(state_mutex_, std::defer_lock);
    if ((matched->flags & route_changes_state) && !lock_state(config, state_lock)) {
      http_response_build(503, default_headers(config), std::string_view("Busy"), response);
      return;
    }
    if (matched->handler(*config.user_data, config.document_root, request, response) == 0) {
      answered = true;
    } else {
      response.clear();
      after_response_ = nullptr;
    }
  }
  if (!answered && config.document_root && request.method == http_get &&
      serve_static_file(config, request, response) == 0)
    answered = true;
  if (!answered) {
    response.clear();
    http_response_build(404, default_headers(config), std::string_view("Not found"), response);
  }
}

void run_route_guarded(http_server_config& config, const http_request& request, const route* matched,
                       text_buffer& response) {
  try {
    run_route(config, request, matched, response);
  } catch (...) {
    // Out of memory inside a handler: the server lives on.
    response.clear();
    after_response_ = nullptr;
    http_response_build(500, default_headers(config), std::string_view("Server error"), response);
  }
}

// Counted by route pattern, never by the path asked for, so the label values stay few. An empty response
// was handed to a live stream with its head (200).
void count_request(const route* matched, const std::string& response) {
  std::string_view name = matched ? std::string_view(matched->pattern) : std::string_view("other");
  if (name.size() > 2 && name.substr(name.size() - 2) == "/*") name.remove_suffix(2);
  int code = 200;
  if (response.size() >= 12 && response.compare(0, 5, "HTTP/") == 0) {
    size_t blank = response.find(' ');
    code = blank == std::string::npos ? 0 : std::atoi(response.c_str() + blank + 1);
  }
  metrics_http_request(std::string(name), code);
}

void serve_job(http_server_config& config, web_job& j) {
  web_connection& conn = *j.conn;
  tcp_set_timeouts(conn.fd, bounded(config.recv_timeout_ms), bounded(config.send_timeout_ms));
  after_response_ = nullptr;
  if (j.response.empty()) {
    current_connection_ = &conn;
    current_config_ = &config;
    current_peer_ = &conn.peer;
    run_route_guarded(config, j.request, j.matched, j.response);
    current_connection_ = nullptr;
    current_config_ = nullptr;
    current_peer_ = nullptr;
  }
  count_request(j.matched, j.response.data);
  if (conn.fd != invalid_socket && !j.response.empty()) {
    std::string out = with_security_headers(config, std::move(j.response.data));
    tcp_send_all(conn.fd, out.data(), out.size());
    if (j.drain) drain_input(conn.fd);
  }
  if (auto action = after_response_) {
    after_response_ = nullptr;
    action();
  }
  j.conn.reset();
}

void worker_main(server_instance* server) {
  http_server_config& config = server->config;
  server_runtime& rt = *server->runtime;
  watchdog_slot watched("a worker of server \"" + server->name + "\"");
  for (;;) {
    std::unique_ptr<web_job> j;
    {
      std::unique_lock lock(rt.queue_mutex);
      watchdog_idle(true);  // waiting for a request is no hang
      rt.queue_cond.wait(lock, [&] { return config.stop.stop_requested() || !rt.jobs.empty(); });
      watchdog_idle(false);
      // Requests still queued at a stop are dropped with their connections.
      if (config.stop.stop_requested()) return;
      j = std::move(rt.jobs.front());
      rt.jobs.pop_front();
    }
    serve_job(config, *j);
  }
}

// The loop thread's view of one server.
class server_loop {
public:
  explicit server_loop(server_instance& server)
      : server_(server), config_(server.config), rt_(*server.runtime), runtime_(server.runtime) {}

  void run(int listen_fd) {
    listen_fd_ = listen_fd;
    socket_set_nonblocking(listen_fd_);
    std::vector<socket_poll_entry> entries;
    watchdog_slot watched("server \"" + server_.name + "\"");
    while (!config_.stop.stop_requested()) {
      watchdog_beat();
      uint64_t now = tick_ms();
      int timeout = 1000;
      entries.clear();
      entries.push_back({rt_.wake.fd(), socket_readable, 0});
      entries.push_back({listen_fd_, socket_readable, 0});
      for (auto& c : conns_) {
        entries.push_back({c->fd, short(c->writing ? socket_writable : socket_readable), 0});
        uint64_t d = deadline(*c);
        timeout = int(std::min<uint64_t>(uint64_t(timeout), d > now ? d - now : 0));
      }
      socket_poll(entries.data(), entries.size(), timeout);
      if (config_.stop.stop_requested()) break;
      if (entries[0].got) rt_.wake.drain();
      now = tick_ms();
      // Entries past the connections' count belong to connections admitted in this turn: none yet.
      size_t count = conns_.size();
      std::vector<std::unique_ptr<web_connection>> kept;
      kept.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<web_connection> c = std::move(conns_[i]);
        short got = entries[i + 2].got;
        if (got) {
          if (c->writing) {
            c = write_more(std::move(c), now);
          } else {
            c = read_more(std::move(c), now);
          }
        } else if (now >= deadline(*c)) {
          c = timed_out(std::move(c));
        }
        if (c) kept.push_back(std::move(c));
      }
      conns_ = std::move(kept);
      if (entries[1].got) accept_waiting(now);
    }
    conns_.clear();
  }

private:
  uint64_t deadline(const web_connection& c) const {
    if (c.writing) return c.write_deadline;
    uint64_t whole = c.accepted_at + http_request_time_limit();
    if (!c.reader.head_complete()) whole = std::min(whole, c.accepted_at + http_head_time_limit_ms);
    if (config_.recv_timeout_ms) whole = std::min(whole, c.last_activity + config_.recv_timeout_ms);
    return whole;
  }

  std::unique_ptr<web_connection> timed_out(std::unique_ptr<web_connection> c) {
    if (c->writing) return nullptr;  // the client does not take its answer: drop it
    return finish(std::move(c), http_receive_failed);
  }

  std::unique_ptr<web_connection> read_more(std::unique_ptr<web_connection> c, uint64_t now) {
    char buf[recv_chunk];
    size_t taken = 0;
    while (taken < read_per_turn) {
      size_t want = std::min(sizeof buf, c->reader.wanted());
      long n = tcp_recv_now(c->fd, buf, want ? want : 1);
      if (n == -2) return c;
      if (n <= 0) return finish(std::move(c), http_receive_failed);
      taken += size_t(n);
      c->last_activity = now;
      int code = c->reader.feed(buf, size_t(n));
      if (code != http_in_progress) return finish(std::move(c), code);
    }
    return c;
  }

  // A complete (or failed) request: answer here, or hand it to a worker.
  std::unique_ptr<web_connection> finish(std::unique_ptr<web_connection> c, int code) {
    // The checks and a quick handler read the settings once and share that view.
    ini_read_scope settings_view;
    auto j = std::make_unique<web_job>();
    j->request.raw = std::move(c->reader.raw);
    if (code == http_ok) code = http_request_parse(j->request);
    bool decided = false;
    try {
      decided = check_request(config_, *c, code, j->request, j->matched, j->response);
    } catch (...) {
      j->response.clear();
      http_response_build(500, default_headers(config_), std::string_view("Server error"), j->response);
      decided = true;
    }
    j->drain = code == http_too_large;
    bool on_worker = j->drain || (!decided && j->matched && !(j->matched->flags & route_inline));
    if (on_worker) {
      j->conn = std::move(c);
      {
        std::lock_guard lock(rt_.queue_mutex);
        rt_.jobs.push_back(std::move(j));
      }
      rt_.queue_cond.notify_one();
      return nullptr;
    }
    if (!decided) {
      current_config_ = &config_;
      current_peer_ = &c->peer;
      run_route_guarded(config_, j->request, j->matched, j->response);
      current_config_ = nullptr;
      current_peer_ = nullptr;
    }
    count_request(j->matched, j->response.data);
    c->out = with_security_headers(config_, std::move(j->response.data));
    c->sent = 0;
    c->writing = true;
    return write_more(std::move(c), tick_ms());
  }

  std::unique_ptr<web_connection> write_more(std::unique_ptr<web_connection> c, uint64_t now) {
    while (c->sent < c->out.size()) {
      long n = tcp_send_now(c->fd, c->out.data() + c->sent, c->out.size() - c->sent);
      if (n == -2) {
        c->write_deadline = now + bounded(config_.send_timeout_ms);
        return c;
      }
      if (n <= 0) return nullptr;
      c->sent += size_t(n);
    }
    return nullptr;  // all sent: the destructor closes
  }

  // With no other connection open, clients come one at a time (the usual case): one is taken, as a second
  // accept would only fail. With others open, a batch is taken until none is left waiting.
  void accept_waiting(uint64_t now) {
    int limit = conns_.empty() ? 1 : 64;
    for (int k = 0; k < limit; ++k) {
      std::string peer;
      int fd = tcp_accept_now(listen_fd_, &peer);
      if (fd == invalid_socket) return;
      if (!admit(peer)) {
        static constexpr char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                       "Content-Length:11\r\n\r\nServer busy";
        tcp_send_now(fd, busy, sizeof busy - 1);
        metrics_http_request("other", 503);
        tcp_close(fd);
        continue;
      }
      auto c = std::make_unique<web_connection>();
      c->fd = fd;
      c->peer = peer;
      c->runtime = runtime_;
      c->accepted_at = now;
      c->last_activity = now;
      // The request often waits in the socket already.
      c = read_more(std::move(c), now);
      if (c) conns_.push_back(std::move(c));
    }
  }

  // Takes a place for a new connection of peer. At a bound, the oldest connection still waiting for its
  // request head (of that peer when the peer's bound is hit) makes room; when none waits, no place.
  bool admit(const std::string& peer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool peer_full = false;
      if (connection_place_take(rt_, config_, peer, peer_full)) return true;
      if (attempt == 1 || !evict_oldest_waiting(peer_full ? &peer : nullptr)) return false;
    }
    return false;
  }

  bool evict_oldest_waiting(const std::string* peer) {
    size_t best = conns_.size();
    for (size_t i = 0; i < conns_.size(); ++i) {
      const auto& c = conns_[i];
      if (c->writing || c->reader.head_complete() || (peer && c->peer != *peer)) continue;
      if (best == conns_.size() || c->accepted_at < conns_[best]->accepted_at) best = i;
    }
    if (best == conns_.size()) return false;
    conns_.erase(conns_.begin() + long(best));
    return true;
  }

  server_instance& server_;
  http_server_config& config_;
  server_runtime& rt_;
  std::shared_ptr<server_runtime> runtime_;
  int listen_fd_ = invalid_socket;
  std::vector<std::unique_ptr<web_connection>> conns_;
};
}  // namespace

const http_server_config* handler_config() { return current_config_; }
const std::string* handler_peer() { return current_peer_; }

void server_thread(server_instance* server) {
  http_server_config& config = server->config;
  server_runtime& rt = *server->runtime;
  int fd = tcp_listen("0.0.0.0", config.port);
  {
    std::lock_guard guard(config.listen_mutex);
    config.listen_socket = fd;
  }
  if (fd != invalid_socket) server->bound_port = tcp_local_port(fd);
  server->listening_attempted.set();
  // A port that cannot be bound leaves the server listed but silent.
  if (fd != invalid_socket) {
    for (size_t i = 0; i < config.worker_count; ++i) {
      try {
        rt.workers.emplace_back(worker_main, server);
      } catch (...) {
        break;  // fewer workers still serve
      }
    }
    server_loop(*server).run(fd);
  }
  {
    std::lock_guard lock(rt.queue_mutex);
    rt.queue_cond.notify_all();
  }
  for (auto& w : rt.workers) w.join();
  rt.workers.clear();
  {
    std::lock_guard lock(rt.queue_mutex);
    rt.jobs.clear();
  }
  std::lock_guard guard(config.listen_mutex);
  if (config.listen_socket != invalid_socket) tcp_close(config.listen_socket);
  config.listen_socket = invalid_socket;
}

void server_stop(server_instance& server) {
  server.config.stop.request_stop();
  server_runtime& rt = *server.runtime;
  rt.wake.signal();
  {
    std::lock_guard lock(rt.queue_mutex);
    rt.queue_cond.notify_all();
  }
  {
    // Writers of live streams wake with an error.
    std::lock_guard guard(rt.mutex);
    rt.stopping = true;
    for (int fd : rt.streams) tcp_shutdown(fd);
  }
  if (server.thread.joinable()) server.thread.join();
}

http_stream::~http_stream() {
  if (fd_ == invalid_socket) return;
  {
    std::lock_guard guard(runtime_->mutex);
    auto& s = runtime_->streams;
    s.erase(std::remove(s.begin(), s.end(), fd_), s.end());
    if (runtime_->stream_total) --runtime_->stream_total;
    auto it = runtime_->stream_per_peer.find(peer_);
    if (it != runtime_->stream_per_peer.end() && --it->second == 0) runtime_->stream_per_peer.erase(it);
  }
  tcp_close(fd_);
  runtime_->release(peer_);
}

bool http_stream::client_gone() {
  socket_poll_entry e{fd_, socket_readable, 0};
  if (socket_poll(&e, 1, 0) <= 0) return false;
  if (e.got & socket_failed) return true;
  // The client has nothing to say on a stream: what it sends is read and dropped; 0 is its close.
  char scratch[512];
  for (int i = 0; i < 8; ++i) {
    long n = tcp_recv_now(fd_, scratch, sizeof scratch);
    if (n == -2) return false;
    if (n <= 0) return true;
  }
  return false;
}

bool http_stream::send(std::string_view data, uint32_t timeout_ms) {
  uint64_t deadline = tick_ms() + timeout_ms;
  size_t done = 0;
  while (done < data.size()) {
    long n = tcp_send_now(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n != -2) return false;
    uint64_t now = tick_ms();
    if (now >= deadline) return false;
    socket_poll_entry e{fd_, socket_writable, 0};
    socket_poll(&e, 1, int(std::min<uint64_t>(deadline - now, 1000)));
    if (e.got & socket_failed) return false;
  }
  return true;
}

std::unique_ptr<http_stream> http_stream_take(text_buffer& response) {
  web_connection* conn = current_connection_;
  const http_server_config* config = current_config_;
  if (!conn || !config || conn->fd == invalid_socket) return nullptr;
  server_runtime& rt = *conn->runtime;
  if (!stream_place_take(rt, *config, conn->fd, conn->peer, response)) return nullptr;
  std::unique_ptr<http_stream> stream(new http_stream());
  // From here the stream owns the place and the socket, whatever happens next.
  stream->fd_ = conn->fd;
  stream->peer_ = conn->peer;
  stream->runtime_ = conn->runtime;
  conn->fd = invalid_socket;
  std::string head = with_security_headers(*config, std::move(response.data));
  response.clear();
  // A stream is many small writes: each event leaves at once, not after the client acknowledged the last.
  tcp_set_nodelay(stream->fd_);
  // A client that stops reading holds at most this much in the kernel; the writer's time limit drops it.
  tcp_set_send_buffer(stream->fd_, stream_send_buffer_bytes);
  if (!head.empty() && !tcp_send_all(stream->fd_, head.data(), head.size())) return nullptr;
  return stream;
}

void http_after_response(void (*action)()) { after_response_ = action; }
