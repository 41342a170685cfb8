#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "host/log.h"
#include "support/temp_env.h"

using testenv::read_file;
using testenv::write_file;

namespace {
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}
}  // namespace

TEST(Log, PrefixFormatsAndFileOutput) {
  testenv::data_folder data;
  std::string log = data.path() + "/agent.log";
  write_file(data.settings(), "[Log]\nFileName=" + log + "\n");
  agent_log("Starting %s", "agent");
  write_file(data.settings(), "[Log]\nFileName=" + log + "\nTimestamp=\n");
  agent_log("plain");
  write_file(data.settings(), "[Log]\nFileName=" + log + "\nTimestamp=%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y\n");
  agent_log("too long a prefix");
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: Starting agent"));
  EXPECT_EQ(lines[1], "plain");
  EXPECT_EQ(lines[2], "too long a prefix");  // a prefix that does not fit 64 characters is dropped
}

TEST(Log, LongMessagesAndFileSwitch) {
  testenv::data_folder data;
  std::string first = data.path() + "/first.log", second = data.path() + "/second.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + first + "\n");
  std::string m127(127, 'a'), m500(500, 'b');
  agent_log("%s", m127.c_str());
  agent_log("%s", m500.c_str());
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + second + "\n");
  agent_log("after switch");
  EXPECT_EQ(read_file(first), m127 + "\n" + m500 + "\n");
  EXPECT_EQ(read_file(second), "after switch\n");
  // A file in a folder that does not exist: standard output still gets the line, nothing breaks.
  write_file(data.settings(), "[Log]\nFileName=" + data.path() + "/nope/x.log\n");
  testing::internal::CaptureStdout();
  agent_log("still here");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("still here\n"), std::string::npos);
}

TEST(Log, ConcurrentLinesNeverMix) {
  testenv::data_folder data;
  std::string log = data.path() + "/c.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\n");
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::string body(200, char('A' + t));
      for (int i = 0; i < 50; ++i) agent_log("%s", body.c_str());
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  auto lines = lines_of(read_file(log));
  EXPECT_GT(lines.size(), 0u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 200u);
    EXPECT_EQ(l.find_first_not_of(l[0]), std::string::npos) << "mixed line";
  }
}

TEST(Log, ObserverSeesMessages) {
  testenv::data_folder data;
  std::vector<std::string> seen;
  agent_log_set_observer([&](const std::string& line) { seen.push_back(line); });
  testing::internal::CaptureStdout();
  agent_log("one %d", 1);
  testing::internal::GetCapturedStdout();
  agent_log_set_observer({});
  EXPECT_EQ(seen, std::vector<std::string>{"one 1"});
}

// Text from outside cannot forge lines: every call is one line, control characters are escaped, URL
// credentials masked, and long outside text cut with a marker.
TEST(Log, OneLinePerCallWhateverTheText) {
  testenv::data_folder data;
  std::string log = data.path() + "/agent.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\n");
  struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"JSON error before: x\n2026-01-01 00:00:00: Agent stopped", "JSON error before: x\\n2026-01-01 00:00:00: Agent stopped"},
      {"a\r\nb\tc\x1b[2Jd\x7f", "a\\r\\nb\\x09c\\x1B[2Jd\\x7F"},
      {"trailing break\n", "trailing break"},
      {"Sending to \"https://user:pa55@tap.example:8443/t?x=1\":", "Sending to \"https://***@tap.example:8443/t?x=1\":"},
      {"Send tap to \"http://token@h/p\" and ftp://a:b@c", "Send tap to \"http://***@h/p\" and ftp://***@c"},
      {"plain http://host/path@x stays", "plain http://host/path@x stays"},
      {std::string(5000, 'z'), std::string(4096, 'z') + "...(904 more characters)"},
  };
  for (const auto& c : cases) agent_log("%s", c.message.c_str());
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
  EXPECT_EQ(log_excerpt(std::string(350, 'q')), std::string(300, 'q') + "...(50 more characters)");
  EXPECT_EQ(log_excerpt("short"), "short");
}

