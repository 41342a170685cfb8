/*
 * Keeps one MQTT connection to the configured broker alive on a background thread and lets other
 * threads publish through it and wait for the acknowledgement. The thread rereads the settings
 * about once a second, connects, drives the library's network loop and backs off after failures.
 * The library's callbacks run inside that loop and record connects, losses and acknowledgements in
 * a state guarded by one mutex, whose condition variable wakes the publishers. A retained status
 * topic says "online" or "offline", with the broker's will covering a sudden death. A publisher
 * gets a connection only after mqtt_start, and mqtt_stop ends its wait.
 */
#include "net/mqtt_client.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/ini.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "host/text.h"
#include "net/tls.h"
#include "platform/resolve.h"
#include "platform/socket.h"

bool mqtt_parse_broker(const std::string& url, mqtt_broker& out, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  out = mqtt_broker{};
  std::string_view rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = std::string_view(url).substr(7);
    out.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = std::string_view(url).substr(8);
    out.tls = true;
    out.port = 8883;
  } else {
    return fail("not an mqtt:// or mqtts:// URL");
  }
  // Exactly one trailing slash is forgiven; a second one is still there for the path check below
  // and is refused.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) return fail("credentials belong in User and Password, not in the URL");
  if (rest.find('/') != std::string_view::npos || rest.find('?') != std::string_view::npos)
    return fail("nothing may follow the port");
  // Bytes from 0x7F up are refused too, so an internationalised host name has to be given in its
  // ASCII form.
  for (unsigned char c : rest)
    if (c <= 0x20 || c >= 0x7F) return fail("blanks or control characters in the URL");
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad text after the host");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return fail("empty port");
  }
  if (host.empty()) return fail("no host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text, so "1883x" is refused, as are 0 and 70000.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("bad port");
    out.port = static_cast<uint16_t>(value);
  }
  out.host = std::string(host);
  return true;
}

// Trailing slashes go because callers append "/status" and the like; "site/a/" would otherwise
// give an empty level in "site/a//status". A prefix of slashes alone counts as unset and gives the
// default.
std::string mqtt_topic_prefix() {
  std::string prefix = trim_blanks(settings_read_string("Mqtt", "TopicPrefix", "", 200));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) prefix = "zelk/" + mqtt_topic_level(local_host_name());
  return prefix;
}

// Makes free text usable as a single topic level: '+' and '#' are wildcards that may not appear in
// a published topic, and '/' would start a new level. "a/b+c" becomes "a_b_c". Bytes above 0x7F
// pass unchanged, so UTF-8 names survive.
std::string mqtt_topic_level(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '+' || c == '#' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (out.empty()) out = "_";
  return out;
}

