/*
 * Sweeps a folder for temporary files left by writers that are gone, and keeps the register that
 * protects writes under way in this process. A writer registers its path before creating the file
 * and takes it out when finished; the sweep reads the process id from each file name and consults
 * the register only for its own id. Other ids are judged by the program they run now and, if need
 * be, by file age.
 */
#include "platform/common/temp_files.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/fs.h"
#include "platform/process.h"

namespace {
std::mutex in_flight_mutex;
std::multiset<std::string> in_flight;

// The process id of "<target>.tmp<pid>_<n>", or none when the name is not of that form.
bool temp_writer_pid(std::string_view name, uint64_t& pid) {
  // For "a.json.tmp812_3" the part after the last ".tmp" is "812_3", which gives 812. Both sides
  // of the underscore must be digits, so a second underscore fails too.
  size_t at = name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 4);
  size_t underscore = rest.find('_');
  if (underscore == 0 || underscore == std::string_view::npos || underscore + 1 == rest.size()) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (i == underscore) continue;
    if (c < '0' || c > '9') return false;
    if (i < underscore) {
      // Stops before value * 10 + 9 could wrap round to some other process's id.
      if (value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + uint64_t(c - '0');
    }
  }
  pid = value;
  return true;
}
}  // namespace

void temp_file_begin(const std::string& path) {
  std::lock_guard guard(in_flight_mutex);
  in_flight.insert(path);
}

void temp_file_end(const std::string& path) {
  std::lock_guard guard(in_flight_mutex);
  auto it = in_flight.find(path);
  if (it != in_flight.end()) in_flight.erase(it);
}

size_t remove_stale_temp_files(const std::string& folder, int64_t max_age_s) {
  namespace fs = std::filesystem;
  std::error_code ec;
  size_t removed = 0;
  const uint64_t self = current_process_id();
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string path = entry.path().string();
    uint64_t pid = 0;
    if (!temp_writer_pid(entry.path().filename().string(), pid)) continue;
    bool stale = false;
    if (pid == self) {
      std::lock_guard guard(in_flight_mutex);
      // Paths are compared as plain strings, so folder has to be spelled as in the paths the
      // writers register.
      stale = in_flight.count(path) == 0;
    } else {
      process_kind kind = process_kind_of(pid);
      if (kind == process_kind::gone || kind == process_kind::other_program) {
        stale = true;
      } else {
        // A live writer of this program (or one that may not be looked at): only when far too old.
        file_stamp stamp;
        // A file whose stamp cannot be read is kept. The default of 3600 s becomes
        // 3,600,000,000,000 ns here.
        stale = file_stamp_get(path, stamp) && file_time_now_ns() - stamp.mtime_ns > max_age_s * 1'000'000'000;
      }
    }
    std::error_code rm_ec;
    if (stale && fs::remove(entry.path(), rm_ec)) ++removed;
  }
  return removed;
}
