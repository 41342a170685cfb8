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

#include "support/temp_env.h"

namespace cloud_test {

struct test_pki {
  std::string dir, bundle;
  bool ok = false;
};

inline const test_pki& pki() {
  static test_pki p = [] {
    test_pki t;
    t.dir = testenv::make_temp_dir("zelk-cloud-pki");
    std::string src = testenv::source_dir();
    if (std::system((src + "/tests/cloud/make_cloud_pki.sh " + t.dir + " >/dev/null 2>&1").c_str()) != 0) return t;
    t.bundle = t.dir + "/bundle.bin";
    std::string cmd = std::string(ZELK_CLOUD_TEST_BUNDLE_GEN) + " --certs " + t.dir + "/ca.crt --list " + t.dir +
                      "/names.txt --bin " + t.bundle + " >/dev/null 2>&1";
    t.ok = std::system(cmd.c_str()) == 0 && std::filesystem::exists(t.bundle);
    return t;
  }();
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static cleanup at_exit{p.dir};
  return p;
}

class cloud_sim {
public:
  cloud_sim() {
    const test_pki& k = pki();
    if (!k.ok) return;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = testenv::source_dir() + "/tools/cloud_sim/cloud_sim.py";
      std::string cert = k.dir + "/server.crt", key = k.dir + "/server.key";
      ::execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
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

  void stop() {
    if (pid_ <= 0) return;
    ::close(to_);
    int status = 0;
    for (int i = 0; i < 40 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_);
    pid_ = -1;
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

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int port_ = 0;
};

}  // namespace cloud_test
