#pragma once
// A plain-socket HTTP client for the server tests, independent of the agent's own code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_env.h"

namespace webtest {

using testenv::connect_local;

inline bool send_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Everything until the server closes (or timeout_ms of silence).
inline std::string read_all(int fd, int timeout_ms = 5000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Sends the pieces with a pause between them, then reads the answer.
inline std::string talk(uint16_t port, const std::vector<std::string>& pieces, int pause_ms = 0) {
  int fd = connect_local(port);
  if (fd < 0) return "connect failed";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i && pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    if (!send_text(fd, pieces[i])) break;
  }
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}
inline std::string talk(uint16_t port, const std::string& request) {
  return talk(port, std::vector<std::string>{request});
}

struct reply {
  int status = 0;
  std::string status_line;
  std::string headers;  // CRLF-separated lines, without the blank line
  std::string body;
  std::string raw;
  bool has_header(const std::string& line) const {
    return ("\r\n" + headers + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

inline reply parse_reply(const std::string& raw) {
  reply r;
  r.raw = raw;
  size_t eol = raw.find("\r\n");
  r.status_line = raw.substr(0, eol);
  if (r.status_line.size() > 12) r.status = std::atoi(r.status_line.c_str() + 9);
  size_t blank = raw.find("\r\n\r\n");
  if (eol != std::string::npos && blank != std::string::npos) {
    r.headers = blank > eol ? raw.substr(eol + 2, blank - eol - 2) : "";
    r.body = raw.substr(blank + 4);
  }
  return r;
}

inline reply get(uint16_t port, const std::string& target, const std::string& extra_headers = "") {
  return parse_reply(talk(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n"));
}

inline reply post(uint16_t port, const std::string& target, const std::string& body,
                  const std::string& content_type = "application/json", const std::string& extra_headers = "") {
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
  return parse_reply(talk(port, req));
}

// Output of a command (standard output only).
inline std::string run(const std::string& command) {
  std::string out;
  testenv::run_command(command, &out);
  return out;
}

}  // namespace webtest
