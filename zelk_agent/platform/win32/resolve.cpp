/*
 * Turns host names into socket addresses with a bounded, stoppable wait, and converts addresses to
 * bytes and text. resolve_host answers literals itself and otherwise starts a system look-up that
 * either finishes at once or later calls on_complete on another thread. In the second case both
 * sides share a lookup record: its mutex guards the result, its condition variable wakes the
 * waiter, and its owner count decides who frees it. A caller that gives up can therefore return
 * while the look-up is still running.
 */
#include "platform/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "win_text.h"

// GetAddrInfoExW asynchronously: the wait is ours (in slices, so a stop is seen), and a look-up that
// outlives it is cancelled and left to finish on the system's thread pool, which frees it.
// In ws2_32 since Windows 8; MinGW's header leaves it out.
extern "C" int WSAAPI GetAddrInfoExCancel(LPHANDLE handle);

namespace {

// MinGW's header names the type of ai_next with a spelling it never defines.
ADDRINFOEXW* next_of(const ADDRINFOEXW* a) { return reinterpret_cast<ADDRINFOEXW*>(a->ai_next); }

struct lookup {
  OVERLAPPED overlapped{};  // first, so the completion routine finds the record from it
  ADDRINFOEXW* result = nullptr;
  HANDLE cancel = nullptr;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  DWORD error = 0;
  int owners = 2;  // the caller and the completion routine; the last one frees the record
};

// Each owner calls this once and must not touch the record afterwards. The count is taken under
// the lock but the record is deleted outside it, since the mutex is part of what is deleted.
void release(lookup* l) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(l->mutex);
    last = --l->owners == 0;
  }
  if (!last) return;
  if (l->result) FreeAddrInfoExW(l->result);
  delete l;
}

// error is stored before the waiter can see done, as both change under the mutex. The routine's
// own share keeps the record alive through the notify, even if the caller has already left.
void CALLBACK on_complete(DWORD error, DWORD, LPWSAOVERLAPPED overlapped) {
  auto* l = reinterpret_cast<lookup*>(overlapped);
  {
    std::lock_guard<std::mutex> guard(l->mutex);
    l->done = true;
    l->error = error;
    l->done_cv.notify_all();
  }
  release(l);
}

// Fills out only for a literal, with the port in network byte order: 80 is stored as the bytes 00
// 50. Any other text returns false and leaves out empty.
bool numeric_address(const std::string& host, uint16_t port, socket_address& out) {
  out = socket_address{};
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    out.family = AF_INET;
    out.length = sizeof v4;
    std::memcpy(out.bytes, &v4, sizeof v4);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    out.family = AF_INET6;
    out.length = sizeof v6;
    std::memcpy(out.bytes, &v6, sizeof v6);
    return true;
  }
  return false;
}

