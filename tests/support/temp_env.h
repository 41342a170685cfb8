#pragma once
// Test helpers: a private data folder per test and small file utilities.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace testenv {

inline std::string make_temp_dir(const std::string& tag = "zelk") {
  std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Points ProgramData at a fresh folder for the lifetime of the object; the data folder is created
// unless told otherwise.
class data_folder {
public:
  explicit data_folder(bool create_data_folder = true) {
    root_ = make_temp_dir();
    setenv("ProgramData", root_.c_str(), 1);
    if (create_data_folder) std::filesystem::create_directories(path());
  }
  ~data_folder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root() const { return root_; }
  std::string path() const { return root_ + "/ZELKAgent"; }
  std::string settings() const { return path() + "/ZELKAgent.ini"; }
  std::string state(const std::string& name) const { return path() + "/state/" + name + ".ini"; }

private:
  std::string root_;
};

#ifndef ZELK_BINARY_DIR
#define ZELK_BINARY_DIR "."
#endif
#ifndef ZELK_SOURCE_DIR
#define ZELK_SOURCE_DIR "."
#endif
inline std::string binary_dir() {
  const char* d = std::getenv("ZELK_BINARY_DIR");
  return d ? d : ZELK_BINARY_DIR;
}
inline std::string source_dir() {
  const char* d = std::getenv("ZELK_SOURCE_DIR");
  return d ? d : ZELK_SOURCE_DIR;
}
// A free loopback port (bound to 0 and released), for servers that need their port number up front.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket connected to 127.0.0.1:port, or -1. With `source` (another loopback address such as
// "127.0.0.2") the server sees the connection come from another peer.
inline int connect_local(uint16_t port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls condition until it holds or timeout_ms has passed; the result is its last value.
template <class F>
bool eventually(F condition, int timeout_ms = 15000, int step_ms = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return condition();
}

inline std::string agent_executable() { return binary_dir() + "/zelk_agent/app/zelk_agent"; }

// The agent program in console mode, its output discarded; stop() types "q" as an operator would.
class console_agent {
public:
  console_agent() {
    testenv::child_options options;
    options.pipe_stdin = true;
    options.quiet = true;
    child_.start({agent_executable(), "appmode"}, options);
  }
  ~console_agent() { stop(); }
  console_agent(const console_agent&) = delete;
  console_agent& operator=(const console_agent&) = delete;

  bool started() const { return child_.started(); }
  // Types "q" (or sends `signal`) and waits up to timeout_ms for the program to end (killed after
  // that). True when it ended by itself with exit code 0.
  bool stop(int timeout_ms = 10000, int signal = 0) {
    if (!child_.started()) return stopped_cleanly_;
    bool sent = signal != 0 ? ::kill(child_.pid(), signal) == 0 : child_.write_stdin("q\n");
    bool ended = sent && child_.wait_exit(timeout_ms);
    stopped_cleanly_ = ended && child_.exited_with(0);
    child_.stop(0);
    return stopped_cleanly_;
  }

private:
  child_process child_;
  bool stopped_cleanly_ = false;
};

}  // namespace testenv
