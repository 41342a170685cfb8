/*
 * Fetches the version file and the installer package and starts the installation. check_for_update
 * compares the offered version with the agent's own and keeps a newer one as NewVer in
 * agent-state. download_and_install_update passes the package to install_update, which saves it,
 * checks its signature and then either moves it to the root unit's inbox or spawns the install
 * command. All three take the same recursive lock through update_guard, so they can be nested on
 * one thread.
 */
#include <chrono>

#include "host/agent.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_spawn.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/update_inbox.h"
#include "update/schedule.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace {

constexpr const char* download_site = "https://download.zelk.example";
constexpr const char* download_path = "/downloads/agent";
// An on-demand request waits this long for a check or install already under way.
constexpr auto lock_wait = std::chrono::seconds(120);

// The setting holds a whole URL, not just a host; the default joins site, path and file name.
std::string update_url(const char* key, const char* file) {
  return settings_read_string("Update", key, std::string(download_site) + download_path + "/" + file, 260);
}

// Holds update_lock for one scope. Taking it can time out, so a user must check locked() before
// going on. The destructor unlocks only what was acquired, and copying is deleted because a copy
// would unlock a second time.
class update_guard {
public:
  update_guard() : locked_(update_lock().try_lock_for(lock_wait)) {
    if (!locked_) agent_log("Update already in progress");
  }
  ~update_guard() {
    if (locked_) update_lock().unlock();
  }
  update_guard(const update_guard&) = delete;
  update_guard& operator=(const update_guard&) = delete;
  bool locked() const { return locked_; }

private:
  bool locked_;
};

void delete_new_version() { ini_write(state_file_path("agent-state"), "Update", "NewVer", std::nullopt); }

bool package_signature_verified(const std::string& path) {
  return update_package_trusted(path, settings_read_string("Update", "TrustedCAFile", "", 1024),
                                settings_read_string("Update", "TrustedSigner", "", 4096));
}

// Empty means the answer is detected from the process; a value overrides the detection.
std::optional<bool> forced_root_unit;

}  // namespace

// Splits the command setting into arguments: blanks separate them, double quotes group blanks.
std::vector<std::string> update_split_arguments(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, have = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone already starts an argument, so a pair of quotes with nothing between gives
      // an empty argument instead of none.
      have = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  // Also ends an argument whose closing quote is missing; it then runs to the end of the text.
  if (have) args.push_back(current);
  return args;
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, as find would then match forever.
std::string update_replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// For display only: quotes inside an argument are not escaped, so the line need not split back
// into the same arguments.
std::string update_join_for_log(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += a.find_first_of(" \t") == std::string::npos ? a : "\"" + a + "\"";
  }
  return line;
}

// Decides between the two ways install_update can finish: true hands the package to the root unit,
// false spawns the install command directly.
bool update_install_by_root_unit() {
  if (forced_root_unit) return *forced_root_unit;
  return service_started_by_manager() && !process_is_root();
}

void update_force_install_by_root_unit(std::optional<bool> value) { forced_root_unit = value; }

std::string update_inbox_folder() { return data_folder_path() + "/install"; }


// Recursive because the scheduler holds it while calling the check and the install, and the
// download holds it while calling install_update. Timed so that update_guard can give up waiting.
std::recursive_timed_mutex& update_lock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

// Succeeds only for status 200 with the body stored. The body is appended, so the callers pass a
// fresh buffer.
bool download_to_buffer(std::string_view url, text_buffer& out) {
  std::string url_text(url);
  agent_log("Downloading file %s", url_text.c_str());
  std::string headers = "User-Agent:" + settings_read_string("Cloud", "UserAgent", "zelkonecloud", 64) + "\r\n";
  http_conn conn;
  conn.stop = agent_stop_token();  // a stop or restart of the agent ends the download
  http_response response;
  int rc = http_client_request(conn, http_get, url, headers.c_str(), nullptr, nullptr, nullptr, 0, response);
  // Closed before the result is judged, so the early returns below need no cleanup.
  http_conn_close(conn);
  if (rc != http_ok) {
    agent_log("File download failed");
    return false;
  }
  if (response.status != 200) {
    agent_log("HTTP status = %d", response.status);
    agent_log("File download failed");
    return false;
  }
  if (out.append(response.body_view()) != 0) {
    agent_log("File download failed");
    return false;
  }
  return true;
}