namespace {

// Longest sleep between two looks at a stop or a deadline. Publishers need it because a caller's
// stop token does not signal the condition variable.
constexpr uint32_t slice_ms = 250;
constexpr uint32_t connect_wait_ms = 5000;   // a publish waits this long for a connection
constexpr uint32_t ack_wait_ms = 10000;      // and this long for the broker's acknowledgement
constexpr uint32_t handshake_limit_ms = 10000;
constexpr uint32_t resolve_limit_ms = 5000;

// Bounds of the reconnect back-off. With these values the pauses run 1000, 2000, 4000, 8000, 16000
// and then 30000 ms, as 32000 is cut to the maximum.
std::atomic<uint32_t> pause_first_ms{1000}, pause_max_ms{30000};

// Compared as a whole to detect a settings change, so a field added here also triggers a reconnect
// when its value changes.
struct config {
  std::string broker, prefix, user, password, client_id;
  uint32_t keepalive = 60;
  bool operator==(const config&) const = default;
};

config read_config() {
  ini_read_scope view;  // one look at the file for all the values
  config c;
  c.broker = trim_blanks(settings_read_string("Mqtt", "Broker", "", 300));
  c.prefix = mqtt_topic_prefix();
  c.user = settings_read_string("Mqtt", "User", "", 200);
  c.password = settings_read_string("Mqtt", "Password", "", 200);
  c.client_id = trim_blanks(settings_read_string("Mqtt", "ClientId", "", 100));
  if (c.client_id.empty()) c.client_id = "zelk-agent-" + mqtt_topic_level(local_host_name());
  // The protocol carries the interval in 16 bits, hence the upper bound. A setting of 0, which
  // would switch keep-alive off, becomes 5 seconds.
  c.keepalive = std::clamp(settings_read_uint("Mqtt", "KeepAlive", 60), 5u, 65535u);
  return c;
}

enum class ack { waiting, done, failed };

// What the connection thread and the publishing threads share, under `lock`.
struct shared_state {
  std::mutex lock;
  std::condition_variable changed;
  mosquitto* mosq = nullptr;  // publishers use it only under the lock
  // False while the broker setting is empty or unusable; mqtt_publish then returns at once instead
  // of waiting for a connection that cannot come.
  bool configured = false;
  bool connected = false;
  uint64_t generation = 0;  // one per connection, so an acknowledgement never outlives its connection
  std::map<int, ack> acks;  // message id -> state, for the publishes somebody waits on
  std::string status_topic;
  // Message id of our "offline" while its acknowledgement is awaited, -1 when there is none, -2
  // once acknowledged.
  int offline_mid = -1;
  bool leaving = false;  // our own "offline" is on its way
};
shared_state state;

// Serialises start and stop. It is separate from state.lock because mqtt_stop holds it while
// joining the worker, which needs state.lock to finish.
std::mutex thread_lock;
std::thread worker;
std::stop_source stop_flag;

// The server's chain as the library received it, checked with the trust of every other connection.
struct verify_arg {
  std::string host;
};
// Replaces OpenSSL's own chain check. Passes the certificates as DER, the server's own first and
// the others after it, to tls_verify_chain together with the configured host. Returning 0 makes
// the handshake fail.
int verify_chain(X509_STORE_CTX* store, void* p) {
  auto* arg = static_cast<verify_arg*>(p);
  std::vector<std::string> ders;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto add = [&](X509* cert) {
    // The first call only measures; the second writes and moves the pointer it is given, which is
    // why a separate pointer into the buffer is used.
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return;
    std::string der(static_cast<size_t>(n), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) == n) ders.push_back(std::move(der));
  };
  if (leaf) add(leaf);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c != leaf) add(c);
  }
  bool ok = tls_verify_chain(ders, arg->host);
  // Stored as well as returned, so that the verify result read from the session later agrees with
  // the outcome.
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_UNTRUSTED);
  return ok ? 1 : 0;
}

// The library names the server by the address we gave it; the handshake names the broker's host
// instead (no name at all for an address), so a broker that serves several names picks the right one.
void name_server(const SSL* ssl, int where, int) {
  // At this point the ClientHello is not built yet, so the name set below still goes into it.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  auto* arg = static_cast<const verify_arg*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!arg) return;
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(arg->host.c_str());
  bool address = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);
  const char* name = address ? nullptr : arg->host.c_str();
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name);
}

// Runs on the connection thread inside mosquitto_loop, with state.lock not held. The topic is
// copied under the lock and the library is called after releasing it.
void on_connect(mosquitto* mosq, void*, int rc) {
  if (rc != 0) {
    agent_log("MQTT broker refused the connection: %s", mosquitto_connack_string(rc));
    return;
  }
  std::string topic;
  {
    std::lock_guard guard(state.lock);
    state.connected = true;
    ++state.generation;
    topic = state.status_topic;
  }
  state.changed.notify_all();
  agent_log("MQTT connected");
  mosquitto_publish(mosq, nullptr, topic.c_str(), 6, "online", 1, true);
  // An old connection's will may land after our "online" (a crash, then a quick restart): we answer it.
  mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
}

