#pragma once
// Memory-to-memory ZMODEM: one file per transfer, CRC-16 only, over any byte channel (the reader's
// serial port in the agent; a pseudo-terminal or an in-memory script in tests).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/serial.h"

// Largest data subpacket; basis of the buffer size the receiver advertises.
constexpr size_t zmodem_block_size = 1024;
// Time allowed for each single byte read.
constexpr uint32_t zmodem_byte_time_limit_ms = 1000;
// The length text of ZFILE has at most 7 digits, so files of this size or more are refused both ways.
constexpr uint64_t zmodem_max_file_size = 10000000;

// Result codes of the engine's steps (zmodem_context::result holds the last one that ended a transfer).
constexpr int zmodem_ok = 0;
constexpr int zmodem_crc_error = 4;
constexpr int zmodem_too_long = 5;
constexpr int zmodem_bad_hex = 8;
constexpr int zmodem_timeout = 9;
constexpr int zmodem_cancelled = 10;
constexpr int zmodem_file_error = 12;

// Frame types (ZMODEM numbers).
enum zmodem_frame : uint8_t {
  zrqinit = 0,
  zrinit = 1,
  zack = 3,
  zfile = 4,
  zskip = 5,
  znak = 6,
  zfin = 8,
  zrpos = 9,
  zdata = 10,
  zeof = 11,
  zferr = 12,
  zcan = 16,
};

// Frame ends of data subpackets.
constexpr uint8_t zcrce = 'h';
constexpr uint8_t zcrcg = 'i';
constexpr uint8_t zcrcq = 'j';
constexpr uint8_t zcrcw = 'k';

constexpr uint8_t zdle = 0x18;

// The byte channel. Every call is bounded: read waits at most timeout_ms for the first byte, and the
// callee bounds write. A timed read is where the engine's retry timing lives, so a scripted channel
// that answers "nothing" at once runs the retry logic without sleeping.
struct zmodem_channel {
  // Bytes read into buffer (at most size), 0 when nothing arrived within timeout_ms.
  std::function<size_t(uint8_t* buffer, size_t size, uint32_t timeout_ms)> read;
  // True when every byte was written.
  std::function<bool(const uint8_t* data, size_t size)> write;
  // Flushes the output and discards pending input.
  std::function<void()> purge;
};

// The channel over an open reader port (caller holds the port lock). Once stop is requested, reads find
// nothing and writes fail within 100 ms, so the transfer ends.
zmodem_channel zmodem_channel_for_port(com_port port, std::stop_token stop = {});

// One transfer. Send: `data` holds the file and `length` its size. Receive: `data` grows as the file
// arrives (`capacity` = its allocated size) and `length` is the highest offset written.
struct zmodem_context {
  zmodem_channel port;
  uint8_t receiving = 0;
  std::vector<uint8_t> data;
  uint64_t length = 0;
  uint64_t capacity = 0;
  int result = zmodem_ok;  // code that ended the transfer, for the caller's log
};

// Sends ctx.data[0, length) under the base name of file_name. True when the receiver acknowledged the
// whole file and the session ended normally.
bool zmodem_send(zmodem_context& ctx, const std::string& file_name);
// Receives one file into ctx.data (stored as "serial.txt" whatever the sender calls it). True when at
// least one file arrived and the sender ended the session.
bool zmodem_receive(zmodem_context& ctx);

// CRC-16/XMODEM (polynomial 0x1021, initial 0), continuing from `crc`.
uint16_t zmodem_crc16(const uint8_t* data, size_t size, uint16_t crc = 0);
// True for the bytes always sent as ZDLE, byte ^ 0x40.
bool zmodem_is_escaped(uint8_t byte);
