#pragma once
// Shared pieces of the self-update tests: a private data folder, log capture, a download site on
// 127.0.0.1 (Python's http.server) and signed / unsigned installer packages made at test time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "platform/socket.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace update_test {

using testenv::log_capture;


// A port on 127.0.0.1 that nobody listens on: connections are refused at once.
inline uint16_t closed_port() {
  int fd = tcp_listen("127.0.0.1", 0);
  uint16_t port = tcp_local_port(fd);
  tcp_close(fd);
  return port;
}

// Python's http.server (HTTP/1.1) serving a folder on 127.0.0.1 at a free port.
class download_site {
public:
  download_site() : dir_(testenv::make_temp_dir("zelk-site")) {
    std::string script = testenv::source_dir() + "/tests/update/download_site.py";
    testenv::child_options options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.quiet = true;
    if (!child_.start({"python3", script, dir_, requests_path()}, options)) return;
    std::string line;
    child_.read_line(line, 15000);
    if (line.rfind("PORT ", 0) == 0) port_ = uint16_t(std::stoi(line.substr(5)));
  }
  ~download_site() {
    child_.close_stdin();
    child_.stop(5000);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove(requests_path(), ec);
  }
  bool running() const { return port_ != 0; }
  std::string url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }
  void put(const std::string& file, const std::string& content) const { testenv::write_file(dir_ + "/" + file, content); }
  // "<path> <User-Agent>" per request so far.
  std::string requests() const { return testenv::read_file(requests_path()); }
  void remove(const std::string& file) const {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/" + file, ec);
  }

private:
  std::string requests_path() const { return dir_ + ".requests"; }
  std::string dir_;
  testenv::child_process child_;
  uint16_t port_ = 0;
};

// Packages made once per test program by make_packages.sh, removed when it ends.
struct packages {
  std::string dir = testenv::make_temp_dir("zelk-packages");
  bool ok = false;
  packages() { ok = std::system((testenv::source_dir() + "/tests/update/make_packages.sh " + dir).c_str()) == 0; }
  ~packages() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  packages(const packages&) = delete;
  packages& operator=(const packages&) = delete;
  std::string ca() const { return dir + "/ca.pem"; }
  std::string bytes(const std::string& name) const { return testenv::read_file(dir + "/" + name + ".msi"); }
};

inline const packages& test_packages() {
  static packages made;
  return made;
}

// A stand-in installer: writes the package path it was given into a marker file.
struct fake_installer {
  std::string dir = testenv::make_temp_dir("zelk-installer");
  std::string marker = dir + "/installed";
  std::string script = dir + "/install.sh";
  fake_installer() {
    testenv::write_file(script, "#!/bin/sh\nprintf '%s' \"$2\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
  }
  ~fake_installer() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string command() const { return "/bin/sh " + script + " " + marker + " %s"; }
  // The installer runs detached: give it a bounded while to leave its mark.
  bool ran(int timeout_ms = 10000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(marker)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string package_given() const { return testenv::read_file(marker); }
};

}  // namespace update_test
