#include "reader/zmodem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/log.h"
#include "host/watchdog.h"

namespace {

// Headers are searched for through at most this many stray bytes; a peer that sends nothing but
// noise then counts as silent instead of holding the port forever.
constexpr size_t header_search_limit = 16384;
constexpr int send_tries = 11;
constexpr int fin_tries = 10;
constexpr int data_retry_limit = 9;  // more than this many retries fail the data phase
constexpr int receive_header_limit = 11;
constexpr int receive_retry_limit = 10;
constexpr int receive_idle_limit = 100;
constexpr uint8_t zcresum = 3;
constexpr uint8_t zrub0 = 'l';  // ZDLE 'l' stands for 0x7F
constexpr uint8_t zrub1 = 'm';  // ZDLE 'm' stands for 0xFF
constexpr uint8_t zf0_can_overlap_io = 0x02;  // ZRINIT flag: the receiver takes a continuous stream

struct header {
  uint8_t type = 0;
  uint8_t p[4] = {0, 0, 0, 0};

  // Positions carry 24 bits on reception.
  uint64_t position() const { return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
};

header make_header(uint8_t type, uint32_t value) {
  header h;
  h.type = type;
  h.p[0] = uint8_t(value);
  h.p[1] = uint8_t(value >> 8);
  h.p[2] = uint8_t(value >> 16);
  h.p[3] = uint8_t(value >> 24);
  return h;
}

bool is_hex_lower(uint8_t c, uint8_t& value) {
  if (c >= '0' && c <= '9') {
    value = uint8_t(c - '0');
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    value = uint8_t(c - 'a' + 10);
    return true;
  }
  return false;
}

bool is_frame_end(uint8_t c) { return c == zcrce || c == zcrcg || c == zcrcq || c == zcrcw; }

// v[0] is the usual byte table; v[k][x] is the CRC of byte x followed by k zero bytes, so eight
// bytes fold in with eight independent look-ups instead of a chain of eight dependent ones.
struct crc_table {
  uint16_t v[8][256];
  constexpr crc_table() : v() {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = uint16_t(i << 8);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
      v[0][i] = crc;
    }
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) v[k][i] = uint16_t((v[k - 1][i] << 8) ^ v[0][v[k - 1][i] >> 8]);
  }
};
constexpr crc_table crc16_table;

// Output is collected so that escaping does not cost one write per byte. A whole escaped subpacket
// fits, so a frame leaves in one write; the bytes on the line are the same as with a smaller buffer.
constexpr size_t out_buffer_size = 2 * zmodem_block_size + 64;

class engine {
public:
  explicit engine(zmodem_context& ctx) : ctx_(ctx) {}

  // ---- output: collected, written when the buffer is full and at the end of each frame ----

  bool ok() const { return write_ok_; }

  void put(uint8_t b) {
    out_[out_len_++] = b;
    if (out_len_ == sizeof out_) flush();
  }

  void put_escaped(uint8_t b) {
    if (zmodem_is_escaped(b)) {
      put(zdle);
      put(uint8_t(b ^ 0x40));
    } else {
      put(b);
    }
  }

  bool flush() {
    if (out_len_ > 0) {
      if (write_ok_ && !(ctx_.port.write && ctx_.port.write(out_, out_len_))) write_ok_ = false;
      out_len_ = 0;
    }
    return write_ok_;
  }

  bool write_raw(const char* text) {
    for (const char* c = text; *c; ++c) put(uint8_t(*c));
    return flush();
  }

  bool send_hex_header(const header& h) {
    static const char digits[] = "0123456789abcdef";
    uint8_t raw[5] = {h.type, h.p[0], h.p[1], h.p[2], h.p[3]};
    uint16_t crc = zmodem_crc16(raw, sizeof raw);
    uint8_t all[7] = {raw[0], raw[1], raw[2], raw[3], raw[4], uint8_t(crc >> 8), uint8_t(crc)};
    put('*');
    put('*');
    put(zdle);
    put('B');
    for (uint8_t b : all) {
      put(uint8_t(digits[b >> 4]));
      put(uint8_t(digits[b & 0x0F]));
    }
    put('\r');
    put('\n');
    return flush();
  }