// True only for a strictly newer version. An equal or older one removes NewVer, while a failed
// download or an unreadable version leaves it as it was.
bool check_for_update(const update_clock& clock) {
  update_guard guard;
  if (!guard.locked()) return false;
  // Taken before the download, so LastCheck records when the check began.
  int64_t now = update_current_time(clock);
  agent_log("Checking for update");
  bool newer = false;
  text_buffer content;
  if (download_to_buffer(update_url("AgentVersionURL", "ZELKAgent.txt"), content)) {
    auto found = update_parse_version(content.data);
    uint64_t own = 0;
    if (!found) {
      agent_log("No version found in the version file");
    } else if (!agent_product_version(own)) {
      agent_log("Own version unknown");
    } else if (*found > own) {
      std::string version = update_format_version(*found);
      state_write_string("agent-state", "Update", "NewVer", version);
      agent_log("Update v%s available", version.c_str());
      newer = true;
    } else {
      agent_log("No update available");
      delete_new_version();
    }
  }
  // Also after a failure, so a broken site is not asked again before the next interval.
  state_write_string("agent-state", "Update", "LastCheck", update_format_date(now));
  return newer;
}

bool check_for_update() { return check_for_update(update_system_clock()); }

// The lock is held across download and installation, so no other check or install can come in
// between.
bool download_and_install_update() {
  update_guard guard;
  if (!guard.locked()) return false;
  agent_log("Downloading new version");
  text_buffer content;
  if (!download_to_buffer(update_url("AgentInstallerURL", "ZELKAgent.msi"), content)) return false;
  return install_update(content.data);
}

// True means the installer was started or the package was handed over, not that the installation
// has finished.
bool install_update(std::string_view content) {
  update_guard guard;
  if (!guard.locked()) return false;
  std::string data_folder = data_folder_path();
  if (!is_directory(data_folder)) make_directory(data_folder);
  std::string folder = data_folder + "/updates";
  // The folder is looked for again after a failed creation, since another process may have made it
  // in the meantime.
  if (!is_directory(folder) && !make_directory(folder) && !is_directory(folder)) {
    agent_log("Failed to create folder %s", folder.c_str());
    return false;
  }
  std::string path = folder + "/ZELKAgent.msi";
  agent_log("Saving update to %s", path.c_str());
  std::string bytes(content);
  if (!file_write_atomic(path, bytes)) {
    agent_log("Failed to write %s", path.c_str());
    return false;
  }
  // The check works on a path, so it has to follow the write. A refused package gets no digest
  // record and is not handed on.
  if (!package_signature_verified(path)) return false;
  record_file_digest("ZELKAgent.msi", bytes);

  if (update_install_by_root_unit()) {
    // Without root's rights the agent only asks: the root unit watching the folder checks again and installs.
    std::string inbox = update_inbox_folder();
    if (!is_directory(inbox) && !make_directory(inbox) && !is_directory(inbox)) {
      agent_log("Failed to create folder %s", inbox.c_str());
      return false;
    }
    std::string staged = folder + "/ZELKAgent.msi.install";
    // Written beside the saved package and moved in whole, so the installer never sees a partial file.
    if (!file_write_atomic(staged, bytes) || !file_move(staged, inbox + "/ZELKAgent.msi")) {
      agent_log("Failed to hand the update to the installer unit");
      return false;
    }
    agent_log("Update handed to the installer unit");
    delete_new_version();
    return true;
  }
  // Split before %s is filled in, so a path with blanks stays one argument.
  std::vector<std::string> args = update_split_arguments(settings_read_string("Update", "InstallCommand", default_install_command()));
  for (auto& a : args) a = update_replace_all(a, "%s", path);
  agent_log("Execute \"%s\"", update_join_for_log(args).c_str());
  if (int error = process_spawn_detached(args); error != 0) {
    agent_log("Failed to create process %d", error);
    return false;
  }
  // Only a started installer makes the found version history; otherwise it stays on offer.
  delete_new_version();
  return true;
}
