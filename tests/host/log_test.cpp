#include <gtest/gtest.h>

#include <regex>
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
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Starting agent)"))) << lines[0];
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
