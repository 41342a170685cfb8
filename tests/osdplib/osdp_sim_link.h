#pragma once
// Runs the Python PD simulator as a child process on a socket pair and connects a control panel to it.
// The panel's clock is driven by the test: it only advances while no reply bytes are on their way.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "osdp_test_util.h"
#include "support/child_process.h"

namespace osdp_test {

struct trace_entry {
  int code = -1;
  int seq = -1;
  int scb = 0;
  std::string data;  // hex
  bool repeat = false;
};

class sim_link {
 public:
  manual_clock clk;
  osdp* ctx = nullptr;
  std::vector<osdp_report> reports;
  std::vector<trace_entry> trace;
  std::string final_file;  // hex of what the PD received by file transfer
  int aborts = 0;
  int files = 0;     // files the PD took whole
  int seq_naks = 0;  // commands the PD refused for their sequence number

  ~sim_link() { stop(); }

  static std::string sim_path() {
    const char* src = getenv("ZELK_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tools/osdp_pd_sim/osdp_pd_sim.py";
  }

  bool start(const std::string& config_json) {
    char tmpl[] = "/tmp/osdp_trace_XXXXXX";
    int tfd = mkstemp(tmpl);
    if (tfd < 0) return false;
    close(tfd);
    trace_path_ = tmpl;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    testenv::child_options options;
    options.stdin_from = sv[1];
    options.stdout_to = sv[1];
    bool started = child_.start({"python3", sim_path(), "--stdio", "--config", config_json, "--trace", trace_path_},
                                options);
    close(sv[1]);
    if (!started) {
      close(sv[0]);
      return false;
    }
    fd_ = sv[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  bool setup(const std::string& config_json, int flags = 0, const uint8_t* scbk = nullptr, int address = 1) {
    if (!start(config_json)) return false;
    osdp_pd_info info;
    info.name = "SIM";
    info.baud = 115200;
    info.address = address;
    info.flags = flags;
    info.scbk = scbk;
    info.channel.data = this;
    info.channel.id = fd_;
    info.channel.recv = [](void* d, uint8_t* buf, int max) -> int {
      ssize_t n = read(static_cast<sim_link*>(d)->fd_, buf, static_cast<size_t>(max));
      return n > 0 ? static_cast<int>(n) : 0;
    };
    info.channel.send = [](void* d, const uint8_t* buf, int len) -> int {
      auto* self = static_cast<sim_link*>(d);
      ssize_t n = write(self->fd_, buf, static_cast<size_t>(len));
      if (n > 0) self->packets_sent_++;
      return n > 0 ? static_cast<int>(n) : -1;
    };
    info.channel.flush = [](void* d) {
      uint8_t junk[256];
      while (read(static_cast<sim_link*>(d)->fd_, junk, sizeof junk) > 0) {
      }
    };
    ctx = osdp_setup(&info);
    if (!ctx) return false;
    ctx->clock_ms = manual_clock::read;
    ctx->clock_arg = &clk;
    ctx->report_cb = [](void* arg, int, const osdp_report* r) { static_cast<sim_link*>(arg)->reports.push_back(*r); };
    ctx->report_arg = this;
    return true;
  }

  osdp_pd* pd() { return &ctx->pds[0]; }

  // Refreshes until done() holds or the panel's clock has run for limit_ms (bounded in real time too).
  // While a reply is awaited the panel's time stands still until the simulator has seen the command,
  // so a slow start or a loaded machine never looks like a silent device.
  bool run_until(const std::function<bool()>& done, uint64_t limit_ms = 5000) {
    uint64_t end = clk.now + limit_ms;
    auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clk.now < end && std::chrono::steady_clock::now() < real_end) {
      osdp_refresh(ctx);
      if (done()) return true;
      if (pd()->phy_state == osdp_phy_await_reply) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, sim_caught_up() ? 2 : 50) > 0) continue;
        if (!sim_caught_up()) continue;
        clk.now += 10;
      } else {
        clk.now += 1;
      }
    }
    return done();
  }

  // True once the simulator has logged every command sent so far.
  bool sim_caught_up() {
    if (!live_trace_.is_open()) live_trace_.open(trace_path_);
    std::string line;
    while (true) {
      std::streampos at = live_trace_.tellg();
      if (!std::getline(live_trace_, line) || live_trace_.eof()) {
        // an incomplete last line is read again next time
        live_trace_.clear();
        live_trace_.seekg(at);
        break;
      }
      if (line.find("\"code\"") != std::string::npos) commands_seen_++;
    }
    return commands_seen_ >= packets_sent_;
  }

  void run_for(uint64_t ms) {
    run_until([] { return false; }, ms);
  }

  bool online() { return pd()->state == osdp_state_online; }

  // Ends the simulator and loads its trace.
  void stop() {
    if (live_trace_.is_open()) live_trace_.close();
    if (ctx) {
      osdp_release(ctx);
      ctx = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (child_.started()) {
      // Its input closed, the simulator ends by itself; killed after 3 s.
      child_.wait_exit(3000);
      child_.stop(0);
      load_trace();
    }
    if (!trace_path_.empty()) {
      unlink(trace_path_.c_str());
      trace_path_.clear();
    }
  }

  std::vector<trace_entry> of_code(int code) const {
    std::vector<trace_entry> out;
    for (const auto& t : trace)
      if (t.code == code) out.push_back(t);
    return out;
  }

 private:
  int fd_ = -1;
  testenv::child_process child_;
  long packets_sent_ = 0;
  long commands_seen_ = 0;
  std::ifstream live_trace_;
  std::string trace_path_;

  void load_trace() {
    std::ifstream in(trace_path_);
    std::string line;
    while (std::getline(in, line)) {
      cJSON* j = cJSON_Parse(line.c_str());
      if (!j) continue;
      if (cJSON* c = cJSON_GetObjectItem(j, "code")) {
        trace_entry t;
        t.code = c->valueint;
        t.seq = cJSON_GetObjectItem(j, "seq")->valueint;
        t.scb = cJSON_GetObjectItem(j, "scb")->valueint;
        t.data = cJSON_GetObjectItem(j, "data")->valuestring;
        t.repeat = cJSON_GetObjectItem(j, "repeat") != nullptr;
        trace.push_back(t);
      }
      if (cJSON* f = cJSON_GetObjectItem(j, "file")) final_file = f->valuestring;
      if (cJSON* a = cJSON_GetObjectItem(j, "aborts")) aborts = a->valueint;
      if (cJSON* n = cJSON_GetObjectItem(j, "files")) files = n->valueint;
      if (cJSON* n = cJSON_GetObjectItem(j, "seq_naks")) seq_naks = n->valueint;
      cJSON_Delete(j);
    }
  }
};

}  // namespace osdp_test