// Fails every publish still waiting, since its acknowledgement can no longer arrive on this
// connection. A code of 0 means we asked for the disconnect ourselves, so nothing is logged.
void on_disconnect(mosquitto*, void*, int rc) {
  bool was;
  {
    std::lock_guard guard(state.lock);
    was = state.connected;
    state.connected = false;
    for (auto& [mid, a] : state.acks)
      if (a == ack::waiting) a = ack::failed;
  }
  state.changed.notify_all();
  if (was && rc != 0) agent_log("MQTT connection lost: %s", mosquitto_strerror(rc));
}

void on_publish(mosquitto*, void*, int mid) {
  {
    std::lock_guard guard(state.lock);
    // Ids that nobody waits on, such as those of the "online" messages, are not in the map and are
    // ignored.
    auto it = state.acks.find(mid);
    if (it != state.acks.end()) it->second = ack::done;
    if (mid == state.offline_mid) state.offline_mid = -2;
  }
  state.changed.notify_all();
}

// Receives our own status topic. The payload has no terminating NUL, so its length is compared
// before its text.
void on_message(mosquitto* mosq, void*, const mosquitto_message* msg) {
  if (msg->payloadlen != 7 || std::string_view(static_cast<const char*>(msg->payload), 7) != "offline") return;
  std::string topic;
  {
    std::lock_guard guard(state.lock);
    // While leaving, the "offline" that comes back is our own; answering it would leave a retained
    // "online" behind after a planned disconnect.
    if (!state.connected || state.leaving || stop_flag.stop_requested()) return;
    topic = state.status_topic;
  }
  mosquitto_publish(mosq, nullptr, topic.c_str(), 6, "online", 1, true);
}

struct mosq_deleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
struct ssl_ctx_deleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One connection from attempt to end. The thread owns the handle; publishers borrow it under the lock.
struct connection {
  std::unique_ptr<mosquitto, mosq_deleter> mosq;
  std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ssl;
  verify_arg verify;
};

// Must run before the handle is destroyed: publishers use state.mosq under this lock, so once it
// is cleared none of them can reach a dead handle. Also resets the leaving marks for the next
// connection.
void detach(connection& c) {
  std::lock_guard guard(state.lock);
  state.mosq = nullptr;
  state.connected = false;
  state.leaving = false;
  state.offline_mid = -1;
  for (auto& [mid, a] : state.acks)
    if (a == ack::waiting) a = ack::failed;
  (void)c;
}

