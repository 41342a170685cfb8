/*
 * Keeps an ordered list of file names with flag bits, guarded by the list's own mutex. The public
 * functions take the lock, some handing over to the _locked helpers, which expect it to be held
 * already. Additions pass through one check that ignores case, which keeps names unique.
 */
#include "reader/sync_files.h"

#include <cstdio>

#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"

namespace {

sync_entry* find_locked(sync_file_list& list, const std::string& name) {
  // The pointer returned leads into the vector, so it is good only under the lock and until an
  // entry is added or erased.
  for (auto& e : list.entries)
    if (equals_nocase(e.name, name)) return &e;
  return nullptr;
}

bool add_locked(sync_file_list& list, const std::string& name, uint8_t flags) {
  if (name.empty() || name.size() > sync_name_max) return false;
  if (find_locked(list, name)) return false;
  list.entries.push_back({to_lower_ascii(name), flags});
  return true;
}

// Options are compared exactly as written between commas, so "ZELK, Reboot" sets only to_reader.
uint8_t parse_options(const std::string& value) {
  uint8_t flags = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string option = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (equals_nocase(option, "ZELK")) flags |= sync_to_reader;
    if (equals_nocase(option, "Reboot")) flags |= sync_reboot;
    if (comma == std::string::npos) break;
    // After a trailing comma start equals value.size(), which substr accepts; the last option is
    // then empty and matches nothing.
    start = comma + 1;
  }
  return flags;
}

}  // namespace

bool sync_files_init(sync_file_list& list) {
  // Held to the end, so the entries below must go through add_locked; sync_files_add would lock
  // the same std::mutex again.
  std::lock_guard<std::mutex> guard(list.mutex);
  list.entries.clear();
  add_locked(list, "config.txt", sync_permanent | sync_to_reader);
  const uint8_t firmware = sync_permanent | sync_to_reader | sync_reboot;
  add_locked(list, "firmware.dat", firmware);
  add_locked(list, "zelkware.dat", firmware);
  char name[32];
  for (unsigned i = 1; i <= 6; ++i) {
    // "private1.pem" is exactly 12 characters, the limit; a two-digit number would make add_locked
    // refuse the name.
    std::snprintf(name, sizeof name, "private%u.pem", i);
    add_locked(list, name, firmware);
  }
  for (unsigned i = 1; i <= 9; ++i) {
    std::snprintf(name, sizeof name, "appkey%u.txt", i);
    add_locked(list, name, firmware);
  }

  std::string section = settings_read_string("Cloud", "SyncFiles", "", 128);
  if (section.empty()) return true;
  agent_log("Adding sync files from \"%s\"", section.c_str());
  for (const auto& [key, raw] : settings_section_entries(section)) {
    if (key.size() > sync_name_max) continue;
    std::string value = cut(raw, 1023);
    agent_log("  %s=%s", key.c_str(), value.c_str());
    // A key that repeats a listed name is refused, so a section can not change the flags of a
    // built-in entry.
    add_locked(list, key, parse_options(value));
  }
  return true;
}

bool sync_files_add(sync_file_list& list, const std::string& name, uint8_t flags) {
  std::lock_guard<std::mutex> guard(list.mutex);
  return add_locked(list, name, flags);
}

bool sync_files_entry_at(sync_file_list& list, size_t index, sync_entry& out) {
  std::lock_guard<std::mutex> guard(list.mutex);
  if (index >= list.entries.size()) return false;
  out = list.entries[index];
  return true;
}

bool sync_files_set_flags(sync_file_list& list, const std::string& name, uint8_t set, uint8_t clear) {
  std::lock_guard<std::mutex> guard(list.mutex);
  sync_entry* e = find_locked(list, name);
  if (!e) return false;
  // Clear wins over set: flags 0x03 with set 0x08 and clear 0x08 stay 0x03.
  e->flags = static_cast<uint8_t>((e->flags | set) & ~clear);
  return true;
}

bool sync_files_set_pending(sync_file_list& list, const std::string& name) {
  return sync_files_set_flags(list, name, sync_pending, 0);
}

bool sync_files_clear_pending(sync_file_list& list, const std::string& name) {
  return sync_files_set_flags(list, name, 0, sync_pending);
}

bool sync_files_remove(sync_file_list& list, const std::string& name) {
  std::lock_guard<std::mutex> guard(list.mutex);
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    if (!equals_nocase(it->name, name)) continue;
    if (it->flags & sync_permanent) return false;
    // Later entries move down one index, which matters to a caller walking the list with
    // sync_files_entry_at.
    list.entries.erase(it);
    return true;
  }
  return false;
}

void sync_files_free(sync_file_list& list) {
  std::lock_guard<std::mutex> guard(list.mutex);
  list.entries.clear();
}