namespace {
std::vector<std::string> rotated_files(const std::string& log, int upto) {
  std::vector<std::string> out;
  for (int i = 0; i <= upto; ++i) {
    std::string name = i == 0 ? log : log + "." + std::to_string(i);
    if (std::filesystem::exists(name)) out.push_back(name);
  }
  return out;
}
}  // namespace

// Several threads log while the file is rotated under them: every line that was logged is found whole in
// exactly one file, no file grows past MaxSize, and no more than Keep old files stay.
TEST(Log, RotationUnderThreadsKeepsEveryLineWhole) {
  testenv::data_folder data;
  std::string log = data.path() + "/r.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\nMaxSize=4000\nKeep=3\n");
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  agent_log_set_observer([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(seen_mutex);
    seen.push_back(line);
  });
  testing::internal::CaptureStdout();
  auto run = [&](int threads, int per_thread, const char* tag) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([=] {
        for (int i = 0; i < per_thread; ++i) {
          agent_log("%s t%d line %03d %s", tag, t, i, std::string(30, char('a' + t)).c_str());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    for (auto& th : pool) th.join();
  };
  run(4, 50, "first");  // under 10 KB: rotates once or twice, nothing falls off yet
  testing::internal::GetCapturedStdout();

  auto files = rotated_files(log, 10);
  EXPECT_GE(files.size(), 2u);
  EXPECT_LE(files.size(), 3u);
  std::multiset<std::string> in_files;
  for (const auto& f : files) {
    std::string text = read_file(f);
    EXPECT_LE(text.size(), 4000u) << f;
    ASSERT_FALSE(text.empty()) << f;
    EXPECT_EQ(text.back(), '\n') << f;
    for (const auto& line : lines_of(text)) {
      // "first t<digit> line <3 digits> " and one letter a-d 30 times: a line whole, never two mixed.
      EXPECT_THAT(line, testing::MatchesRegex("first t[0-9] line [0-9]{3} (a{30}|b{30}|c{30}|d{30})"));
      in_files.insert(line);
    }
  }
  {
    std::lock_guard<std::mutex> guard(seen_mutex);
    EXPECT_GT(seen.size(), 100u);  // a line may be dropped when the log is busy, but then nowhere
    EXPECT_EQ(in_files, std::multiset<std::string>(seen.begin(), seen.end()));
  }

  // Much more than fits: the oldest files go, the count stays bounded and the newest lines stay in order.
  testing::internal::CaptureStdout();
  run(4, 250, "second");
  testing::internal::GetCapturedStdout();
  agent_log_set_observer({});
  files = rotated_files(log, 10);
  EXPECT_EQ(files, (std::vector<std::string>{log, log + ".1", log + ".2", log + ".3"}));
  for (const auto& f : files) EXPECT_LE(read_file(f).size(), 4000u) << f;
  std::string last = lines_of(read_file(log)).back();
  std::lock_guard<std::mutex> guard(seen_mutex);
  EXPECT_EQ(last, seen.back());
}

// Edge settings: Keep=0 keeps no old file, a line longer than MaxSize still goes out whole, MaxSize=0 never
// rotates.
TEST(Log, RotationEdgeSettings) {
  testenv::data_folder data;
  std::string log = data.path() + "/e.log";
  testing::internal::CaptureStdout();
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\nMaxSize=100\nKeep=0\n");
  agent_log("%s", std::string(60, 'x').c_str());
  agent_log("%s", std::string(150, 'y').c_str());  // past MaxSize on its own: a fresh file holds it whole
  agent_log("%s", std::string(10, 'z').c_str());
  EXPECT_EQ(read_file(log), std::string(10, 'z') + "\n");
  EXPECT_FALSE(std::filesystem::exists(log + ".1"));

  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\nMaxSize=0\nKeep=2\n");
  for (int i = 0; i < 50; ++i) agent_log("%s", std::string(60, 'w').c_str());
  EXPECT_EQ(lines_of(read_file(log)).size(), 51u);
  EXPECT_FALSE(std::filesystem::exists(log + ".1"));

  // Keep lowered: the files beyond it go at the next rotation.
  write_file(log + ".1", "old1\n");
  write_file(log + ".2", "old2\n");
  write_file(log + ".3", "old3\n");
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\nMaxSize=100\nKeep=1\n");
  agent_log("after");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(log), "after\n");
  EXPECT_EQ(lines_of(read_file(log + ".1")).size(), 51u);
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  EXPECT_FALSE(std::filesystem::exists(log + ".3"));
}

