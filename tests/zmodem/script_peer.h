#pragma once
// An in-memory ZMODEM peer for exact frame checks. It has its own frame coding (not the engine's):
// the engine's output is decoded into frames, the peer reacts to each, and a read with nothing
// queued is a time-out that costs no time.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "reader/zmodem.h"

namespace zscript {

uint16_t crc16(const std::vector<uint8_t>& bytes);

// One frame seen on the wire.
struct frame {
  enum kind_t { raw, hex, bin, sub } kind = raw;
  uint8_t type = 0;           // hex, bin
  uint8_t p[4] = {0, 0, 0, 0};
  uint8_t end = 0;            // sub: frame-end code
  bool crc_ok = true;
  std::vector<uint8_t> data;  // raw text, or subpacket data
  uint32_t pos() const { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
  // "ZDATA 0", "SUB k 512", "ZFIN", "raw OO" ...
  std::string describe() const;
};

std::string frame_name(uint8_t type);

// Wire coding used by the peer.
std::vector<uint8_t> hex_header(uint8_t type, uint32_t value, bool upper_case = false);
std::vector<uint8_t> hex_header_p(uint8_t type, const uint8_t p[4]);
std::vector<uint8_t> bin_header(uint8_t type, uint32_t value);
std::vector<uint8_t> subpacket(const std::vector<uint8_t>& data, uint8_t end);
std::vector<uint8_t> escape(const std::vector<uint8_t>& data);

class peer {
public:
  // Called for each frame the engine sends; returns the bytes to answer with (may be empty).
  using reaction = std::function<std::vector<uint8_t>(const frame& f, peer& self)>;

  explicit peer(reaction react) : react_(std::move(react)) {}

  zmodem_channel channel();
  void queue(const std::vector<uint8_t>& bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }

  // Decodes what the engine wrote after its last read (its final frames).
  void finish() { decode(); }
  const std::vector<frame>& frames() const { return frames_; }
  std::vector<std::string> sequence() const;  // descriptions of every frame, in order
  const std::vector<uint8_t>& wire() const { return wire_; }  // the engine's raw output
  int timeouts() const { return timeouts_; }
  int purges() const { return purges_; }

private:
  void decode();
  size_t read(uint8_t* buffer, size_t size);

  reaction react_;
  std::deque<uint8_t> input_;
  std::vector<uint8_t> wire_;
  size_t parsed_ = 0;
  bool expect_sub_ = false;
  std::vector<frame> frames_;
  int timeouts_ = 0;
  int purges_ = 0;
};

// A receiver like the reader's: answers ZRQINIT with ZRINIT(buffer, flags), ZFILE with ZRPOS(0),
// ZCRCW with ZACK, ZEOF with ZRINIT and ZFIN with ZFIN; stores the data where ZDATA says.
struct script_receiver {
  uint16_t buffer_size = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> received;
  uint32_t position = 0;
  std::string file_info;  // the ZFILE subpacket
  uint8_t last_bin = 0xFF;  // type of the last ZBIN header seen
  // Optional hook run first; returning true means it answered the frame itself (in `out`).
  std::function<bool(const frame&, std::vector<uint8_t>& out)> hook;
  std::vector<uint8_t> react(const frame& f);
};

// A sender like sz: answers ZRINIT with ZFILE (then with ZFIN once the file is through), ZRPOS with
// ZDATA, the data in subpackets and ZEOF, and ZFIN with "OO".
struct script_sender {
  std::string name = "serial.txt";
  std::string info_tail;  // replaces "<length>" in the ZFILE subpacket when set
  bool empty_file_header = false;
  std::vector<uint8_t> data;
  size_t block = 1024;
  uint8_t end = zcrcw;  // frame end of the subpackets that are not the last
  bool file_done = false;
  std::function<bool(const frame&, std::vector<uint8_t>& out)> hook;
  // Applied to every subpacket's encoded bytes (index counts subpackets sent).
  std::function<void(size_t index, std::vector<uint8_t>& encoded)> mangle;
  size_t subpackets_sent = 0;
  std::vector<uint8_t> start();  // "rz\r" and ZRQINIT
  std::vector<uint8_t> react(const frame& f);
};

}  // namespace zscript
