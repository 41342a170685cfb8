/*
 * Runs the Python reader simulator in a temporary folder of its own and talks to it over a Unix
 * socket, one request line and one answer line at a time. The constructor waits for the child to
 * announce its port and control path, then connects. The other requests are built as text and go
 * through control(), and stop() ends the child before the destructor removes the folder.
 */
#include "reader_sim_client.h"

#include "support/child_process.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

// Reads until a line ends or timeout_ms passes.
bool read_line(int fd, std::string& line, int timeout_ms) {
  line.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll only loops back; the deadline check above decides when to
    // give up.
    if (::poll(&p, 1, left) <= 0) continue;
    char c;
    // One byte per read, so nothing after the newline is taken from the socket and lost with this
    // call.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

std::string reader_sim::script_path() { return ZELK_READER_SIM_SCRIPT; }

reader_sim::reader_sim(const std::vector<std::string>& extra_args) {
  char tmpl[] = "/tmp/zelk_reader_sim_XXXXXX";
  // folder_ stays empty here, which tells the destructor that there is nothing to remove.
  if (!::mkdtemp(tmpl)) return;
  folder_ = tmpl;
  std::vector<std::string> args = {"/usr/bin/python3", script_path(),  "--link",  folder_ + "/port",
                                   "--control",        folder_ + "/ctl", "--files", files_dir(),
                                   "--key",            key_file()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::filesystem::create_directories(files_dir());

  testenv::child_options options;
  options.pipe_stdout = true;
  options.parent_death_signal = SIGTERM;  // the simulator removes its port link on SIGTERM
  if (!child_.start(args, options)) return;
  std::string line;
  std::string port, control;
  // The two announcements may come in either order and between other output; the 15 s limit
  // applies to each line, not to the whole start.
  while ((port.empty() || control.empty()) && child_.read_line(line, 15000)) {
    if (line.rfind("PORT ", 0) == 0) port = line.substr(5);
    if (line.rfind("CONTROL ", 0) == 0) control = line.substr(8);
  }
  if (port.empty() || control.empty()) {
    stop();
    return;
  }
  control_path_ = control;
  control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and one byte is held back, so the path always ends in a null.
  std::strncpy(addr.sun_path, control_path_.c_str(), sizeof addr.sun_path - 1);
  if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    stop();
    return;
  }
  // Set last, because started() only tests port_: a failure at any earlier step leaves it empty.
  port_ = port;
}

reader_sim::~reader_sim() {
  // The child has to end first, since its port link, key and received files live in the folder.
  stop();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string reader_sim::control(const std::string& request) {
  if (control_fd_ < 0) return "";
  std::string data = request + "\n";
  if (::send(control_fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return "";
  std::string line;
  if (!read_line(control_fd_, line, 10000)) return "";
  return line;
}

bool reader_sim::tap(const std::string& payload, const std::string& type, const std::string& uid) {
  return ok("tap " + payload + " " + type + " " + uid);
}

std::vector<std::string> reader_sim::lines() {
  std::vector<std::string> out;
  std::string answer = control("lines");
  if (answer.rfind("OK ", 0) != 0) return out;
  // Skips the three characters of "OK "; the rest is a JSON array, and elements that are not
  // strings are left out.
  cJSON* root = cJSON_Parse(answer.c_str() + 3);
  if (!root) return out;
  cJSON* item;
  cJSON_ArrayForEach(item, root) {
    if (cJSON_IsString(item)) out.emplace_back(item->valuestring);
  }
  cJSON_Delete(root);
  return out;
}

std::string reader_sim::public_key() {
  std::string answer = control("publickey");
  return answer.rfind("OK ", 0) == 0 ? answer.substr(3) : std::string();
}

void reader_sim::stop() {
  if (control_fd_ >= 0) {
    const char quit[] = "quit\n";
    (void)::send(control_fd_, quit, sizeof quit - 1, MSG_NOSIGNAL);
    ::close(control_fd_);
    // stop() can run again from the destructor; -1 keeps it from closing a descriptor number that
    // has since been reused.
    control_fd_ = -1;
  }
  // "quit" first; SIGTERM to its group after a moment, SIGKILL after 3 s.
  if (child_.started() && !child_.wait_exit(100)) child_.stop(3000);
  child_.stop(0);
  port_.clear();
}
