#pragma once
// Links the ZMODEM engine to lrzsz: a pseudo-terminal whose slave side is the peer program's
// standard input and output, an fd-based byte channel, and a relay that mangles bytes on the way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "reader/zmodem.h"
#include "support/child_process.h"

namespace zlink {

// A raw pseudo-terminal; both ends stay open for the object's lifetime.
struct pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  bool open();
  ~pty();
};

// Byte channel over a file descriptor (poll-bounded reads and writes, purge drains pending input).
zmodem_channel fd_channel(int fd);

// A peer program with stdin and stdout on `io_fd` and stderr in `log_path`, started in `cwd`.
class peer_process {
public:
  bool start(const std::vector<std::string>& argv, int io_fd, const std::string& cwd, const std::string& log_path);
  // Waits at most timeout_ms for the exit; kills the process when it does not end. Exit status, or -1.
  int wait(uint32_t timeout_ms);

private:
  testenv::child_process child_;
};

// What the relay does to the bytes of one direction: each byte's offset (counted from 0 in that
// direction) is looked up in the lists; from `mangle_every_from` on, every `mangle_every`-th byte is
// flipped too (a line that never gets better).
struct mangling {
  std::vector<uint64_t> flip_at;  // these bytes get bit 2 inverted
  std::vector<uint64_t> drop_at;  // these bytes are dropped
  uint64_t mangle_every_from = UINT64_MAX;
  uint64_t mangle_every = 0;
};

// Copies between two descriptors on its own thread until stopped.
class relay {
public:
  relay(int a, int b, mangling a_to_b, mangling b_to_a);
  ~relay();
  void stop();
  uint64_t mangled() const { return mangled_; }

private:
  void run();
  int a_, b_;
  mangling a_to_b_, b_to_a_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> mangled_{0};
  std::thread thread_;
};

// Connected pair of stream sockets (the engine's end and the relay's end).
bool socket_pair(int& a, int& b);
void close_fd(int& fd);

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed);
// Random data in which every byte value, the escaped ones included, appears many times.
std::vector<uint8_t> every_byte_data(size_t size, uint32_t seed);

}  // namespace zlink
