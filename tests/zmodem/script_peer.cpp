/*
 * Plays the far end of a ZMODEM link in memory, so an engine can be driven frame by frame without
 * a port, a clock or a second thread. Bytes the engine writes pile up in wire_, and nothing is
 * decoded until the engine reads while input_ is empty. decode() then cuts wire_ into frames,
 * keeps them in frames_ and passes new ones to react_, whose answer is queued as the engine's next
 * input. script_receiver and script_sender hold ready-made reactions for the two roles. Encoders
 * and parsers mirror each other, so a framing change on one side needs the same change on the
 * other.
 */
#include "zmodem/script_peer.h"

#include <algorithm>
#include <cstdio>

namespace zscript {

namespace {

constexpr uint8_t can = 0x18;

// The escape byte 0x18 has to be in this set, or a parser would take a plain 0x18 in the data for
// the start of an escape. XORed with 0x40, no member lands in 'h' to 'k', so an escaped byte
// cannot pass for a subpacket end.
bool needs_escape(uint8_t b) {
  const uint8_t set[] = {0x0D, 0x10, 0x11, 0x13, 0x18, 0x8D, 0x90, 0x91, 0x93};
  return std::find(std::begin(set), std::end(set), b) != std::end(set);
}

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Polynomial 0x1021 with a start value of 0. Comparing the top bit with the incoming bit makes two
// trailing zero bytes unnecessary: the single byte 0x01 gives 0x1021, and all-zero input gives 0.
uint16_t crc16(const std::vector<uint8_t>& bytes) {
  // Bitwise, MSB first, the reference way.
  uint32_t crc = 0;
  for (uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) {
      bool top = crc & 0x8000;
      crc = ((crc << 1) & 0xFFFF);
      if (top != bool((b >> i) & 1)) crc ^= 0x1021;
    }
  }
  return uint16_t(crc);
}

std::string frame_name(uint8_t type) {
  static const char* names[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK",  "ZFILE",     "ZSKIP", "ZNAK",   "ZABORT",
                                "ZFIN",    "ZRPOS",  "ZDATA",  "ZEOF",  "ZFERR",     "ZCRC",  "ZCHALL", "ZCOMPL",
                                "ZCAN",    "ZFREE",  "ZCMD",   "ZSTDE", "ZTYPE20"};
  return type < sizeof names / sizeof names[0] ? names[type] : "Z?" + std::to_string(type);
}

// Tests can compare these short texts, such as "ZDATA 1024" or "SUB k 1024 BADCRC". Only
// subpackets show a bad CRC; for a header, look at crc_ok itself.
std::string frame::describe() const {
  switch (kind) {
  case raw: {
    std::string text(data.begin(), data.end());
    std::string shown;
    for (char c : text) shown += c == '\r' ? std::string("\\r") : std::string(1, c);
    return "raw " + shown;
  }
  case hex:
  case bin: {
    std::string name = frame_name(type);
    if (type == zdata || type == zeof || type == zrpos || type == zack) name += " " + std::to_string(pos());
    return name;
  }
  case sub:
    return std::string("SUB ") + char(end) + " " + std::to_string(data.size()) + (crc_ok ? "" : " BADCRC");
  }
  return "?";
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (uint8_t b : data) {
    if (needs_escape(b)) {
      out.push_back(can);
      out.push_back(b ^ 0x40);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

// p goes out in the order given, which suits headers that carry flags rather than a number. The
// result is always 20 bytes: 4 of prefix, 14 hex digits, CR LF.
std::vector<uint8_t> hex_header_p(uint8_t type, const uint8_t p[4]) {
  std::vector<uint8_t> raw = {type, p[0], p[1], p[2], p[3]};
  uint16_t crc = crc16(raw);
  raw.push_back(uint8_t(crc >> 8));
  raw.push_back(uint8_t(crc));
  // The literal is split because "\x18B" would be read as one hex escape.
  std::string text = "**\x18" "B";
  char two[3];
  for (uint8_t b : raw) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  text += "\r\n";
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> hex_header(uint8_t type, uint32_t value, bool upper_case) {
  uint8_t p[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  std::vector<uint8_t> out = hex_header_p(type, p);
  // Only the 14 digits between the prefix and the CR LF change. The CRC covers the decoded bytes,
  // so it still matches.
  if (upper_case)
    for (size_t i = 4; i < out.size() - 2; ++i) out[i] = uint8_t(std::toupper(out[i]));
  return out;
}

// The CRC is taken before escaping and is then escaped with the rest, so the 7 bytes take 7 to 14
// on the wire after the prefix.
std::vector<uint8_t> bin_header(uint8_t type, uint32_t value) {
  std::vector<uint8_t> raw = {type, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  uint16_t crc = crc16(raw);
  raw.push_back(uint8_t(crc >> 8));
  raw.push_back(uint8_t(crc));
  std::vector<uint8_t> out = {'*', can, 'A'};
  std::vector<uint8_t> body = escape(raw);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The CRC covers the unescaped data plus the end byte, but not the 0x18 before it. That pair is
// written as it is, since escaping it would turn the end mark into data.
std::vector<uint8_t> subpacket(const std::vector<uint8_t>& data, uint8_t end) {
  std::vector<uint8_t> covered = data;
  covered.push_back(end);
  uint16_t crc = crc16(covered);
  std::vector<uint8_t> out = escape(data);
  out.push_back(can);
  out.push_back(end);
  std::vector<uint8_t> tail = escape({uint8_t(crc >> 8), uint8_t(crc)});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// ---------------------------------------------------------------- peer

zmodem_channel peer::channel() {
  // The callbacks capture this, so the peer must outlive the channel. A purge drops only queued
  // answers: frames still undecoded in wire_ are answered on the next read.
  zmodem_channel ch;
  ch.read = [this](uint8_t* buffer, size_t size, uint32_t) { return read(buffer, size); };
  ch.write = [this](const uint8_t* data, size_t size) {
    wire_.insert(wire_.end(), data, data + size);
    return true;
  };
  ch.purge = [this]() {
    ++purges_;
    input_.clear();
  };
  return ch;
}

std::vector<std::string> peer::sequence() const {
  std::vector<std::string> out;
  for (const auto& f : frames_) out.push_back(f.describe());
  return out;
}

// The timeout is not waited out: if decoding yields no answer, the read counts a timeout and
// returns 0 at once.
size_t peer::read(uint8_t* buffer, size_t size) {
  if (input_.empty()) decode();
  if (input_.empty()) {
    ++timeouts_;
    return 0;
  }
  size_t n = std::min(size, input_.size());
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = input_.front();
    input_.pop_front();
  }
  return n;
}

namespace {

// Each parser reads one frame starting at w[i] into f and gives the index after it, or 0 while the frame is
// not complete yet.

size_t parse_subpacket(const std::vector<uint8_t>& w, size_t i, frame& f) {
  size_t j = i;
  // Reads one CRC byte, undoing its escape. End marks have no meaning here, so any byte after 0x18
  // is XORed.
  auto next = [&](uint8_t& out) {
    if (j >= w.size()) return false;
    uint8_t c = w[j++];
    if (c != can) {
      out = c;
      return true;
    }
    if (j >= w.size()) return false;
    out = w[j++] ^ 0x40;
    return true;
  };
  while (j < w.size()) {
    uint8_t c = w[j++];
    if (c != can) {
      f.data.push_back(c);
      continue;
    }
    if (j >= w.size()) return 0;
    uint8_t c2 = w[j++];
    // 'h' to 'k' after 0x18 ends the subpacket; anything else is an escaped data byte, so 18 58
    // becomes 18.
    if (c2 < 'h' || c2 > 'k') {
      f.data.push_back(c2 ^ 0x40);
      continue;
    }
    uint8_t hi, lo;
    if (!next(hi) || !next(lo)) return 0;
    f.kind = frame::sub;
    f.end = c2;
    std::vector<uint8_t> covered = f.data;
    covered.push_back(c2);
    f.crc_ok = crc16(covered) == ((hi << 8) | lo);
    return j;
  }
  return 0;
}

size_t parse_hex_header(const std::vector<uint8_t>& w, size_t i, frame& f) {
  // Digits sit at offsets 4 to 17 and the line end at 18 and 19. Once 20 bytes are there the frame
  // is consumed even when crc_ok is false.
  if (w.size() - i < 4 + 14 + 2) return 0;
  uint8_t raw[7];
  for (int k = 0; k < 7; ++k) raw[k] = uint8_t(hex_value(w[i + 4 + 2 * k]) << 4 | hex_value(w[i + 5 + 2 * k]));
  f.kind = frame::hex;
  f.type = raw[0];
  std::copy(raw + 1, raw + 5, f.p);
  f.crc_ok = crc16({raw, raw + 5}) == ((raw[5] << 8) | raw[6]);
  // The line end must be exactly CR LF.
  f.crc_ok = f.crc_ok && w[i + 18] == '\r' && w[i + 19] == '\n';
  return i + 20;
}

size_t parse_bin_header(const std::vector<uint8_t>& w, size_t i, frame& f) {
  size_t j = i + 3;
  uint8_t raw[7];
  int k = 0;
  while (k < 7 && j < w.size()) {
    uint8_t c = w[j++];
    if (c == can) {
      if (j >= w.size()) break;
      c = w[j++] ^ 0x40;
    }
    raw[k++] = c;
  }
  if (k < 7) return 0;
  f.kind = frame::bin;
  f.type = raw[0];
  std::copy(raw + 1, raw + 5, f.p);
  f.crc_ok = crc16({raw, raw + 5}) == ((raw[5] << 8) | raw[6]);
  return j;
}

}  // namespace

// Each attempt starts again at parsed_ with a fresh frame, so a half-written frame leaves nothing
// behind when a parser returns 0.
void peer::decode() {
  const std::vector<uint8_t>& w = wire_;
  for (;;) {
    size_t i = parsed_;
    if (i >= w.size()) return;
    frame f;
    size_t end = 0;
    // This test must come first, because subpacket data may contain '*' and would otherwise be
    // taken for a header or raw text. Ends zcrcg and zcrcq announce another subpacket; the other
    // two finish the frame.
    if (expect_sub_) {
      if (!(end = parse_subpacket(w, i, f))) return;
      expect_sub_ = f.end == zcrcg || f.end == zcrcq;
    } else if (w.size() - i >= 4 && w[i] == '*' && w[i + 1] == '*' && w[i + 2] == can && w[i + 3] == 'B') {
      if (!(end = parse_hex_header(w, i, f))) return;
    } else if (w.size() - i >= 3 && w[i] == '*' && w[i + 1] == can && w[i + 2] == 'A') {
      if (!(end = parse_bin_header(w, i, f))) return;
      expect_sub_ = f.type == zfile || f.type == zdata;
    } else {
      end = i;
      while (end < w.size() && w[end] != '*') ++end;
      if (end == i) {
        // A lone '*' that does not start a header yet: wait for more unless it never will.
        if (w.size() - i < 4) return;
        // With "***" before 0x18 'B', the first '*' becomes raw and the header is found one byte
        // later.
        end = i + 1;
      }
      // Adjoining raw bytes grow the previous frame, so the sequence does not depend on how writes
      // were split. react_ is not called again for the added bytes.
      if (!frames_.empty() && frames_.back().kind == frame::raw) {
        frames_.back().data.insert(frames_.back().data.end(), w.begin() + long(i), w.begin() + long(end));
        parsed_ = end;
        continue;
      }
      f.kind = frame::raw;
      f.data.assign(w.begin() + long(i), w.begin() + long(end));
    }
    parsed_ = end;
    frames_.push_back(f);
    std::vector<uint8_t> answer = react_(frames_.back(), *this);
    queue(answer);
  }
}

// ---------------------------------------------------------------- scripted receiver

std::vector<uint8_t> script_receiver::react(const frame& f) {
  std::vector<uint8_t> out;
  // A hook returning true replaces the whole reaction, so position, received and last_bin stay as
  // they were.
  if (hook && hook(f, out)) return out;
  // Subpackets carry no type of their own; last_bin tells file information from file data.
  if (f.kind == frame::bin) last_bin = f.type;
  if (f.kind == frame::hex && f.type == zrqinit) {
    uint8_t p[4] = {uint8_t(buffer_size), uint8_t(buffer_size >> 8), 0, flags};
    return hex_header_p(zrinit, p);
  }
  if (f.kind == frame::bin && f.type == zdata) position = f.pos();
  if (f.kind == frame::sub && last_bin == zfile) {
    file_info.assign(f.data.begin(), f.data.end());
    last_bin = 0xFF;
    return hex_header(zrpos, 0);
  }
  if (f.kind == frame::sub) {
    // Data lands at the offset ZDATA gave, so a resent block overwrites its earlier copy. With
    // position 1024, 512 bytes grow received to 1536, and an end that asks for an answer gets ZACK
    // 1536.
    if (received.size() < position + f.data.size()) received.resize(position + f.data.size());
    std::copy(f.data.begin(), f.data.end(), received.begin() + position);
    position += uint32_t(f.data.size());
    if (f.end == zcrcw || f.end == zcrcq) return hex_header(zack, position);
  }
  if (f.kind == frame::hex && f.type == zeof) return hex_header(zrinit, 0);
  if (f.kind == frame::hex && f.type == zfin) return hex_header(zfin, 0);
  return out;
}

// ---------------------------------------------------------------- scripted sender

std::vector<uint8_t> script_sender::start() {
  std::vector<uint8_t> out = {'r', 'z', '\r'};
  std::vector<uint8_t> h = hex_header(zrqinit, 0);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

std::vector<uint8_t> script_sender::react(const frame& f) {
  std::vector<uint8_t> out;
  if (hook && hook(f, out)) return out;
  auto add = [&](const std::vector<uint8_t>& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  if (f.kind != frame::hex) return out;
  // ZRINIT comes both before the file and after ZEOF; file_done decides between offering the file
  // and closing with ZFIN.
  if (f.type == zrinit) {
    if (file_done) {
      add(hex_header(zfin, 0));
      return out;
    }
    add(bin_header(zfile, 0));
    std::vector<uint8_t> info;
    if (!empty_file_header) {
      info.assign(name.begin(), name.end());
      // Name and size are each closed by a zero byte, and info_tail replaces the size when set.
      info.push_back(0);
      std::string tail = info_tail.empty() ? std::to_string(data.size()) : info_tail;
      info.insert(info.end(), tail.begin(), tail.end());
      info.push_back(0);
    }
    add(subpacket(info, zcrcw));
    return out;
  }
  // ZRPOS starts or rewinds the data at any time, while ZACK moves it on only when each block
  // waits for one. A position at or past the end sends just ZEOF.
  if (f.type == zrpos || (f.type == zack && end == zcrcw)) {
    size_t pos = f.pos();
    if (pos < data.size()) add(bin_header(zdata, uint32_t(pos)));
    while (pos < data.size()) {
      // block must be above 0, or pos never advances. For 2500 bytes and a block of 1024 the
      // pieces are 1024, 1024 and 452, the last ending in zcrce.
      size_t n = std::min(block, data.size() - pos);
      bool last = pos + n == data.size();
      std::vector<uint8_t> chunk(data.begin() + long(pos), data.begin() + long(pos + n));
      std::vector<uint8_t> encoded = subpacket(chunk, last ? zcrce : end);
      // The change comes after the CRC was computed, so damage shows up as a bad CRC. The index
      // keeps counting across resends, so a resent block has a new number.
      if (mangle) mangle(subpackets_sent, encoded);
      ++subpackets_sent;
      add(encoded);
      pos += n;
      if (!last && end == zcrcw) return out;  // wait for the ZACK
    }
    add(hex_header(zeof, uint32_t(data.size())));
    file_done = true;
    return out;
  }
  if (f.type == zfin) add({'O', 'O'});
  return out;
}

}  // namespace zscript
