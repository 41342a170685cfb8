#pragma once
// Starts tools/cloud_sim/cloud_sim.py over HTTPS with a throw-away test CA and drives its control
// channel (one request line in, one answer line out). The PKI and its certificate bundle are made once
// per test process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "support/child_process.h"
#include "support/temp_env.h"
#include "support/test_pki.h"

namespace cloud_test {

using testenv::test_pki;
inline const test_pki& pki() { return testenv::shared_test_pki(ZELK_CLOUD_TEST_BUNDLE_GEN); }

class cloud_sim {
public:
  cloud_sim() {
    const test_pki& k = pki();
    if (!k.ok) return;
    std::string script = testenv::source_dir() + "/tools/cloud_sim/cloud_sim.py";
    testenv::child_options options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.parent_death_signal = SIGTERM;
    if (!child_.start({"python3", script, "--cert", k.dir + "/server.crt", "--key", k.dir + "/server.key"}, options))
      return;
    to_ = child_.stdin_fd();
    from_ = child_.stdout_fd();
    std::string first = read_line(15000);
    if (first.rfind("PORT ", 0) == 0) port_ = std::stoi(first.substr(5));
  }
  ~cloud_sim() { stop(); }
  cloud_sim(const cloud_sim&) = delete;
  cloud_sim& operator=(const cloud_sim&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // One control request; the answer line, or "" when the simulator is gone.
  std::string control(const std::string& request) {
    std::string line = request + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return read_line(10000);
  }
  bool ok(const std::string& request) { return control(request).rfind("OK", 0) == 0; }

  // Recorded requests of one endpoint ("" for all), parsed; the caller deletes the array.
  struct request {
    std::string method, path, body, user;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string fault;  // the fault that met the request; empty when it was answered normally
    std::string header(const std::string& name) const {
      for (const auto& h : headers)
        if (h.first == name) return h.second;
      return {};
    }
  };
  std::vector<request> requests(const std::string& endpoint = "") {
    std::vector<request> out;
    std::string answer = control("requests");
    if (answer.rfind("OK ", 0) != 0) return out;
    cJSON* list = cJSON_Parse(answer.c_str() + 3);
    for (cJSON* r = list ? list->child : nullptr; r; r = r->next) {
      auto text = [&](const char* name) {
        cJSON* item = cJSON_GetObjectItemCaseSensitive(r, name);
        return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
      };
      if (!endpoint.empty() && text("endpoint") != endpoint) continue;
      request q{text("method"), text("path"), text("body"), text("user"), {}, text("fault")};
      cJSON* headers = cJSON_GetObjectItemCaseSensitive(r, "headers");
      for (cJSON* h = headers ? headers->child : nullptr; h; h = h->next)
        if (cJSON_IsString(h)) q.headers.emplace_back(h->string, h->valuestring);
      out.push_back(std::move(q));
    }
    cJSON_Delete(list);
    return out;
  }

  // Closing its input ends the simulator; SIGTERM to its group after 2 s, SIGKILL after 2 s more.
  void stop() {
    if (!child_.started()) return;
    child_.close_stdin();
    if (!child_.wait_exit(2000)) child_.stop(2000);
    child_.stop(0);
    to_ = from_ = -1;
  }

private:
  std::string read_line(int timeout_ms) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      // Read byte-wise up to the line end so nothing of the next answer is consumed.
      ssize_t n = ::read(from_, buf, 1);
      if (n <= 0) return {};
      if (buf[0] == '\n') return line;
      line += buf[0];
    }
    return {};
  }

  testenv::child_process child_;
  int to_ = -1, from_ = -1;
  int port_ = 0;
};

}  // namespace cloud_test
