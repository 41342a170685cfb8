// The root side of the self-update on Linux: runs from a root unit, trusts only its own trust file and
// takes the package folder, which the unprivileged agent can write, as hostile input.
#include <filesystem>
#include <system_error>

#include "host/ini.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/update_inbox.h"
#include "update/update.h"
#include "update/schedule.h"
#include "update/update_internal.h"

namespace {
constexpr uint64_t package_max_bytes = 512ull * 1024 * 1024;
constexpr uint32_t installer_timeout_ms = 15 * 60 * 1000;

// A folder only root can enter; gone with everything in it at the end.
struct private_folder {
  std::string path = make_private_temp_folder();
  ~private_folder() {
    if (path.empty()) return;
    inbox_clear(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// ProgramData points at a private folder for the run and is put back after it (tests run this in-process).
struct settings_home_scope {
  std::string saved = env_get("ProgramData");
  ~settings_home_scope() { env_set("ProgramData", saved); }
};

std::string trust_value(const std::string& file, const char* key) {
  return ini_read(file, "Update", key).value_or("");
}
}  // namespace

int update_install_from_inbox(const std::string& folder, const std::string& trust_file) {
  // Settings are read from this empty folder, so nothing the agent's user wrote (log file, log size, ...)
  // steers this process; lines go to standard output, which is the journal.
  settings_home_scope keep_home;
  private_folder settings_home;
  private_folder work;
  if (settings_home.path.empty() || work.path.empty() || !env_set("ProgramData", settings_home.path)) {
    agent_log("Update installation: no private temporary folder");
    return 1;
  }
  std::string name, content, reason;
  bool taken = inbox_take_single_file(folder, package_max_bytes, name, content, reason);
  if (!taken && reason == "empty") {
    agent_log("Update installation: nothing waiting in %s", folder.c_str());
    return 0;
  }
  // Whatever was found goes, so a refused package is not offered again and again.
  if (!inbox_clear(folder)) agent_log("Update installation: could not empty %s", folder.c_str());
  if (!taken) {
    agent_log("Update installation: package folder %s refused: %s", folder.c_str(), reason.c_str());
    return 1;
  }
  if (!file_is_trustworthy(trust_file, reason)) {
    agent_log("Update installation: trust file %s refused: %s", trust_file.c_str(), reason.c_str());
    return 1;
  }
  // Checked and installed from a copy nobody else can change in between.
  std::string package = work.path + "/ZELKAgent.msi";
  if (!file_write_atomic(package, content)) {
    agent_log("Failed to write %s", package.c_str());
    return 1;
  }
  agent_log("Update installation: checking \"%s\" (%s bytes)", log_excerpt(name, 80).c_str(),
            std::to_string(content.size()).c_str());
  if (!update_package_trusted(package, trust_value(trust_file, "TrustedCAFile"), trust_value(trust_file, "TrustedSigner")))
    return 1;
  uint64_t own = 0;
  auto version = update_package_version(package);
  if (!version) {
    agent_log("Update installation: the package names no version");
    return 1;
  }
  if (!agent_product_version(own) || *version <= own) {
    agent_log("Update installation: version %s is not newer than %s", update_format_version(*version).c_str(),
              update_format_version(own).c_str());
    return 1;
  }
  std::vector<std::string> args = update_split_arguments(trust_value(trust_file, "InstallCommand"));
  if (args.empty()) {
    agent_log("Update installation: no InstallCommand in %s", trust_file.c_str());
    return 1;
  }
  for (auto& a : args) a = update_replace_all(a, "%s", package);
  agent_log("Execute \"%s\"", update_join_for_log(args).c_str());
  std::string output;
  int rc = process_run(args, &output, installer_timeout_ms, true);
  if (!output.empty()) agent_log("Installer said: %s", log_excerpt(output, 2000).c_str());
  agent_log("Update installation: installer ended with %d", rc);
  return rc == 0 ? 0 : 1;
}