  bool send_bin_header(const header& h) {
    uint8_t raw[5] = {h.type, h.p[0], h.p[1], h.p[2], h.p[3]};
    uint16_t crc = zmodem_crc16(raw, sizeof raw);
    put('*');
    put(zdle);
    put('A');
    for (uint8_t b : raw) put_escaped(b);
    put_escaped(uint8_t(crc >> 8));
    put_escaped(uint8_t(crc));
    return flush();
  }

  bool send_subpacket(const uint8_t* data, size_t size, uint8_t end) {
    for (size_t i = 0; i < size; ++i) put_escaped(data[i]);
    uint16_t crc = zmodem_crc16(data, size);
    crc = zmodem_crc16(&end, 1, crc);
    put(zdle);
    put(end);
    put_escaped(uint8_t(crc >> 8));
    put_escaped(uint8_t(crc));
    return flush();
  }

  // ---- input ----

  int read_byte(uint8_t& b) {
    if (in_pos_ == in_len_) {
      size_t n = ctx_.port.read ? ctx_.port.read(in_, sizeof in_, zmodem_byte_time_limit_ms) : 0;
      if (n == 0) return zmodem_timeout;
      in_len_ = std::min(n, sizeof in_);
      in_pos_ = 0;
    }
    b = in_[in_pos_++];
    return zmodem_ok;
  }

  void discard_input() {
    flush();
    in_pos_ = in_len_ = 0;
    if (ctx_.port.purge) ctx_.port.purge();
  }

  // One byte of a ZBIN header or a CRC, undoing the escape.
  int read_escaped(uint8_t& out) {
    uint8_t c;
    int r = read_byte(c);
    if (r) return r;
    if (c != zdle) {
      out = c;
      return zmodem_ok;
    }
    r = read_byte(c);
    if (r) return r;
    if ((c & 0x60) == 0x40) {
      out = uint8_t(c & ~0x40);
      return zmodem_ok;
    }
    if (c == zrub0 || c == zrub1) {
      out = c == zrub0 ? 0x7F : 0xFF;
      return zmodem_ok;
    }
    return zmodem_crc_error;  // garbled escape
  }

  int read_header(header& h) {
    size_t stray = 0;
    int cans = 0;
    for (;;) {
      uint8_t c;
      int r = read_byte(c);
      if (r) return r;
      if (c == '*') {
        do {
          r = read_byte(c);
          if (r) return r;
        } while (c == '*');
        if (c != zdle) continue;  // not a header after all
        r = read_byte(c);
        if (r) return r;
        return c == 'A' ? read_bin_header(h) : read_hex_header(h);
      }
      if (c == zdle) {
        if (++cans >= 5) return zmodem_cancelled;
      } else {
        cans = 0;
      }
      if (++stray > header_search_limit) return zmodem_timeout;
    }
  }

  int read_bin_header(header& h) {
    uint8_t raw[7];
    for (uint8_t& b : raw) {
      int r = read_escaped(b);
      if (r) return r;
    }
    if (zmodem_crc16(raw, 5) != ((uint16_t(raw[5]) << 8) | raw[6])) return zmodem_crc_error;
    h.type = raw[0];
    std::memcpy(h.p, raw + 1, 4);
    return zmodem_ok;
  }

  int read_hex_header(header& h) {
    uint8_t raw[7];
    for (uint8_t& b : raw) {
      uint8_t hi, lo, c;
      int r = read_byte(c);
      if (r) return r;
      if (!is_hex_lower(c, hi)) return zmodem_bad_hex;
      r = read_byte(c);
      if (r) return r;
      if (!is_hex_lower(c, lo)) return zmodem_bad_hex;
      b = uint8_t(hi << 4 | lo);
    }
    if (zmodem_crc16(raw, 5) != ((uint16_t(raw[5]) << 8) | raw[6])) return zmodem_crc_error;
    // The line end is read and not examined; a missing one only costs its wait.
    uint8_t c;
    if (read_byte(c) == zmodem_ok) read_byte(c);
    h.type = raw[0];
    std::memcpy(h.p, raw + 1, 4);
    return zmodem_ok;
  }