std::string error_text(DWORD error) {
  char* text = nullptr;
  // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
  // arguments are passed for them.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "Name look-up failed (" + std::to_string(error) + ")";
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break; without them the text fits into a log
  // line: "No such host is known.\r\n" loses its last three characters.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  return out;
}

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
  // 0 means 10 seconds here, not an endless wait.
  if (timeout_ms == 0) timeout_ms = 10000;
  auto fail = [&](resolve_status s, const std::string& text) {
    if (message) *message = text;
    return s;
  };
  if (stop.stop_requested()) return fail(resolve_status::cancelled, "Name look-up stopped");


  auto* l = new (std::nothrow) lookup;
  if (!l) return fail(resolve_status::not_found, "Out of memory");
  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  std::wstring name = win::widen(host), service = win::widen(std::to_string(port));
  INT rc = GetAddrInfoExW(name.c_str(), service.c_str(), NS_DNS, nullptr, &hints, &l->result, nullptr, &l->overlapped,
                          reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(on_complete), &l->cancel);
  if (rc != WSA_IO_PENDING) {
    // Finished at once (or refused to start): the completion routine is not called.
    ADDRINFOEXW* result = l->result;
    // With no completion routine to come, nobody else owns the record, so it is deleted directly
    // instead of through release. The result pointer was saved first and is freed separately.
    delete l;
    if (rc != NO_ERROR) {
      if (result) FreeAddrInfoExW(result);
      return fail(resolve_status::not_found, error_text(DWORD(rc)));
    }
    for (ADDRINFOEXW* a = result; a; a = next_of(a)) {
      // Skips entries without an address and those too large for the fixed byte array, which the
      // copy would overrun.
      if (!a->ai_addr || a->ai_addrlen > sizeof socket_address::bytes) continue;
      socket_address s;
      s.family = a->ai_family;
      s.length = uint32_t(a->ai_addrlen);
      std::memcpy(s.bytes, a->ai_addr, a->ai_addrlen);
      out.push_back(s);
    }
    if (result) FreeAddrInfoExW(result);
    return out.empty() ? fail(resolve_status::not_found, error_text(WSANO_DATA)) : resolve_status::ok;
  }

  uint64_t deadline = win::now_ms() + timeout_ms;
  resolve_status status = resolve_status::ok;
  {
    std::unique_lock<std::mutex> guard(l->mutex);
    // Each round looks at done, the stop and the deadline, in that order, so an answer that has
    // arrived wins over a stop or time-out seen in the same round. The lock is dropped while the
    // stop is queried, which is why done is read again after it.
    while (!l->done) {
      guard.unlock();
      bool stopped = stop.stop_requested();
      guard.lock();
      if (l->done) break;
      if (stopped) {
        status = resolve_status::cancelled;
        break;
      }
      uint64_t now = win::now_ms();
      if (now >= deadline) {
        status = resolve_status::timed_out;
        break;
      }
      // Waits no longer than what is left: a time-out of 500 ms gives slices of about 200, 200 and
      // 100 ms. An early wake-up does no harm, as the loop checks everything again.
      uint64_t slice = deadline - now < socket_wait_slice_ms ? deadline - now : socket_wait_slice_ms;
      l->done_cv.wait_for(guard, std::chrono::milliseconds(slice));
    }
    if (l->done && status == resolve_status::ok) {
      if (l->error != NO_ERROR) {
        status = resolve_status::not_found;
        if (message) *message = error_text(l->error);
      } else {
        // Copies the addresses out while this side still has its share; the list is freed with the
        // record.
        for (ADDRINFOEXW* a = l->result; a; a = next_of(a)) {
          if (!a->ai_addr || a->ai_addrlen > sizeof socket_address::bytes) continue;
          socket_address s;
          s.family = a->ai_family;
          s.length = uint32_t(a->ai_addrlen);
          std::memcpy(s.bytes, a->ai_addr, a->ai_addrlen);
          out.push_back(s);
        }
        if (out.empty()) {
          status = resolve_status::not_found;
          if (message) *message = error_text(WSANO_DATA);
        }
      }
    }
  }
  if (status == resolve_status::cancelled || status == resolve_status::timed_out) {
    // The system may still be asking; whatever it finds is freed by the completion routine.
    GetAddrInfoExCancel(&l->cancel);
    if (message) *message = status == resolve_status::cancelled ? "Name look-up stopped" : "Name look-up timed out";
  }
  // Must stay the last use of l: the cancel above needs the record, and after this call it may be
  // gone.
  release(l);
  return status;
}

// The system's resolver cannot be pointed at other servers per process.
bool resolve_use_servers(const std::string&) { return false; }

bool ip_address_bytes(const std::string& text, std::string& bytes) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<const char*>(buf), 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<const char*>(buf), 16);
    return true;
  }
  return false;
}

// The address without its port; a family other than IPv4 or IPv6 gives an empty string. The bytes
// are copied into a typed structure first, so the array needs no particular alignment.
std::string socket_address_text(const socket_address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* ip = nullptr;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (address.family == AF_INET) {
    std::memcpy(&v4, address.bytes, sizeof v4);
    ip = &v4.sin_addr;
  } else if (address.family == AF_INET6) {
    std::memcpy(&v6, address.bytes, sizeof v6);
    ip = &v6.sin6_addr;
  }
  return ip && inet_ntop(address.family, ip, text, sizeof text) ? std::string(text) : std::string();
}
