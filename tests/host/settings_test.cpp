#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/settings.h"
#include "platform/fs.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

using testenv::read_file;
using testenv::write_file;

TEST(SettingsNumbers, ParsesLikeUnsignedLong) {
  testenv::data_folder data;
  struct {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"42", 42},       {"abc", 0},          {" 42x", 42},          {"-1", 4294967295u}, {"+7", 7},
      {"4294967295", 4294967295u}, {"99999999999", 4294967295u}, {"-2", 4294967294u}, {"", 0}, {"0012", 12},
  };
  for (const auto& c : cases) {
    write_file(data.settings(), std::string("[N]\nv=") + c.text + "\n");
    EXPECT_EQ(settings_read_uint("N", "v", 5), c.expected) << "text '" << c.text << "'";
  }
  EXPECT_EQ(settings_read_uint("N", "missing", 5), 5u);
}

TEST(SettingsFile, MissingFileGivesDefaultsAndDefaultKey) {
  testenv::data_folder data(false);
  EXPECT_EQ(settings_read_string("ZELK", "Port", "none"), "none");
  std::string key;
  ASSERT_TRUE(settings_key_at(0, "ZELKs", "ZELK", key));
  EXPECT_EQ(key, "ZELK");
  EXPECT_FALSE(settings_key_at(1, "ZELKs", "ZELK", key));
  EXPECT_EQ(settings_read_string("ZELKs", key, "ZELK"), "ZELK");
  // The settings operations never create the folder, so a write fails until it exists.
  EXPECT_FALSE(settings_write_string("A", "b", "c"));
  EXPECT_FALSE(std::filesystem::exists(data.path()));
}

TEST(SettingsFile, KeysInFileOrderCaseInsensitiveTrimmed) {
  testenv::data_folder data;
  write_file(data.settings(),
             "; comment kept\n[ZELKs]\na = Front\nb=Back  \n\n[front]\nPORT = /dev/ttyS1\n[Other]\nx=1\n");
  std::vector<std::string> names;
  std::string key;
  for (size_t i = 0; settings_key_at(i, "zelks", "ZELK", key); ++i) names.push_back(settings_read_string("ZELKs", key, ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Front", "Back"}));
  EXPECT_EQ(settings_read_string("FRONT", "port", ""), "/dev/ttyS1");
  EXPECT_EQ(settings_sections(), (std::vector<std::string>{"ZELKs", "front", "Other"}));
  EXPECT_EQ(settings_read_string("Front", "Port", "", 6), "/dev/");  // cut to the buffer

  ASSERT_TRUE(settings_write_string("front", "Baudrate", "9600"));  // new key joins its section
  ASSERT_TRUE(settings_write_uint("FRONT", "port", 3));             // existing key keeps its spelling
  ASSERT_TRUE(settings_delete_key("zelks", "A"));
  std::string text = read_file(data.settings());
  EXPECT_EQ(text, "; comment kept\n[ZELKs]\nb=Back  \n\n[front]\nPORT=3\nBaudrate=9600\n[Other]\nx=1\n");
  ASSERT_TRUE(settings_delete_section("Other"));
  EXPECT_EQ(settings_sections(), (std::vector<std::string>{"ZELKs", "front"}));
  auto entries = settings_section_entries("front");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"Baudrate", "9600"}));
}

TEST(SettingsFile, EditOnDiskSeenAtNextRead) {
  testenv::data_folder data;
  write_file(data.settings(), "[Log]\nTimestamp=a\n");
  EXPECT_EQ(settings_read_string("Log", "Timestamp", ""), "a");
  // Same size, rewritten in place: the next read must still see it.
  write_file(data.settings(), "[Log]\nTimestamp=b\n");
  EXPECT_EQ(settings_read_string("Log", "Timestamp", ""), "b");
  std::filesystem::remove(data.settings());
  EXPECT_EQ(settings_read_string("Log", "Timestamp", "gone"), "gone");
  std::filesystem::create_directory(data.settings());  // a folder in the file's place reads as no file
  EXPECT_EQ(settings_read_string("Log", "Timestamp", "dir"), "dir");
}