  // Reads one data subpacket into block_ (count in size). On any error the input is discarded.
  int read_subpacket(size_t& size, uint8_t& end) {
    int r = read_subpacket_raw(size, end);
    if (r) discard_input();
    return r;
  }

  const uint8_t* block() const { return block_; }

private:
  int read_subpacket_raw(size_t& size, uint8_t& end) {
    size = 0;
    for (;;) {
      // Plain bytes up to the next ZDLE move as one run; only escapes and the frame end go byte by byte.
      if (in_pos_ < in_len_) {
        const uint8_t* run = in_ + in_pos_;
        const void* escape = std::memchr(run, zdle, in_len_ - in_pos_);
        size_t n = escape ? size_t(static_cast<const uint8_t*>(escape) - run) : in_len_ - in_pos_;
        if (n > zmodem_block_size - size) return zmodem_too_long;
        std::memcpy(block_ + size, run, n);
        size += n;
        in_pos_ += n;
      }
      uint8_t c;
      int r = read_byte(c);
      if (r) return r;
      if (c == zdle) {
        r = read_byte(c);
        if (r) return r;
        if ((c & 0x60) == 0x40) {
          c = uint8_t(c & ~0x40);
        } else if (c == zrub0 || c == zrub1) {
          c = c == zrub0 ? 0x7F : 0xFF;
        } else if (is_frame_end(c)) {
          end = c;
          uint8_t hi, lo;
          if ((r = read_escaped(hi)) || (r = read_escaped(lo))) return r;
          uint16_t crc = zmodem_crc16(block_, size);
          crc = zmodem_crc16(&end, 1, crc);
          return crc == ((uint16_t(hi) << 8) | lo) ? zmodem_ok : zmodem_crc_error;
        } else if (c == zdle) {
          // Two CANs already; three more make the peer's cancel sequence.
          for (int cans = 2; cans < 5; ++cans) {
            if ((r = read_byte(c))) return r;
            if (c != zdle) return zmodem_crc_error;
          }
          return zmodem_cancelled;
        } else {
          return zmodem_crc_error;  // unknown frame end
        }
      }
      if (size == zmodem_block_size) return zmodem_too_long;
      block_[size++] = c;
    }
  }

  zmodem_context& ctx_;
  uint8_t out_[out_buffer_size];
  size_t out_len_ = 0;
  bool write_ok_ = true;
  // Room for all that a pseudo-terminal or USB serial port hands over in one read, so a streaming
  // sender costs one read per few subpackets instead of one per subpacket.
  uint8_t in_[8192];
  size_t in_pos_ = 0, in_len_ = 0;
  uint8_t block_[zmodem_block_size];
};

// ---------------------------------------------------------------- sending

class sender {
public:
  sender(zmodem_context& ctx, engine& e) : ctx_(ctx), e_(e) {}

  // Outcome of the steps before the ending.
  enum class outcome { ok, failed, cancelled, broken };

