#pragma once
// The list of files a reader keeps in sync with the cloud. The reader instance owns one; the cloud
// poll adds keyboard-map entries and sets pending marks, the reader task clears them after a write.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr uint8_t sync_permanent = 0x01;  // built in; never removed
constexpr uint8_t sync_to_reader = 0x02;  // written onto the reader when it changes
constexpr uint8_t sync_reboot = 0x04;     // the reader is rebooted after the file was queued
constexpr uint8_t sync_pending = 0x08;    // an update is queued and not finished yet

constexpr size_t sync_name_max = 12;

struct sync_entry {
  std::string name;  // lower case, at most 12 characters, unique without case
  uint8_t flags = 0;
};

struct sync_file_list {
  std::mutex mutex;
  std::vector<sync_entry> entries;  // in the order added
};

// Adds the built-in entries, then those of the settings section named by [Cloud] SyncFiles.
bool sync_files_init(sync_file_list& list);
// Appends `name` (stored in lower case). False when it is empty, longer than 12 characters or listed.
bool sync_files_add(sync_file_list& list, const std::string& name, uint8_t flags);
// Copy of the entry at `index`; false past the end.
bool sync_files_entry_at(sync_file_list& list, size_t index, sync_entry& out);
// Sets or clears flag bits of the entry named `name` (any case); false when there is none.
bool sync_files_set_flags(sync_file_list& list, const std::string& name, uint8_t set, uint8_t clear);
bool sync_files_set_pending(sync_file_list& list, const std::string& name);
bool sync_files_clear_pending(sync_file_list& list, const std::string& name);
// Removes the entry named `name` unless it is permanent; true when removed.
bool sync_files_remove(sync_file_list& list, const std::string& name);
void sync_files_free(sync_file_list& list);