TEST(SettingsFile, ReadScopeKeepsOneViewAndSeesItsOwnWrites) {
  testenv::data_folder data;
  write_file(data.settings(), "[A]\nk=1\n");
  {
    ini_read_scope outer;
    EXPECT_NE(ini_read_scope::current(), 0u);
    EXPECT_EQ(settings_read_string("A", "k", ""), "1");
    write_file(data.settings(), "[A]\nk=2\n");  // an edit by hand while a request is handled
    {
      ini_read_scope inner;  // nested: the outer one decides
    }
    EXPECT_EQ(settings_read_string("A", "k", ""), "1");
    // A write through this thread is seen at once, with the edit on disk it was made over.
    ASSERT_TRUE(settings_write_string("A", "j", "x"));
    EXPECT_EQ(settings_read_string("A", "k", ""), "2");
    EXPECT_EQ(settings_read_string("A", "j", ""), "x");
    // A state file that does not exist yet: the folders are made, then the write is seen.
    std::filesystem::remove_all(data.path() + "/state");
    EXPECT_EQ(state_read_string("S1", "s", "v", "none"), "none");
    EXPECT_TRUE(std::filesystem::is_directory(data.path() + "/state"));
    ASSERT_TRUE(state_write_string("S1", "s", "v", "set"));
    EXPECT_EQ(state_read_string("S1", "s", "v", "none"), "set");
    // Another thread has no scope and reads the file afresh.
    std::string seen;
    std::thread([&] { seen = settings_read_string("A", "k", ""); }).join();
    EXPECT_EQ(seen, "2");
    write_file(data.settings(), "[A]\nk=3\n");
    EXPECT_EQ(settings_read_string("A", "k", ""), "2");
  }
  EXPECT_EQ(ini_read_scope::current(), 0u);
  EXPECT_EQ(settings_read_string("A", "k", ""), "3");  // after the scope, every read looks again
}