  outcome run(const std::string& base_name) {
    if (!e_.write_raw("rz\r")) return broken();
    // Start the receiver.
    header h;
    bool have_rinit = false;
    for (int t = 0; t < send_tries && !have_rinit; ++t) {
      if (!e_.send_hex_header(make_header(zrqinit, 0))) return broken();
      int r = e_.read_header(h);
      if (r == zmodem_ok) {
        if (h.type == zrinit) have_rinit = true;
        else if (h.type == zcan) return cancelled();
      } else if (r == zmodem_cancelled) {
        e_.discard_input();
        return cancelled();
      } else if (r != zmodem_crc_error && r != zmodem_bad_hex && r != zmodem_timeout) {
        e_.discard_input();
        return fail(r);
      }
    }
    if (!have_rinit) return fail(zmodem_timeout);
    block_size_ = h.p[0] | (uint32_t(h.p[1]) << 8);
    if (block_size_ == 0 || block_size_ > zmodem_block_size) block_size_ = zmodem_block_size;
    streaming_ = (h.p[3] & zf0_can_overlap_io) != 0;

    // File header.
    bool sent = false;
    for (int t = 0; t < send_tries; ++t) {
      if (!sent) {
        if (!send_file_header(base_name)) return broken();
        sent = true;
      }
      int r = e_.read_header(h);
      if (r == zmodem_ok) {
        if (h.type == zrpos) {
          int code = send_data(h.position());
          if (code == zmodem_ok) return outcome::ok;
          if (!e_.ok()) return broken();
          return code == zmodem_cancelled ? cancelled() : fail(code);
        }
        if (h.type == znak) sent = false;
        else if (h.type == zcan) return cancelled();
      } else if (r == zmodem_cancelled) {
        return cancelled();
      } else if (r != zmodem_timeout) {
        return fail(r);
      }
    }
    return fail(zmodem_timeout);
  }

  int code() const { return code_; }

private:
  outcome fail(int code) {
    code_ = code;
    return outcome::failed;
  }
  outcome cancelled() {
    code_ = zmodem_cancelled;
    return outcome::cancelled;
  }
  outcome broken() {
    code_ = zmodem_timeout;
    return outcome::broken;
  }

  bool send_file_header(const std::string& base_name) {
    header h;
    h.type = zfile;
    h.p[3] = zcresum;
    std::vector<uint8_t> info(base_name.begin(), base_name.end());
    info.push_back(0);
    std::string length = std::to_string(ctx_.length);
    info.insert(info.end(), length.begin(), length.end());
    info.push_back(0);
    return e_.send_bin_header(h) && e_.send_subpacket(info.data(), info.size(), zcrcw);
  }

  int send_data(uint64_t pos) {
    const uint64_t length = ctx_.length;
    const uint8_t* data = ctx_.data.data();
    int retries = 0;
    uint64_t last_rpos = pos;
    uint64_t acked = pos;
    for (;;) {
      if (pos > length) return zmodem_file_error;  // asked for bytes the file does not have
      bool wait_ack = false;
      if (pos < length) {
        if (!e_.send_bin_header(make_header(zdata, uint32_t(pos)))) return zmodem_timeout;
        while (pos < length && !wait_ack) {
          size_t n = size_t(std::min<uint64_t>(block_size_, length - pos));
          bool last = pos + n == length;
          uint8_t end = last ? zcrce : streaming_ ? zcrcg : zcrcw;
          if (!e_.send_subpacket(data + pos, n, end)) return zmodem_timeout;
          pos += n;
          wait_ack = end == zcrcw;
        }
      }
      if (!wait_ack && !e_.send_hex_header(make_header(zeof, uint32_t(pos)))) return zmodem_timeout;

      for (;;) {
        header h;
        int r = e_.read_header(h);
        if (r == zmodem_ok) {
          if (h.type == zrinit || h.type == zfin) return zmodem_ok;
          if (h.type == zack) {
            // A receiver that acknowledges without moving on is not getting anywhere either.
            if (h.position() > acked) retries = 0;
            else if (++retries > data_retry_limit) return zmodem_timeout;
            acked = std::max(acked, h.position());
            pos = h.position();
            break;
          }
          if (h.type == zrpos) {
            pos = h.position();
            // A receiver that keeps asking for the same place is not getting anywhere.
            if (pos > last_rpos) retries = 0;
            else if (++retries > data_retry_limit) return zmodem_timeout;
            last_rpos = pos;
            break;
          }
          if (h.type == zferr || h.type == zcan) return zmodem_cancelled;
        } else if (r == zmodem_cancelled) {
          return zmodem_cancelled;
        }
        if (++retries > data_retry_limit) return r == zmodem_ok ? zmodem_timeout : r;
      }
    }
  }