// Starts an attempt; the loop completes it. False (logged) when it cannot even start.
bool begin_connect(connection& c, const config& cfg, const mqtt_broker& broker) {
  std::vector<socket_address> addresses;
  std::string message, address = broker.host;
  resolve_status rs =
      resolve_host(broker.host, broker.port, resolve_limit_ms, stop_flag.get_token(), addresses, &message);
  if (rs != resolve_status::ok || addresses.empty()) {
    if (rs != resolve_status::cancelled)
      agent_log("MQTT broker %s not found: %s", broker.host.c_str(), message.c_str());
    return false;
  }
  // The library's own look-up could not be ended at stop: it gets the address.
  address = socket_address_text(addresses.front());
  c.mosq.reset(mosquitto_new(cfg.client_id.c_str(), true, nullptr));
  if (!c.mosq) {
    agent_log("MQTT client cannot be created");
    return false;
  }
  mosquitto* m = c.mosq.get();
  mosquitto_threaded_set(m, true);  // publishes come from other threads; this one runs the loop
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_publish_callback_set(m, on_publish);
  mosquitto_message_callback_set(m, on_message);
  std::string status = cfg.prefix + "/status";
  // The will travels in the CONNECT packet, so it has to be set before connecting. It is retained,
  // so late subscribers also see that the agent is gone.
  mosquitto_will_set(m, status.c_str(), 7, "offline", 1, true);
  if (!cfg.user.empty() && mosquitto_username_pw_set(m, cfg.user.c_str(), cfg.password.c_str()) != MOSQ_ERR_SUCCESS) {
    agent_log("MQTT user name not usable");
    return false;
  }
  if (broker.tls) {
    c.ssl.reset(SSL_CTX_new(TLS_client_method()));
    if (!c.ssl) {
      agent_log("MQTT TLS set-up failed");
      return false;
    }
    SSL_CTX_set_min_proto_version(c.ssl.get(), TLS1_2_VERSION);
    // The library is given only the numeric address, so the certificate check and the server name
    // take the configured host from here. The callbacks keep a pointer to c.verify, so the
    // connection object must stay in place while the handle lives.
    c.verify.host = broker.host;
    SSL_CTX_set_verify(c.ssl.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c.ssl.get(), verify_chain, &c.verify);
    SSL_CTX_set_app_data(c.ssl.get(), &c.verify);
    SSL_CTX_set_info_callback(c.ssl.get(), name_server);
    // Tells the library to use our context as it is, without putting its own TLS defaults over the
    // verification set above.
    mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, c.ssl.get());
  }
  {
    // Set before connecting because on_connect reads the topic. Publishers still keep off the
    // handle, as connected is false until the broker accepts.
    std::lock_guard guard(state.lock);
    state.status_topic = status;
    state.mosq = m;
  }
  int rc = mosquitto_connect_async(m, address.c_str(), broker.port, static_cast<int>(cfg.keepalive));
  if (rc != MOSQ_ERR_SUCCESS) {
    agent_log("MQTT connection to %s:%u failed: %s", broker.host.c_str(), unsigned(broker.port),
              rc == MOSQ_ERR_ERRNO ? "cannot connect" : mosquitto_strerror(rc));
    return false;
  }
  return true;
}

