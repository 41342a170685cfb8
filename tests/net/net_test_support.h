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
#include "support/log_capture.h"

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
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~peer_process() { stop(); }
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;

  // Reads stdout lines until one starts with prefix; the rest of that line, or empty after timeout_ms.
  std::string wait_line(const std::string& prefix, int timeout_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) <= 0) return {};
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
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// A free loopback port (bound to 0 and released), for peers that need a port number up front.
inline uint16_t free_port() {
  int fd = tcp_listen("127.0.0.1", 0);
  uint16_t port = tcp_local_port(fd);
  tcp_close(fd);
  return port;
}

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

// A throw-away PKI (see make_test_pki.sh) plus bundles made from it with our bundle tool, built once
// per test process.
struct test_pki {
  std::string dir;
  std::string bundle;            // the test CA only
  std::string truncated_bundle;  // the same, its last entry cut short
  bool ok = false;
};

inline const test_pki& pki() {
  static test_pki p = [] {
    test_pki t;
    t.dir = make_temp_dir("pki");
    if (run(source_dir() + "/tests/net/make_test_pki.sh " + t.dir) != 0) return t;
    std::string tool = bundle_gen_path();
    if (!write_file(t.dir + "/list.txt", "O=Zelk Test, CN=Zelk Test CA\n")) return t;
    t.bundle = t.dir + "/test_bundle.bin";
    if (run(tool + " --certs " + t.dir + "/ca.crt --list " + t.dir + "/list.txt --bin " + t.bundle +
            " >/dev/null") != 0)
      return t;
    std::string bytes = read_file(t.bundle);
    if (bytes.size() < 8) return t;
    t.truncated_bundle = t.dir + "/truncated_bundle.bin";
    if (!write_file(t.truncated_bundle, bytes.substr(0, bytes.size() - 1))) return t;
    t.ok = true;
    return t;
  }();
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static cleanup remove_at_exit{p.dir};
  return p;
}

}  // namespace net_test