  zmodem_context& ctx_;
  engine& e_;
  uint32_t block_size_ = zmodem_block_size;
  bool streaming_ = false;
  int code_ = zmodem_ok;
};

std::string base_name_of(const std::string& path) {
  size_t cut = path.find_last_of("/:\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// ---------------------------------------------------------------- receiving

class receiver {
public:
  receiver(zmodem_context& ctx, engine& e) : ctx_(ctx), e_(e) {}

  bool run() {
    int files = 0;
    for (int count = 0; count < receive_header_limit; ++count) {
      header h;
      int r = e_.read_header(h);
      if (r == zmodem_ok) {
        switch (h.type) {
        case zrqinit:
          if (!send_rinit()) return broken();
          break;
        case zfile: {
          int code = receive_file();
          if (code == zmodem_ok) {
            ++files;
            if (!send_rinit()) return broken();
          } else if (code == zmodem_crc_error) {
            if (!send_rinit()) return broken();
          } else if (code == zmodem_cancelled) {
            e_.discard_input();
            return fail(code);
          } else if (!e_.ok()) {
            return broken();
          } else {
            if (code == zmodem_file_error) e_.send_hex_header(make_header(zcan, 0));
            return abort(code);
          }
          break;
        }
        case zfin: {
          e_.send_hex_header(make_header(zfin, 0));
          uint8_t c;
          if (e_.read_byte(c) == zmodem_ok) e_.read_byte(c);
          e_.discard_input();
          if (files > 0) {
            ctx_.result = zmodem_ok;
            return true;
          }
          return fail(zmodem_file_error);
        }
        case zcan:
          e_.discard_input();
          return fail(zmodem_cancelled);
        default:
          break;
        }
      } else if (r == zmodem_cancelled) {
        e_.discard_input();
        return fail(r);
      } else if (r == zmodem_crc_error || r == zmodem_bad_hex || r == zmodem_timeout) {
        if (!send_rinit()) return broken();
      } else {
        return abort(r);
      }
    }
    return abort(zmodem_timeout);
  }

private:
  bool fail(int code) {
    ctx_.result = code;
    return false;
  }

  bool broken() {
    e_.discard_input();
    return fail(zmodem_timeout);
  }

  // Ends a session that went wrong: ZFIN and ZCAN, then the sender's last bytes are dropped.
  bool abort(int code) {
    e_.send_hex_header(make_header(zfin, 0));
    e_.send_hex_header(make_header(zcan, 0));
    uint8_t c;
    if (e_.read_byte(c) == zmodem_ok) e_.read_byte(c);
    e_.discard_input();
    return fail(code);
  }

  bool send_rinit() {
    uint32_t size = zmodem_block_size;
    if (size > 1012) size = size - size / 50 - 6;
    if (size > zmodem_block_size) size = zmodem_block_size;
    header h = make_header(zrinit, size & 0xFFFF);  // flags (P3) 0: no streaming, no full duplex
    return e_.send_hex_header(h);
  }

  static bool name_fits(const std::string& name) {
    size_t dot = name.find('.');
    size_t stem = dot == std::string::npos ? name.size() : dot;
    size_t ext = dot == std::string::npos ? 0 : name.size() - dot;
    return !name.empty() && stem <= 8 && ext <= 4;
  }

  // ZFILE header seen: its subpacket, then the file's data.
  int receive_file() {
    size_t size = 0;
    uint8_t end = 0;
    int r = e_.read_subpacket(size, end);
    if (r) return r;
    const uint8_t* info = e_.block();
    // A file header without any byte, or without a name, is not a file we can take.
    if (size == 0 || info[0] == 0) {
      agent_log("ZMODEM file header without a name refused");
      return zmodem_file_error;
    }
    // The announced length follows the name's zero byte as decimal text.
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(info, 0, size));
    uint64_t announced = 0;
    if (zero) {
      for (const uint8_t* p = zero + 1; p < info + size && *p >= '0' && *p <= '9'; ++p) {
        announced = announced * 10 + (*p - '0');
        if (announced >= zmodem_max_file_size) {
          agent_log("ZMODEM file too large, refused");
          return zmodem_file_error;
        }
      }
    }
    // Room for the announced size up front, so the buffer is not moved and copied as it grows; only a
    // hint (the growth rule and the size checks of store() still decide), so a failure here is no error.
    if (announced > ctx_.data.capacity()) {
      try {
        ctx_.data.reserve(size_t(announced));
      } catch (const std::bad_alloc&) {
      }
    }
    // Whatever the sender calls it, the file is kept as the reader's serial file.
    const std::string stored_name = "serial.txt";
    if (!name_fits(stored_name)) return zmodem_file_error;
    ctx_.length = 0;  // a later file replaces an earlier one
    return receive_data();
  }

  int store(uint64_t pos, const uint8_t* data, size_t size) {
    if (size == 0) return zmodem_ok;  // nothing to place, and no buffer may exist yet
    uint64_t needed = pos + size;
    if (needed >= zmodem_max_file_size) {
      agent_log("ZMODEM file too large, refused");
      return zmodem_file_error;
    }
    if (needed > ctx_.capacity) {
      uint64_t missing = needed - ctx_.capacity;
      uint64_t grown = missing < 128 ? ctx_.capacity + 128 : needed;
      try {
        ctx_.data.resize(size_t(grown));
      } catch (const std::bad_alloc&) {
        return zmodem_file_error;
      }
      ctx_.capacity = grown;
    }
    std::memcpy(ctx_.data.data() + pos, data, size);
    if (needed > ctx_.length) ctx_.length = needed;
    return zmodem_ok;
  }

  int receive_data() {
    uint64_t pos = 0;
    uint64_t last_rpos = 0;
    int retries = 0;
    // Frames that are fine but bring no data (empty subpackets, ignored headers) are counted too, so
    // a sender can not keep the port forever without sending the file.
    int idle = 0;
    uint64_t idle_pos = 0;
    if (!e_.send_hex_header(make_header(zrpos, 0))) return zmodem_timeout;
    for (;;) {
      if (pos > idle_pos) {
        idle_pos = pos;
        idle = 0;
      } else if (++idle > receive_idle_limit) {
        return zmodem_timeout;
      }
      int error = zmodem_ok;
      header h;
      int r = e_.read_header(h);
      if (r == zmodem_cancelled) return r;
      if (r != zmodem_ok) {
        error = r;
      } else if (h.type == zdata) {
        if (h.position() != pos) {
          error = zmodem_timeout;  // unexpected position
        } else {
          for (;;) {
            size_t size = 0;
            uint8_t end = 0;
            r = e_.read_subpacket(size, end);
            if (r == zmodem_cancelled) return r;
            if (r) {
              error = r;
              break;
            }
            if (store(pos, e_.block(), size) != zmodem_ok) {
              e_.send_hex_header(make_header(zferr, 0));
              return zmodem_file_error;
            }
            pos += size;
            if (size == 0 && ++idle > receive_idle_limit) return zmodem_timeout;
            if (end == zcrcq || end == zcrcw) {
              if (!e_.send_hex_header(make_header(zack, uint32_t(pos)))) return zmodem_timeout;
            }
            if (end == zcrce || end == zcrcw) break;
          }
        }
      } else if (h.type == zeof) {
        if (h.position() == pos) return zmodem_ok;
        error = zmodem_timeout;
      } else if (h.type == zcan) {
        return zmodem_cancelled;
      } else if (h.type == 20) {
        continue;
      } else {
        error = zmodem_timeout;  // unexpected frame
      }
      if (error == zmodem_ok) continue;

      if (pos > last_rpos) retries = 0;
      else if (++retries >= receive_retry_limit) return error;
      last_rpos = pos;
      if (!e_.send_hex_header(make_header(zrpos, uint32_t(pos)))) return zmodem_timeout;
    }
  }

  zmodem_context& ctx_;
  engine& e_;
};

}  // namespace