// Our last word before a planned disconnect: the will is only for deaths.
void say_offline(connection& c) {
  mosquitto* m = c.mosq.get();
  {
    // Under the lock, so the acknowledgement cannot come before its message id is known.
    std::lock_guard guard(state.lock);
    if (!state.connected) return;
    state.leaving = true;
    int mid = 0;
    if (mosquitto_publish(m, &mid, state.status_topic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) return;
    state.offline_mid = mid;
  }
  uint64_t until = tick_ms() + 1000;
  while (tick_ms() < until) {
    {
      std::lock_guard guard(state.lock);
      if (state.offline_mid == -2 || !state.connected) break;
    }
    if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

// A polite close sends "offline" and then DISCONNECT, which makes the broker drop the will; the
// short loop after it gives the packet a chance to go out. Otherwise the handle is simply
// destroyed, and a broker that had accepted us publishes the will. Does nothing without a handle.
void close_connection(connection& c, bool polite) {
  if (!c.mosq) return;
  if (polite) {
    say_offline(c);
    mosquitto_disconnect(c.mosq.get());
    mosquitto_loop(c.mosq.get(), 50, 1);
  }
  detach(c);
  state.changed.notify_all();
  c.mosq.reset();
  c.ssl.reset();
}

// Other notifications do not shorten this wait, because the predicate looks only at the stop.
void wait_slice(uint32_t ms) {
  std::unique_lock guard(state.lock);
  state.changed.wait_for(guard, std::chrono::milliseconds(ms), [] { return stop_flag.stop_requested(); });
}

// Each pass checks the settings when due, then either sleeps, starts an attempt or runs the loop
// for one slice. "attempting" is true from a started attempt until the broker accepts it; "pause"
// is the current back-off, 0 when the last connection came up.
void connection_thread() {
  connection c;
  config active;
  bool have_config = false, attempting = false, told_bad_url = false;
  uint64_t checked = 0, next_attempt = 0, attempt_started = 0;
  uint32_t pause = 0;
  while (!stop_flag.stop_requested()) {
    uint64_t now = tick_ms();
    if (!have_config || now - checked >= 1000) {
      checked = now;
      config cfg = read_config();
      if (!have_config || !(cfg == active)) {
        if (c.mosq) {
          agent_log("MQTT settings changed: reconnecting");
          close_connection(c, true);
        }
        active = cfg;
        have_config = true;
        attempting = false;
        told_bad_url = false;
        // New settings are tried at once, even if the old ones were in the middle of a long pause.
        next_attempt = 0;
        pause = 0;
        std::lock_guard guard(state.lock);
        state.configured = !cfg.broker.empty();
      }
    }
    mqtt_broker broker;
    std::string why;
    // Without a usable broker there is nothing to do until the next look at the settings.
    auto until_next_look = [&checked] {
      // With a look at 5000 and the clock at 5300 this gives 700 ms; a look already due gives 1,
      // so the subtraction cannot wrap around.
      uint64_t at = checked + 1000, t = tick_ms();
      return static_cast<uint32_t>(at > t ? at - t : 1);
    };
    if (active.broker.empty()) {
      wait_slice(until_next_look());
      continue;
    }
    if (!mqtt_parse_broker(active.broker, broker, &why)) {
      if (!told_bad_url) agent_log("[Mqtt] Broker not usable: %s", why.c_str());
      // Logged once per configuration, though the same text is parsed again on each pass.
      told_bad_url = true;
      {
        std::lock_guard guard(state.lock);
        state.configured = false;
      }
      wait_slice(until_next_look());
      continue;
    }
    if (!c.mosq) {
      if (now < next_attempt) {
        // Capped at one slice so that changed settings are noticed during a long pause.
        wait_slice(static_cast<uint32_t>(std::min<uint64_t>(next_attempt - now, slice_ms)));
        continue;
      }
      attempting = begin_connect(c, active, broker);
      attempt_started = tick_ms();
      if (!attempting) {
        // A failed start may already have created the handle and shared it through state.mosq, so
        // it is withdrawn and destroyed here.
        close_connection(c, false);
        pause = pause ? std::min(pause * 2, pause_max_ms.load()) : pause_first_ms.load();
        next_attempt = tick_ms() + pause;
        continue;
      }
    }
    // Waits up to one slice for traffic; the callbacks run inside this call and may change
    // state.connected before it returns.
    int rc = mosquitto_loop(c.mosq.get(), static_cast<int>(slice_ms), 1);
    bool up;
    {
      std::lock_guard guard(state.lock);
      up = state.connected;
    }
    if (up) {
      attempting = false;
      // A connection that came up ends the back-off, so the next loss starts again from the
      // shortest pause.
      pause = 0;
    }
    // Running out of memory is not taken as a lost connection; the next pass tries the loop again.
    bool dead = rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NOMEM;
    // Covers TCP, TLS and the broker's answer together. The name look-up has its own limit and is
    // over before attempt_started is taken.
    if (!up && attempting && tick_ms() - attempt_started >= handshake_limit_ms) {
      agent_log("MQTT broker %s:%u did not answer in time", broker.host.c_str(), unsigned(broker.port));
      dead = true;
    }
    if (!dead && !up && !attempting) dead = true;  // refused by the broker or dropped after the handshake
    if (dead) {
      // The loss of an established connection is logged by on_disconnect, so only a failed attempt
      // is reported here.
      if (attempting && rc != MOSQ_ERR_SUCCESS)
        agent_log("MQTT connection to %s:%u failed: %s", broker.host.c_str(), unsigned(broker.port),
                  mosquitto_strerror(rc));
      close_connection(c, false);
      attempting = false;
      pause = pause ? std::min(pause * 2, pause_max_ms.load()) : pause_first_ms.load();
      next_attempt = tick_ms() + pause;
    }
  }
  // Also runs on a stop, so mqtt_stop can take a second or so longer while "offline" is delivered.
  close_connection(c, true);
}

std::once_flag library_once;
}  // namespace

// The first pause is at least 1 ms, since a pause of 0 would never grow by doubling, and the
// maximum is never below the first: (500, 100) gives 500 and 500.
void mqtt_set_reconnect_pause(uint32_t first_ms, uint32_t max_ms) {
  pause_first_ms = std::max<uint32_t>(first_ms, 1);
  pause_max_ms = std::max(max_ms, pause_first_ms.load());
}

// Does nothing while the worker exists. After mqtt_stop it may be called again; the library itself
// is initialised once per process.
void mqtt_start() {
  std::lock_guard guard(thread_lock);
  if (worker.joinable()) return;
  std::call_once(library_once, [] { mosquitto_lib_init(); });
  {
    // A stop cannot be taken back: each run gets its own; publishers look at it under the state lock.
    std::lock_guard state_guard(state.lock);
    stop_flag = std::stop_source();
  }
  worker = std::thread(connection_thread);
}

void mqtt_stop() {
  std::lock_guard guard(thread_lock);
  if (!worker.joinable()) return;
  stop_flag.request_stop();
  // Under the lock for a moment: a thread between its look at the stop and its wait cannot miss the wake.
  { std::lock_guard state_guard(state.lock); }
  state.changed.notify_all();
  // Afterwards the thread is no longer joinable, which is what lets mqtt_start begin a new run.
  worker.join();
}

// Sends with QoS 1, not retained, and blocks the caller for up to about 5 s for a connection plus
// 10 s for the acknowledgement. "failed" or "cancelled" after the hand-over does not prove that
// the message was not delivered.
mqtt_result mqtt_publish(const std::string& topic, const std::string& payload, std::stop_token stop) {
  auto stopped = [&] { return stop_flag.stop_requested() || stop.stop_requested(); };
  std::unique_lock guard(state.lock);
  uint64_t until = tick_ms() + connect_wait_ms;
  while (!state.connected) {
    if (!state.configured) return mqtt_result::not_configured;
    if (stopped()) return mqtt_result::cancelled;
    if (tick_ms() >= until) {
      metrics_mqtt_publish(false);
      return mqtt_result::failed;
    }
    state.changed.wait_for(guard, std::chrono::milliseconds(slice_ms));
  }
  int mid = 0;
  // The lock is held from here until the id is in the map: it keeps the handle alive, and
  // on_publish, which needs the same lock, cannot handle the acknowledgement before there is an
  // entry to mark.
  int rc = mosquitto_publish(state.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             false);
  if (rc != MOSQ_ERR_SUCCESS) {
    guard.unlock();
    agent_log("MQTT publish to \"%s\" failed: %s", topic.c_str(), mosquitto_strerror(rc));
    metrics_mqtt_publish(false);
    return mqtt_result::failed;
  }
  state.acks[mid] = ack::waiting;
  until = tick_ms() + ack_wait_ms;
  mqtt_result result = mqtt_result::failed;
  for (;;) {
    ack a = state.acks[mid];
    if (a == ack::done) {
      result = mqtt_result::delivered;
      break;
    }
    if (a == ack::failed) break;
    // Ends only the wait; the message stays with the library and may still go out.
    if (stopped()) {
      result = mqtt_result::cancelled;
      break;
    }
    if (tick_ms() >= until) {
      guard.unlock();
      agent_log("MQTT broker did not acknowledge in time");
      guard.lock();
      break;
    }
    state.changed.wait_for(guard, std::chrono::milliseconds(slice_ms));
  }
  // Message ids are reused after 65535, and the map would otherwise grow with every publish.
  state.acks.erase(mid);
  guard.unlock();
  // A cancelled publish says nothing about the broker, so it is counted neither as a success nor
  // as a failure.
  if (result != mqtt_result::cancelled) metrics_mqtt_publish(result == mqtt_result::delivered);
  return result;
}

