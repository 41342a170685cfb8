#include "platform/system.h"

#include <string_view>
#include <time.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace {
constexpr const char* system_ca_file = "/etc/ssl/certs/ca-certificates.crt";
constexpr uint32_t verify_timeout_ms = 60000;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The verifier's own words for a refusal: the first line that names the reason.
std::string refusal_reason(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = trim(std::string_view(output).substr(start, end - start));
    for (const char* mark : {"no signature", "Error:", "MISMATCH"})
      if (line.find(mark) != std::string::npos) {
        std::string tidy;
        for (char c : line)
          if (!((c == ' ' || c == '\t') && (tidy.empty() || tidy.back() == ' '))) tidy += c == '\t' ? ' ' : c;
        return tidy.substr(0, 200);
      }
    start = end + 1;
  }
  return "signature not valid or not trusted";
}
}  // namespace

std::string common_app_data_folder() {
  std::string base = env_get("ProgramData");
  return base.empty() ? "/var/lib" : base;
}

bool os_name_read(std::string& out) {
  std::string path = env_get("ZELK_OS_RELEASE");  // tests point this at a file of their own
  std::string text;
  if (!file_read_all(path.empty() ? "/etc/os-release" : path, text)) return false;
  std::string name, version;
  bool have_name = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string v = trim(std::string_view(line).substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (key == "NAME" && !have_name) {
      name = v.substr(0, 255);
      have_name = true;
    } else if (key == "VERSION" && version.empty()) {
      version = v.substr(0, 255);
    }
  }
  if (!have_name) return false;
  out = version.empty() ? name : name + " " + version;
  return true;
}

std::string default_install_command() { return {}; }

bool code_signature_verified(const std::string& path, const std::string& ca_file, std::string& reason) {
  std::string output;
  int rc = process_run({"osslsigncode", "verify", "-in", path, "-CAfile", ca_file.empty() ? system_ca_file : ca_file},
                       &output, verify_timeout_ms, true);
  // Both the exit code and the verdict line must agree before anything is started.
  std::string_view tail = output;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
  bool succeeded = tail.size() >= 9 && tail.substr(tail.size() - 9) == "Succeeded";
  if (rc == 0 && succeeded) return true;
  reason = rc < 0 ? "the verifier could not run or took too long" : refusal_reason(output);
  return false;
}

bool program_version_resource(uint64_t&) { return false; }

uint64_t boot_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

std::string boot_session_id() {
  std::string text;
  if (!file_read_all("/proc/sys/kernel/random/boot_id", text)) return {};
  return trim(text);
}
