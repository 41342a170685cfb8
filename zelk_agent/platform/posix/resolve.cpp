/*
 * Turns a host name and port into socket addresses within a time limit and under a stop token, and
 * converts between address bytes and text. A numeric host is answered at once; a name gets a
 * c-ares channel of its own, whose sockets the calling thread polls in short slices until the
 * callback marks the look-up done, the limit passes or a stop is asked. The name server list is
 * shared between threads under a lock and is read anew for each look-up by name.
 */
#include "platform/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

// c-ares instead of getaddrinfo: the system's look-up cannot be ended early, and a thread stuck in
// it could not be joined at stop.
namespace {

std::mutex servers_lock;
std::string servers_override;

// c-ares is set up once per process; the status is kept so that later look-ups fail with the same
// reason.
std::once_flag library_once;
int library_status = ARES_SUCCESS;

uint64_t now_ms() {
  using namespace std::chrono;
  // Steady clock, so setting the system time moves no deadline.
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

template <class Sockaddr>
void store_address(Sockaddr& address, int family, socket_address& out) {
  out.family = family;
  out.length = sizeof address;
  std::memcpy(out.bytes, &address, sizeof address);
}

bool numeric_address(const std::string& host, uint16_t port, socket_address& out) {
  out = socket_address{};
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    store_address(v4, AF_INET, out);
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    store_address(v6, AF_INET6, out);
    return true;
  }
  return false;
}

struct lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<socket_address>* out = nullptr;
};

// Runs inside c-ares calls on the thread that drives the channel, possibly already within
// ares_getaddrinfo. The addresses are copied because the result list is freed here.
void on_result(void* arg, int status, int, ares_addrinfo* result) {
  auto* q = static_cast<lookup*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && result) {
    for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      // An address larger than the fixed byte array is skipped rather than cut.
      if (!n->ai_addr || n->ai_addrlen > sizeof socket_address::bytes) continue;
      socket_address a;
      a.family = n->ai_family;
      a.length = uint32_t(n->ai_addrlen);
      std::memcpy(a.bytes, n->ai_addr, n->ai_addrlen);
      q->out->push_back(a);
    }
  }
  if (result) ares_freeaddrinfo(result);
}

struct channel_holder {
  ares_channel channel = nullptr;
  ~channel_holder() {
    if (channel) ares_destroy(channel);  // ends a look-up still in progress (its callback runs now)
  }
};

}  // namespace

resolve_status resolve_host(const std::string& host, uint16_t port, uint32_t timeout_ms, std::stop_token stop,
                            std::vector<socket_address>& out, std::string* message) {
  out.clear();
  if (message) message->clear();
  socket_address literal;
  if (numeric_address(host, port, literal)) {
    out.push_back(literal);
    return resolve_status::ok;
  }
  // Zero means the default of 10 seconds here, not an endless wait.
  if (timeout_ms == 0) timeout_ms = 10000;
  auto fail = [&](resolve_status s, const char* text) {
    if (message) *message = text;
    return s;
  };
  if (stop.stop_requested()) return fail(resolve_status::cancelled, "Name look-up stopped");

  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) return fail(resolve_status::not_found, ares_strerror(library_status));

  // Retries start early enough that a lost datagram is asked again within the limit.
  ares_options options{};
  // A limit of 10000 ms gives 2500 ms for the first try; 400 ms gives 100, raised to 200; 60000 ms
  // gives 15000, capped at 5000.
  options.timeout = int(std::clamp<uint32_t>(timeout_ms / 4, 200, 5000));
  options.tries = 3;
  channel_holder ch;
  int rc = ares_init_options(&ch.channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) {
    // After a failed set-up there is no channel for the holder to destroy.
    ch.channel = nullptr;
    return fail(resolve_status::not_found, ares_strerror(rc));
  }
  {
    std::lock_guard<std::mutex> guard(servers_lock);
    if (!servers_override.empty()) {
      rc = ares_set_servers_ports_csv(ch.channel, servers_override.c_str());
      if (rc != ARES_SUCCESS) return fail(resolve_status::not_found, ares_strerror(rc));
    }
  }

  lookup q;
  q.out = &out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string service = std::to_string(port);
  ares_getaddrinfo(ch.channel, host.c_str(), service.c_str(), &hints, on_result, &q);

  uint64_t deadline = now_ms() + timeout_ms;
  while (!q.done) {
    if (stop.stop_requested()) return fail(resolve_status::cancelled, "Name look-up stopped");
    uint64_t now = now_ms();
    if (now >= deadline) return fail(resolve_status::timed_out, "Name look-up timed out");
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch.channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    // The mask has a readable and a writable bit per slot. Slots with neither are left out, so fds
    // is packed; with count at 0 the poll is a plain sleep.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = short((ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0));
      if (!events) continue;
      fds[count++] = pollfd{socks[i], events, 0};
    }
    // The wait ends at the earliest of the slice, the deadline and c-ares's own retry timer, so a
    // stop is noticed within about one slice.
    uint64_t slice = std::min<uint64_t>(socket_wait_slice_ms, deadline - now);
    timeval max_tv{time_t(slice / 1000), suseconds_t((slice % 1000) * 1000)};
    timeval tv{};
    timeval* next = ares_timeout(ch.channel, &max_tv, &tv);
    int wait = next ? int(next->tv_sec * 1000 + next->tv_usec / 1000) : int(slice);
    int ready = ::poll(fds, count, std::max(wait, 0));
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (!fds[i].revents) continue;
        // An error or hang-up is passed on as readable, so that c-ares reads the socket and learns
        // of the failure.
        bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(ch.channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    } else {
      ares_process_fd(ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
    }
  }
  if (q.status != ARES_SUCCESS) return fail(resolve_status::not_found, ares_strerror(q.status));
  if (out.empty()) return fail(resolve_status::not_found, ares_strerror(ARES_ENODATA));
  return resolve_status::ok;
}

// Takes effect with the next look-up by name. The list is not checked here: a malformed one makes
// resolve_host fail instead.
bool resolve_use_servers(const std::string& servers) {
  std::lock_guard<std::mutex> guard(servers_lock);
  servers_override = servers;
  return true;
}

bool ip_address_bytes(const std::string& text, std::string& bytes) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<const char*>(buf), 4);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<const char*>(buf), 16);
    return true;
  }
  return false;
}

std::string socket_address_text(const socket_address& address) {
  char text[64] = {};
  if (address.family == AF_INET) {
    sockaddr_in v4{};
    // Copied out because the byte array need not be aligned for the structure.
    std::memcpy(&v4, address.bytes, sizeof v4);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return text;
  } else if (address.family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address.bytes, sizeof v6);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return text;
  }
  return {};
}