uint16_t zmodem_crc16(const uint8_t* data, size_t size, uint16_t crc) {
  const auto& t = crc16_table.v;
  for (; size >= 8; size -= 8, data += 8)
    crc = uint16_t(t[7][data[0] ^ (crc >> 8)] ^ t[6][data[1] ^ (crc & 0xFF)] ^ t[5][data[2]] ^ t[4][data[3]] ^
                   t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
  for (; size > 0; --size, ++data) crc = uint16_t((crc << 8) ^ t[0][(crc >> 8) ^ *data]);
  return crc;
}

bool zmodem_is_escaped(uint8_t b) {
  switch (b) {
  case 0x0D: case 0x10: case 0x11: case 0x13: case 0x18:
  case 0x8D: case 0x90: case 0x91: case 0x93:
    return true;
  default:
    return false;
  }
}

zmodem_channel zmodem_channel_for_port(com_port port, std::stop_token stop) {
  zmodem_channel ch;
  // With a stop, waits are cut into slices so that a stop ends the transfer within one of them:
  // reads then find nothing and writes fail, which every step of the engine treats as the end.
  ch.read = [port, stop](uint8_t* buffer, size_t size, uint32_t timeout_ms) -> size_t {
    constexpr uint32_t slice_ms = 100;
    for (;;) {
      if (stop.stop_requested()) return 0;
      uint32_t wait = !stop.stop_possible() || timeout_ms < slice_ms ? timeout_ms : slice_ms;
      size_t n = com_port_read(port, buffer, size, wait);
      if (n) {
        watchdog_beat();  // a long transfer is progress, not a hang
        return n;
      }
      if (timeout_ms <= wait) return 0;
      timeout_ms -= wait;
    }
  };
  ch.write = [port, stop](const uint8_t* data, size_t size) {
    return !stop.stop_requested() && com_port_write(port, data, size);
  };
  ch.purge = [port]() { com_port_purge(port); };
  return ch;
}

bool zmodem_send(zmodem_context& ctx, const std::string& file_name) {
  ctx.receiving = 0;
  ctx.result = zmodem_ok;
  std::string base = base_name_of(file_name);
  if (ctx.length > ctx.data.size()) {
    ctx.result = zmodem_file_error;
    return false;
  }
  if (base.empty()) {
    agent_log("ZMODEM send without a file name refused");
    ctx.result = zmodem_file_error;
    return false;
  }
  if (ctx.length >= zmodem_max_file_size) {
    agent_log("File \"%s\" too large for ZMODEM", base.c_str());
    ctx.result = zmodem_file_error;
    return false;
  }
  engine e(ctx);
  sender s(ctx, e);
  sender::outcome outcome = s.run(base);
  int code = s.code();
  bool ended = false;
  if (outcome == sender::outcome::ok || outcome == sender::outcome::failed) {
    for (int t = 0; t < fin_tries; ++t) {
      if (!e.send_hex_header(make_header(zfin, 0))) break;
      header h;
      int r = e.read_header(h);
      if (r == zmodem_ok && h.type == zfin) {
        ended = true;
        break;
      }
      if ((r == zmodem_ok && h.type == zcan) || r == zmodem_cancelled) {
        if (code == zmodem_ok) code = zmodem_cancelled;
        break;
      }
    }
    if (!ended && code == zmodem_ok) code = e.ok() ? zmodem_timeout : code;
  }
  if (outcome != sender::outcome::broken) e.write_raw("OO");
  e.discard_input();
  bool success = outcome == sender::outcome::ok && ended && e.ok();
  ctx.result = success ? zmodem_ok : (code == zmodem_ok ? zmodem_timeout : code);
  return success;
}

bool zmodem_receive(zmodem_context& ctx) {
  ctx.receiving = 1;
  ctx.result = zmodem_ok;
  ctx.length = 0;
  ctx.capacity = ctx.data.size();
  engine e(ctx);
  receiver r(ctx, e);
  return r.run();
}
