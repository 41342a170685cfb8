/*
 * Launches the script with fork and execv, waits until it has printed its PORT and CONTROL lines,
 * then connects a Unix stream socket to the control path. A request goes out as one line and is
 * answered by one line, read under a time limit by the same helper that reads the child's output.
 * The constructor reports failure through started(), so check that before using port() or
 * control(). stop() ends the socket, the child and the pipe in that order, and the destructor
 * calls it before removing the folder.
 */
#pragma once
// Starts reader_sim_marked.py (the reader simulator in OSDP peripheral mode) as a child process in a
// fresh temporary folder and drives its control channel.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class marked_sim {
public:
  explicit marked_sim(const std::vector<std::string>& extra_args) {
    char tmpl[] = "/tmp/zelk_osdp_reader_sim_XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    folder_ = tmpl;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(ZELK_SOURCE_DIR) + "/tests/osdp_reader/reader_sim_marked.py",
                                     "--link", folder_ + "/port", "--control", folder_ + "/ctl",
                                     "--files", folder_ + "/files", "--key", folder_ + "/key.pem"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::filesystem::create_directories(folder_ + "/files");
    int out[2];
    // Both ends close on exec. The copy that dup2 makes as the child's standard output lacks that
    // flag, so it is the one the script keeps, and the parent can see end of file once the script
    // is gone.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      // execv wants a null-terminated array of mutable pointers. They point into args, which
      // therefore has to stay unchanged until the call.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
      ::close(out[0]);
      return;
    }
    pid_ = pid;
    out_fd_ = out[0];
    std::string line, port, control;
    // The two lines may come in either order, with up to 15 s for each line read; other output is
    // skipped.
    while ((port.empty() || control.empty()) && read_line(out_fd_, line, 15000)) {
      if (line.rfind("PORT ", 0) == 0) port = line.substr(5);
      if (line.rfind("CONTROL ", 0) == 0) control = line.substr(8);
    }
    if (port.empty() || control.empty()) {
      stop();
      return;
    }
    control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      stop();
      return;
    }
    // Set last, so started() turns true once the control channel is connected as well.
    port_ = port;
  }
  ~marked_sim() {
    stop();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  marked_sim(const marked_sim&) = delete;
  marked_sim& operator=(const marked_sim&) = delete;

  bool started() const { return !port_.empty(); }
  const std::string& port() const { return port_; }

  // Returns the answer without its newline, or "" after a failed send, a closed channel or 10 s
  // without a full line; ok() then reports false.
  std::string control(const std::string& request) {
    if (control_fd_ < 0) return "";
    std::string data = request + "\n";
    if (::send(control_fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return "";
    std::string line;
    if (!read_line(control_fd_, line, 10000)) return "";
    return line;
  }
  bool ok(const std::string& request) { return control(request).rfind("OK", 0) == 0; }
  bool tap(const std::string& payload, const std::string& type = "", const std::string& uid = "") {
    return ok("tap " + payload + " " + type + " " + uid);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string answer = control("lines");
    if (answer.rfind("OK ", 0) != 0) return out;
    cJSON* root = cJSON_Parse(answer.c_str() + 3);
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root) {
      if (cJSON_IsString(item)) out.emplace_back(item->valuestring);
    }
    cJSON_Delete(root);
    return out;
  }

  void stop() {
    if (control_fd_ >= 0) {
      const char quit[] = "quit\n";
      (void)::send(control_fd_, quit, sizeof quit - 1, MSG_NOSIGNAL);
      ::close(control_fd_);
      control_fd_ = -1;
    }
    if (pid_ > 0) {
      // Up to 300 checks 10 ms apart, about 3 s. SIGTERM follows the first check if the child
      // still runs, SIGKILL comes after the last.
      for (int i = 0; i < 300 && pid_ > 0; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        else if (i == 0) ::kill(pid_, SIGTERM);
        if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    port_.clear();
  }

private:
  // Reads byte by byte so that nothing behind the newline is taken from the descriptor; it stays
  // there for the next call. The limit covers the whole line, not each byte.
  static bool read_line(int fd, std::string& line, int timeout_ms) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) <= 0) return false;
      if (c == '\n') return true;
      line.push_back(c);
    }
  }

  int pid_ = -1;
  int out_fd_ = -1;
  int control_fd_ = -1;
  std::string folder_, port_;
};