// With the writer thread: lines from many threads reach the file in each thread's order, lines logged before
// the start and after the stop are written too, and the file is open to the service only.
TEST(LogWriter, EveryLineInOrderAcrossStartAndStop) {
  testenv::data_folder data;
  std::string log = data.path() + "/w.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\n");
  testing::internal::CaptureStdout();
  agent_log("before start");
  ASSERT_TRUE(agent_log_start());
  EXPECT_FALSE(agent_log_start()) << "one writer only";
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
      pool.emplace_back([t] {
        for (int i = 0; i < 2000; ++i) agent_log("t%d %04d", t, i);
      });
    for (auto& th : pool) th.join();
  }
  agent_log_stop();
  agent_log("after stop");
  std::string out = testing::internal::GetCapturedStdout();

  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 8002u);
  EXPECT_EQ(lines.front(), "before start");
  EXPECT_EQ(lines.back(), "after stop");
  int next[4] = {0, 0, 0, 0};
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "t%d %d", &t, &n), 2) << lines[i];
    ASSERT_TRUE(t >= 0 && t < 4) << lines[i];
    EXPECT_EQ(n, next[t]++) << "out of order: " << lines[i];
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8002);
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A writer held up (here by a live listener that does not return): the queue fills, callers go on at once,
// and the lines that did not fit are told in one line right after those that did.
TEST(LogWriter, FullQueueCountsTheLostLinesInOneLine) {
  testenv::data_folder data;
  std::string log = data.path() + "/q.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\n");
  testing::internal::CaptureStdout();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  agent_log_set_listener([&](const std::string& line) {
    if (line != "hold") return;
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(agent_log_start(4));
  agent_log("hold");
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  for (int i = 0; i < 10; ++i) agent_log("queued %d", i);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testenv::eventually([&] { return read_file(log).find("dropped") != std::string::npos; }, 30000));
  agent_log("after the notice");
  agent_log_stop();
  agent_log_set_listener({});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_of(read_file(log)), (std::vector<std::string>{"hold", "queued 0", "queued 1", "queued 2", "queued 3",
                                                                "6 log lines dropped", "after the notice"}));
}

// The file stays open between lines, yet a file moved away or removed by someone else is followed by a
// fresh one under the configured name.
TEST(LogWriter, FileMovedAwayOrRemovedIsOpenedAgain) {
  testenv::data_folder data;
  std::string log = data.path() + "/m.log";
  write_file(data.settings(), "[Log]\nTimestamp=\nFileName=" + log + "\n");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(agent_log_start());
  auto written = [&](const std::string& path, const std::string& text) {
    return testenv::eventually([&] { return read_file(path) == text; }, 30000);
  };
  agent_log("one");
  EXPECT_TRUE(written(log, "one\n"));
  std::filesystem::rename(log, log + ".moved");
  agent_log("two");
  EXPECT_TRUE(written(log, "two\n"));
  std::filesystem::remove(log);
  agent_log("three");
  agent_log_stop();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(log + ".moved"), "one\n");
  EXPECT_EQ(read_file(log), "three\n");
}
