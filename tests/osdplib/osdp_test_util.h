/*
 * Lets a test play the PD: reply() frames an answer, push() queues it, and the channel's callbacks
 * feed those bytes to the CP and keep what it sends. Channel and clock callbacks find their object
 * through a void pointer, so the object must outlive its user. Log lines go to one static list
 * behind a mutex, shared by all captures: a new capture empties it, and destroying one unhooks the
 * logger, so captures should not overlap.
 */
#pragma once
// Helpers for driving the control panel in tests: a scripted in-memory channel, a manual clock,
// a log capture and an independent reply framer.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "osdp.h"
#include "osdp_cp.h"

namespace osdp_test {

using bytes = std::vector<uint8_t>;

// Works from the high bit down, starting at 0x1D0F; with n = 0 that start value is returned
// unchanged.
inline uint16_t crc16(const bytes& b, size_t n) {
  uint16_t crc = 0x1D0F;
  for (size_t i = 0; i < n; i++) {
    crc ^= static_cast<uint16_t>(b[i] << 8);
    for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// A reply as a PD frames it: SOM, ADDR|0x80, LEN, CTRL, [SCB], CODE, DATA, CRC or checksum.
inline bytes reply(int addr, int seq, int code, const bytes& data = {}, bool crc = true, const bytes& scb = {}) {
  // The two zeros keep the place of LEN. The last byte is CTRL: sequence in the low two bits, 4
  // for a CRC, 8 for a security block, so seq 1 with CRC and no SCB gives 5.
  bytes p{0x53, static_cast<uint8_t>(addr | 0x80), 0, 0, static_cast<uint8_t>((seq & 3) | (crc ? 4 : 0) | (scb.empty() ? 0 : 8))};
  p.insert(p.end(), scb.begin(), scb.end());
  p.push_back(static_cast<uint8_t>(code));
  p.insert(p.end(), data.begin(), data.end());
  // LEN counts the whole packet, including the trailer still to be appended: no data and a CRC
  // give 5 + 1 + 2 = 8. It must be filled in first because the CRC and the checksum cover it.
  size_t len = p.size() + (crc ? 2 : 1);
  p[2] = static_cast<uint8_t>(len);
  p[3] = static_cast<uint8_t>(len >> 8);
  if (crc) {
    uint16_t c = crc16(p, p.size());
    p.push_back(static_cast<uint8_t>(c));
    p.push_back(static_cast<uint8_t>(c >> 8));
  } else {
    uint8_t s = 0;
    for (uint8_t b : p) s = static_cast<uint8_t>(s + b);
    // The negated sum makes all bytes of the packet, this one included, add up to 0 modulo 256.
    p.push_back(static_cast<uint8_t>(-s));
  }
  return p;
}

struct fake_channel {
  std::deque<uint8_t> rx;           // bytes the PD "sent", waiting for the CP
  std::vector<bytes> sent;          // one entry per send call sequence (one packet each)
  int flushes = 0;
  bool fail_send = false;
  int recv_chunk = 64;

  static int recv(void* d, uint8_t* buf, int max) {
    auto* ch = static_cast<fake_channel*>(d);
    int n = 0;
    // A small recv_chunk splits a reply over several calls, which exercises reassembly; an empty
    // queue returns 0.
    while (n < max && n < ch->recv_chunk && !ch->rx.empty()) {
      buf[n++] = ch->rx.front();
      ch->rx.pop_front();
    }
    return n;
  }
  static int send(void* d, const uint8_t* buf, int len) {
    auto* ch = static_cast<fake_channel*>(d);
    if (ch->fail_send) return -1;
    ch->sent.emplace_back(buf, buf + len);
    return len;
  }
  static void flush(void* d) { static_cast<fake_channel*>(d)->flushes++; }

  void push(const bytes& b) { rx.insert(rx.end(), b.begin(), b.end()); }

  osdp_channel channel() {
    osdp_channel c;
    c.data = this;
    c.id = 1;
    c.recv = recv;
    c.send = send;
    c.flush = flush;
    return c;
  }
};

struct manual_clock {
  uint64_t now = 1000000;
  static uint64_t read(void* arg) { return static_cast<manual_clock*>(arg)->now; }
};

// Captures the component's log lines while alive.
class log_capture {
 public:
  explicit log_capture(int level = osdp_log_debug) {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
    osdp_logger_set_level(level);
    osdp_logger_set_file(nullptr);
    osdp_logger_set_callback(&log_capture::sink);
  }
  ~log_capture() {
    osdp_logger_set_callback(nullptr);
    osdp_logger_set_level(osdp_log_info);
  }
  bool has(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu());
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) n++;
    return n;
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> g(mu());
    return lines();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(const char* line) {
    std::lock_guard<std::mutex> g(mu());
    lines().emplace_back(line);
  }
};

inline std::string hex(const bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Pairs hex digits and skips any other character, so the output of hex() reads back unchanged. A
// digit left without a partner at the end is dropped: "12 3" gives one byte, 0x12.
inline bytes from_hex(const std::string& h) {
  bytes out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace osdp_test