TEST(StateFiles, ReadCreatesFoldersAndFallbackRule) {
  testenv::data_folder data(false);
  EXPECT_EQ(state_read_string("ABC123", "status", "LEDOnline", "x"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(data.path() + "/state"));
  ASSERT_TRUE(state_write_string("ABC123", "status", "LEDOnline", "1EBBCF"));
  EXPECT_TRUE(std::filesystem::exists(data.state("ABC123")));
  EXPECT_EQ(state_read_uint("agent-state", "Suspend", "Front", 0), 0u);

  write_file(data.settings(), "[Cloud]\nLEDOnline=00FF00\nLEDNoCloud=\n");
  EXPECT_EQ(reader_cloud_value("ABC123", "status", "LEDOnline", "LEDOnline", "def"), "1EBBCF");
  ASSERT_TRUE(state_write_string("ABC123", "status", "LEDOnline", ""));
  EXPECT_EQ(reader_cloud_value("ABC123", "status", "LEDOnline", "LEDOnline", "def"), "00FF00");
  EXPECT_EQ(reader_cloud_value("ABC123", "status", "LEDNoCloud", "LEDNoCloud", "FF0000,3000,3000,5"),
            "FF0000,3000,3000,5");
}

TEST(StateFiles, NamesThatLeaveTheStateFolderAreRefused) {
  testenv::data_folder data;
  for (const char* name : {"", ".", "..", "../escape", "a/b", "a\\b", "tab\tname"}) {
    EXPECT_FALSE(state_write_string(name, "s", "k", "v")) << name;
    EXPECT_EQ(state_read_string(name, "s", "k", "def"), "def") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/escape.ini"));
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/state/.ini"));
  EXPECT_TRUE(state_write_string("SER-1.2", "s", "k", "v"));
}

// A reader's serial names its state file: one that would be the agent's own state file (in any spelling
// Windows takes as the same name) is refused like one that leaves the folder.
TEST(StateFiles, ReaderSerialThatNamesTheAgentsStateIsRefused) {
  struct {
    const char* serial;
    bool usable;
  } cases[] = {
      {"ABC123", true},       {"SER-1.2", true},     {"agent-state2", true},   {"my-agent-state", true},
      {"agent-state", false}, {"AGENT-State", false}, {"agent-state.", false}, {"agent-state . ", false},
      {"../agent-state", false}, {"", false}, {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_serial_usable(c.serial), c.usable) << '"' << c.serial << '"';
}

TEST(HostFacts, OsNameAndVersion) {
  std::string dir = testenv::make_temp_dir();
  std::string file = dir + "/os-release";
  setenv("ZELK_OS_RELEASE", file.c_str(), 1);
  std::string name;
  write_file(file, "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
  ASSERT_TRUE(os_product_name(name));
  EXPECT_EQ(name, "Debian GNU/Linux 12 (bookworm)");
  write_file(file, "NAME=Arch Linux\nID=arch\n");
  ASSERT_TRUE(os_product_name(name));
  EXPECT_EQ(name, "Arch Linux");  // no trailing blank without a version
  std::filesystem::remove(file);
  EXPECT_FALSE(os_product_name(name));
  unsetenv("ZELK_OS_RELEASE");
  std::filesystem::remove_all(dir);

  uint64_t version = 0;
  ASSERT_TRUE(agent_product_version(version));
  EXPECT_EQ(agent_version_text(), "1.0.0.0");
}

// Another process of this very program running one of the disabled cases below, which are there for it only.
testenv::child_process child_of_this_program(const std::string& test, bool pipe_stdin = false) {
  testenv::child_options options;
  options.pipe_stdin = pipe_stdin;
  options.quiet = true;
  // The program's path, not /proc/self/exe itself: under an emulator that link names the emulator.
  return testenv::child_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test},
      options);
}

TEST(SettingsChild, DISABLED_WritesChildKeys) {
  for (int i = 0; i < 40; ++i) settings_write_uint("Child", "k" + std::to_string(i), uint32_t(i));
}

TEST(SettingsChild, DISABLED_WaitsForItsInputToEnd) {
  while (std::getchar() != EOF) {
  }
}

// Threads of this process and a second process write the same file at once: no value is lost
// and no reader ever sees a torn file.
TEST(SettingsConcurrency, WritersInTwoProcessesAndReadersLoseNothing) {
  testenv::data_folder data;
  constexpr int per_writer = 40;
  write_file(data.settings(), "[Fixed]\nvalue=constant\n");

  testenv::child_process child = child_of_this_program("SettingsChild.DISABLED_WritesChildKeys");
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      if (settings_read_string("Fixed", "value", "") != "constant") ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < per_writer; ++i)
        settings_write_uint("T" + std::to_string(w), "k" + std::to_string(i), uint32_t(i));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(child.wait_exit(60000));
  EXPECT_TRUE(child.exited_with(0));
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  for (const char* section : {"T0", "T1", "T2", "Child"})
    for (int i = 0; i < per_writer; ++i)
      ASSERT_EQ(settings_read_uint(section, "k" + std::to_string(i), 999), uint32_t(i)) << section << i;
  // No temporary files are left behind.
  for (auto& e : std::filesystem::directory_iterator(data.path()))
    EXPECT_EQ(e.path().filename(), "ZELKAgent.ini");
}

// A CR or LF written as it stands would end the line early and could add keys or whole sections.
TEST(SettingsFile, LineBreaksAndNulAreRefused) {
  testenv::data_folder data;
  write_file(data.settings(), "[A]\nk=1\n");
  const std::string before = read_file(data.settings());
  testenv::log_capture log;
  const std::string bad[] = {"x\ny", "x\r\n[Evil]\nk=2", "x\ry", std::string("x\0y", 3)};
  for (const auto& text : bad) {
    EXPECT_FALSE(settings_write_string(text, "k", "v"));
    EXPECT_FALSE(settings_write_string("A", text, "v"));
    EXPECT_FALSE(settings_write_string("A", "k", text));
    EXPECT_FALSE(state_write_string("S1", "A", "k", text));
    EXPECT_FALSE(settings_delete_section(text));
  }
  EXPECT_EQ(read_file(data.settings()), before);
  EXPECT_EQ(settings_sections(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(log.count("Settings write refused"), 4u * 5u) << log.all();
  EXPECT_TRUE(settings_write_string("A", "k", "tab\tand blanks"));  // other control characters are data
}

// Another process (or another writer) holding the folder lock past the wait: the write fails rather
// than racing it. flock locks of two opens conflict even within one process.
TEST(SettingsFile, WriteFailsWhenTheFolderLockStaysTaken) {
  testenv::data_folder data;
  write_file(data.settings(), "[A]\nk=1\n");
  testenv::log_capture log;
  {
    file_lock held(data.path());
    ASSERT_TRUE(held.locked());
    EXPECT_FALSE(settings_write_string("A", "k", "2"));
  }
  EXPECT_EQ(read_file(data.settings()), "[A]\nk=1\n");
  EXPECT_EQ(log.count("stayed locked"), 1u) << log.all();
  EXPECT_TRUE(settings_write_string("A", "k", "4"));
  EXPECT_EQ(settings_read_string("A", "k", ""), "4");
}

namespace {
// A file system with whole-second timestamps and no change time (FAT, network shares, old kernels).
bool coarse_stamp(const std::string& path, file_stamp& out) {
  if (!file_stamp_get(path, out)) return false;
  out.mtime_ns -= out.mtime_ns % 1000000000;
  out.ctime_ns = 0;
  return true;
}
}  // namespace

// Rewritten in place with the same size within one timestamp tick of a read: the stamp is the same,
// so only the age of the timestamp tells that the cached copy may be stale.
TEST(SettingsFile, SameSizeRewriteWithinOneTickIsSeen) {
  testenv::data_folder data;
  ini_set_stamp_reader_for_tests(coarse_stamp);
  for (int i = 0; i < 20; ++i) {
    const std::string value = i % 2 ? "odd" : "eve";
    std::ofstream(data.settings(), std::ios::binary | std::ios::trunc) << "[A]\nk=" << value << "\n";
    ASSERT_EQ(settings_read_string("A", "k", ""), value) << "rewrite " << i;
  }
  ini_set_stamp_reader_for_tests(nullptr);
}

TEST(SettingsFile, OnePairOfDoubleQuotesIsDropped) {
  testenv::data_folder data;
  struct {
    const char* stored;
    const char* read;
  } cases[] = {
      {"\"quoted\"", "quoted"}, {"  \"blank inside \"  ", "blank inside "}, {"\"\"", ""},
      {"\"\"two\"\"", "\"two\""}, {"\"", "\""}, {"\"open", "\"open"}, {"close\"", "close\""},
      {"a\"b\"", "a\"b\""}, {"'single'", "'single'"},
  };
  std::string text = "[Q]\n";
  for (size_t i = 0; i < std::size(cases); ++i) text += "k" + std::to_string(i) + "=" + cases[i].stored + "\n";
  write_file(data.settings(), text);
  auto entries = settings_section_entries("Q");
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(settings_read_string("Q", "k" + std::to_string(i), "<none>"), cases[i].read) << cases[i].stored;
    EXPECT_EQ(entries[i].second, cases[i].read) << cases[i].stored;
  }
  EXPECT_EQ(settings_read_uint("Q", "missing", 3), 3u);
  write_file(data.settings(), "[Q]\nn=\"42\"\n");
  EXPECT_EQ(settings_read_uint("Q", "n", 0), 42u);
}

namespace {
std::atomic<uint64_t> fake_tick{1'000'000};
uint64_t fake_tick_source() { return fake_tick.load(); }
}  // namespace

// The wall clock was set back after the file was written, so the file's times lie ahead of now. The
// cached copy is trusted once a read made a while later (on the monotonic clock) finds the same text;
// an edit is still seen at once.
TEST(SettingsFile, FileTimesAheadOfTheClockStillHitTheCache) {
  namespace fs = std::filesystem;
  testenv::data_folder data;
  ini_set_tick_source_for_tests(fake_tick_source);
  auto write_ahead = [&](const std::string& text) {
    write_file(data.settings(), text);
    fs::last_write_time(data.settings(), fs::file_time_type::clock::now() + std::chrono::hours(24));
  };
  write_ahead("[A]\nk=1\n");
  EXPECT_EQ(settings_read_string("A", "k", ""), "1");
  fake_tick += 2500;
  EXPECT_EQ(settings_read_string("A", "k", ""), "1");
  uint64_t reads = ini_file_reads();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(settings_read_string("A", "k", ""), "1");
  EXPECT_EQ(ini_file_reads() - reads, 0u) << "the file was opened at every read";

  write_ahead("[A]\nk=2\n");  // same size, new file: another stamp
  EXPECT_EQ(settings_read_string("A", "k", ""), "2");
  ini_set_tick_source_for_tests(nullptr);
}

// Temporary files of writes that a crash cut short go at the next start; those of writes still under
// way stay, whoever makes them.
TEST(LeftoverTempFiles, OnlyThoseWhoseWriterIsGoneAreRemoved) {
  namespace fs = std::filesystem;
  testenv::data_folder data;
  fs::create_directories(data.path() + "/state/outbox/front");
  // Child processes in their own group, ended with the test: one of this program, one of another.
  testenv::child_process same = child_of_this_program("SettingsChild.DISABLED_WaitsForItsInputToEnd", true);
  testenv::child_process other({"sleep", "60"});
  testenv::child_process ended({"true"});
  ASSERT_TRUE(same.started() && other.started() && ended.started());
  const pid_t gone = ended.pid();
  ASSERT_TRUE(ended.wait_exit(10000));
  // The other program has started once its executable is no longer this one.
  ASSERT_TRUE(testenv::eventually([&] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe", ec);
    return !ec && exe != fs::read_symlink("/proc/self/exe");
  }, 5000, 10));

  const std::string self = std::to_string(::getpid());
  struct row {
    std::string path;
    bool removed;
  } rows[] = {
      {data.settings() + ".tmp" + std::to_string(gone) + "_3", true},
      {data.path() + "/state/agent-state.ini.tmp" + std::to_string(other.pid()) + "_0", true},
      {data.path() + "/state/outbox/front/0000000000000001.tap.tmp" + self + "_7", true},
      {data.path() + "/state/outbox/front/0000000000000002.tap.tmp" + std::to_string(same.pid()) + "_1", false},
      {data.path() + "/state/ABC.ini.tmp" + std::to_string(same.pid()) + "_2", true},  // far too old
      {data.settings() + ".tmpx_1", false},
      {data.path() + "/notes.tmp", false},
      {data.settings() + ".tmp12_", false},
  };
  for (const auto& r : rows) write_file(r.path, "x");
  fs::last_write_time(data.path() + "/state/ABC.ini.tmp" + std::to_string(same.pid()) + "_2",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  testenv::log_capture log;
  EXPECT_EQ(remove_leftover_temp_files(), 4u);
  for (const auto& r : rows) EXPECT_EQ(fs::exists(r.path), !r.removed) << r.path;
  EXPECT_TRUE(log.has("Removed 4 temporary files left by interrupted writes")) << log.all();
}
