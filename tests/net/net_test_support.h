#pragma once
// Helpers for the network tests: a private data folder, log capture and loopback peer processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "platform/socket.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "support/test_pki.h"

namespace net_test {

using testenv::log_capture;

inline std::string source_dir() { return ZELK_NET_TEST_SOURCE_DIR; }
inline std::string bundle_gen_path() { return ZELK_NET_TEST_BUNDLE_GEN; }
// The bundle file the build generated beside the embedded copy.
inline std::string built_bundle_path() { return ZELK_NET_TEST_BUNDLE_BIN; }

inline std::string make_temp_dir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("zelk-") + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  return made ? made : "";
}

// Points the settings at a fresh data folder.
inline std::string use_private_data_folder(const std::string& root) {
  ::setenv("ProgramData", root.c_str(), 1);
  std::filesystem::create_directories(root + "/ZELKAgent");
  return root + "/ZELKAgent";
}


// A child process whose stdin we hold (peers exit when it closes) and whose stdout we read.
class peer_process {
public:
  explicit peer_process(const std::vector<std::string>& argv) {
    testenv::child_options options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.quiet = true;
    child_.start(argv, options);
  }

  // Reads stdout lines until one starts with prefix; the rest of that line, or empty after timeout_ms.
  std::string wait_line(const std::string& prefix, int timeout_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(child_.stdout_fd(), &c, 1) <= 0) return {};
      if (c == '\n') {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        line.clear();
      } else {
        line += c;
      }
    }
    return {};
  }

  void stop() {
    child_.close_stdin();
    child_.stop(5000);
  }

private:
  testenv::child_process child_;
};

// A free loopback port (bound to 0 and released), for peers that need a port number up front.
using testenv::free_port;

// Waits until something accepts connections on port.
inline bool wait_listening(uint16_t port, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = tcp_connect("127.0.0.1", port, 500);
    if (fd >= 0) {
      tcp_close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace net_test

namespace net_test {

inline std::string read_file(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

inline bool write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

using testenv::test_pki;
inline const test_pki& pki() { return testenv::shared_test_pki(bundle_gen_path()); }

}  // namespace net_test
