/*
 * Keeps the list of running web servers and starts, replaces, looks up and stops them by the name
 * of their settings section. A server is built completely from its settings before its thread
 * starts, and it enters the list after that thread has had time to try listening. The list is
 * guarded by web_lock(); a server leaves it under that lock but is stopped after the lock is
 * released. The overrides for document root and routes have their own mutex and are read when a
 * server is created.
 */
#include "web/http_server.h"

#include <list>

#include "host/log.h"
#include "host/settings.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "taps/tap_queue.h"
#include "web/rest_api.h"
#include "web/server_internal.h"
#include "web/web_internal.h"
#include "web/web_state.h"

namespace {
// Newest first, as servers are inserted at the head.
std::list<std::unique_ptr<server_instance>> servers_;
// Guards the route override below as well as the document root.
std::mutex document_root_mutex_;
std::string document_root_override_;
// Null selects rest_routes. Servers keep the pointer, not a copy, so the table must outlive those
// created with it.
const route* routes_override_ = nullptr;
size_t routes_override_count_ = 0;

constexpr uint32_t listen_wait_ms = 2000;

std::string program_document_root() {
  std::lock_guard guard(document_root_mutex_);
  if (!document_root_override_.empty()) return document_root_override_;
  return executable_dir() + "/config_ui";
}

// Builds the instance without starting a thread or touching the list; server_start does both.
std::unique_ptr<server_instance> server_create(const std::string& section) {
  auto server = std::make_unique<server_instance>();
  server->name = cut(section, 63);
  server->config_server = settings_read_uint(section, "ConfigServer", 1) != 0;
  server->tap_server = settings_read_uint(section, "TapServer", 0) != 0;
  std::string headers_section = settings_read_string(section, "ResponseHeaders", "", 64);
  if (!headers_section.empty()) {
    // Entries with an empty value are skipped. The CRLF goes between lines and not after the last,
    // as http_server_config expects.
    for (const auto& [key, value] : settings_section_entries(headers_section)) {
      std::string v = cut(value, 1023);
      if (v.empty()) continue;
      if (!server->response_headers.empty()) server->response_headers += "\r\n";
      server->response_headers += key + ":" + v;
    }
  }
  http_server_config& config = server->config;
  // Keeps the low 16 bits: a setting of 70000 becomes port 4464.
  config.port = uint16_t(settings_read_uint(section, "Port", 9190) & 0xFFFF);
  server->document_root = program_document_root();
  config.send_timeout_ms = settings_read_uint(section, "SendTimeout", 500);
  config.recv_timeout_ms = settings_read_uint(section, "RecvTimeout", 500);
  // Other servers keep an absent document root and so serve no static files.
  if (server->config_server) config.document_root = server->document_root;
  config.response_headers = server->response_headers;
  config.authorize = authorize_request;
  {
    std::lock_guard guard(document_root_mutex_);
    config.routes = routes_override_ ? routes_override_ : rest_routes;
    config.route_count = routes_override_ ? routes_override_count_ : rest_route_count;
  }
  // The instance stays at this address when its unique_ptr is moved into the list.
  config.user_data = server.get();
  config.host_names = allowed_host_names(section);
  connection_bounds_read(section, config);
  // Needs the response headers set above, since lines they already contain are left out.
  config.security_headers = hardening_lines(config.response_headers);
  server->runtime = std::make_shared<server_runtime>();
  return server;
}
}  // namespace

void http_streams_end_all() {
  std::lock_guard guard(web_lock());
  for (auto& server : servers_) {
    // Taken inside web_lock(); code that needs both locks must keep this order to avoid a
    // deadlock.
    std::lock_guard streams_guard(server->runtime->mutex);
    for (int fd : server->runtime->streams) tcp_shutdown(fd);
  }
}

bool server_start(const std::string& section) {
  if (!web_state_init()) return false;
  agent_log("Stop instance \"%s\"", section.c_str());
  std::unique_ptr<server_instance> old;
  {
    // The old server is only taken out of the list here. Joining its threads under this lock would
    // block for good if one of them were waiting for the same lock.
    std::lock_guard guard(web_lock());
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (equals_nocase((*it)->name, section)) {
        old = std::move(*it);
        servers_.erase(it);
        break;
      }
    }
  }
  // The old server is stopped before its successor is created, so that the port is free to be
  // bound again.
  if (old) {
    server_stop(*old);
    old.reset();
    agent_log("Server stopped");
  }
  agent_log("Starting server \"%s\"", section.c_str());
  std::unique_ptr<server_instance> server = server_create(section);
  if (!server) {
    agent_log("Failed to create server");
    return false;
  }
  try {
    server->thread = std::thread(server_thread, server.get());
  } catch (...) {
    agent_log("Failed to start server");
    return false;
  }
  // Connections made once this returns are queued by the listening socket.
  server->listening_attempted.wait_ms(listen_wait_ms);
  // Reached even when listening failed or took too long; server_listen_port then reports 0.
  std::lock_guard guard(web_lock());
  servers_.push_front(std::move(server));
  return true;
}

void server_stop_all() {
  std::list<std::unique_ptr<server_instance>> detached;
  {
    std::lock_guard guard(web_lock());
    // Empties the list in one step, so a second call finds nothing left to stop.
    detached.swap(servers_);
  }
  for (auto& server : detached) server_stop(*server);
}

void web_stop_all() {
  agent_log("Stopping all servers");
  // Servers go first, so no handler is still running when the shared state is torn down.
  server_stop_all();
  web_state_teardown();
  agent_log("All servers stopped");
}

uint16_t server_listen_port(const std::string& section) {
  std::lock_guard guard(web_lock());
  for (auto& server : servers_) {
    if (!equals_nocase(server->name, section)) continue;
    std::lock_guard listen_guard(server->config.listen_mutex);
    return server->config.listen_socket == invalid_socket ? 0 : server->bound_port;
  }
  return 0;
}

size_t server_connection_count(const std::string& section) {
  // Sharing ownership keeps the runtime alive after web_lock() is released, even if the server is
  // replaced meanwhile.
  std::shared_ptr<server_runtime> rt;
  {
    std::lock_guard guard(web_lock());
    for (auto& server : servers_)
      if (equals_nocase(server->name, section)) rt = server->runtime;
  }
  if (!rt) return 0;
  std::lock_guard guard(rt->mutex);
  return rt->total;
}

void server_set_document_root(const std::string& folder) {
  std::lock_guard guard(document_root_mutex_);
  document_root_override_ = folder;
}

void server_set_routes(const route* routes, size_t count) {
  std::lock_guard guard(document_root_mutex_);
  routes_override_ = routes;
  routes_override_count_ = routes ? count : 0;
}
