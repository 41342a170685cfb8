// The per-reader list of files kept in sync from the cloud.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/log.h"
#include "reader/sync_files.h"
#include "support/temp_env.h"

namespace {

// Checks the list that sync_files_init builds from built-in names and the settings section named
// by SyncFiles, then the later edits to it. Each test runs init on a fresh list and reads it back
// by index until the getter returns false. That snapshot is a copy, so a new one is taken after an
// edit to see its effect.
std::vector<sync_entry> entries(sync_file_list& list) {
  std::vector<sync_entry> out;
  sync_entry e;
  for (size_t i = 0; sync_files_entry_at(list, i, e); ++i) out.push_back(e);
  return out;
}

// Compares case-sensitively, so callers look names up in lower case, the form the list stores. The
// pointer goes into the caller's vector: one found in a temporary snapshot is good only within
// that expression.
const sync_entry* find(const std::vector<sync_entry>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(SyncFiles, BuiltInsThenSettingsEntries) {
  testenv::data_folder data;
  testenv::write_file(data.settings(),
                      "[Cloud]\nSyncFiles=Extra\n"
                      "[Extra]\n"
                      "kbmap.txt=ZELK,Reboot\n"
                      "Spaced.TXT=ZELK, Reboot\n"
                      "config.txt=Reboot\n"
                      "plain.bin=\n"
                      "much-too-long-name.txt=ZELK\n"
                      "KBMAP.TXT=Reboot\n");
  std::vector<std::string> log;
  agent_log_set_observer([&](const std::string& line) { log.push_back(line); });
  sync_file_list list;
  ASSERT_TRUE(sync_files_init(list));
  // The observer captures the local log by reference, so it must not outlive this test.
  agent_log_set_observer({});

  std::vector<sync_entry> got = entries(list);
  const uint8_t builtin = sync_permanent | sync_to_reader | sync_reboot;
  // Built-ins come first, and config.txt keeps its flags without sync_reboot although the settings
  // say config.txt=Reboot: a duplicate name changes nothing.
  std::vector<std::pair<std::string, uint8_t>> expected = {{"config.txt", sync_permanent | sync_to_reader},
                                                           {"firmware.dat", builtin},
                                                           {"zelkware.dat", builtin}};
  for (int i = 1; i <= 6; ++i) expected.push_back({"private" + std::to_string(i) + ".pem", builtin});
  for (int i = 1; i <= 9; ++i) expected.push_back({"appkey" + std::to_string(i) + ".txt", builtin});
  expected.push_back({"kbmap.txt", sync_to_reader | sync_reboot});
  expected.push_back({"spaced.txt", sync_to_reader});  // " Reboot" is not "Reboot"
  // An empty value still adds the entry, with no flags. The 22-character name and the second
  // KBMAP.TXT add none, so 18 built-ins and 3 settings entries make 21.
  expected.push_back({"plain.bin", 0});
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].first);
    EXPECT_EQ(got[i].flags, expected[i].second) << got[i].name;
  }
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Adding sync files from \"Extra\"");
  EXPECT_EQ(log[1], "  kbmap.txt=ZELK,Reboot");
}

TEST(SyncFiles, AddRemoveAndPendingMarks) {
  testenv::data_folder data;
  sync_file_list list;
  ASSERT_TRUE(sync_files_init(list));
  size_t base = entries(list).size();

  EXPECT_TRUE(sync_files_add(list, "KeyMap.TXT", sync_to_reader));
  EXPECT_FALSE(sync_files_add(list, "keymap.txt", sync_reboot)) << "names are unique without case";
  EXPECT_FALSE(sync_files_add(list, "", sync_to_reader));
  // The limit is 12 characters: this name has 13, the next one exactly 12.
  EXPECT_FALSE(sync_files_add(list, "thirteen.char", sync_to_reader));
  EXPECT_TRUE(sync_files_add(list, "twelve.chars", 0));
  auto got = entries(list);
  ASSERT_EQ(got.size(), base + 2);
  ASSERT_NE(find(got, "keymap.txt"), nullptr);
  EXPECT_EQ(find(got, "keymap.txt")->flags, sync_to_reader);

  EXPECT_TRUE(sync_files_set_pending(list, "CONFIG.TXT"));
  EXPECT_TRUE(find(entries(list), "config.txt")->flags & sync_pending);
  EXPECT_TRUE(sync_files_clear_pending(list, "config.txt"));
  // Clearing takes away just the pending bit; the flags from init must survive.
  EXPECT_EQ(find(entries(list), "config.txt")->flags, sync_permanent | sync_to_reader);
  EXPECT_FALSE(sync_files_clear_pending(list, "absent.txt"));

  EXPECT_FALSE(sync_files_remove(list, "firmware.dat")) << "built-in entries stay";
  EXPECT_TRUE(sync_files_remove(list, "KEYMAP.txt"));
  EXPECT_FALSE(sync_files_remove(list, "keymap.txt"));
  // Two names were added and one removed, so twelve.chars is what remains above the base.
  EXPECT_EQ(entries(list).size(), base + 1);
}

}  // namespace
