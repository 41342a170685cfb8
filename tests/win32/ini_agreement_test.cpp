// One table of INI cases read through our engine and through the system's private-profile functions
// (Wine's, here): the files the agent writes follow the profile rules, so both must give the same answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/ini.h"

namespace {

// With 0 as its number, GetTempFileNameA picks a free name and also creates an empty file there,
// which reserves the name. It uses at most three characters of tag. The caller has to delete the
// file.
std::string temp_file(const char* tag) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, tag, 0, path);
  return path;
}

// CREATE_ALWAYS cuts an existing file to nothing first, so only the given text is in it
// afterwards. The bytes go out untranslated, which keeps "\n" and "\r\n" in the table distinct.
void write_text(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr);
  CloseHandle(h);
}

// A missing key comes back as the marker "<default>" and a key with an empty value as "", so the
// two can be told apart. The returned count leaves out the closing null. The buffer has room for
// 1023 characters.
std::string profile_read(const std::string& path, const char* section, const char* key) {
  char buf[1024];
  DWORD n = GetPrivateProfileStringA(section, key, "<default>", buf, sizeof buf, path.c_str());
  return std::string(buf, n);
}

// Uses the same marker as profile_read for a missing key, so the two results can be compared
// directly.
std::string engine_read(const std::string& path, const char* section, const char* key) {
  return ini_read(path, section, key).value_or("<default>");
}

// A double-zero-terminated list from the profile functions.
std::vector<std::string> split_list(const char* buf, DWORD n) {
  std::vector<std::string> out;
  // Each step skips one name and its null. "Port\0Name\0" has n = 10: the walk takes offsets 0 and
  // 5 and ends at 10. An empty list ends at the first test.
  for (const char* p = buf; p < buf + n && *p; p += strlen(p) + 1) out.emplace_back(p);
  return out;
}

// A null key asks the system for the names of all keys in the section instead of one value.
std::vector<std::string> profile_keys(const std::string& path, const char* section) {
  char buf[4096] = {};
  DWORD n = GetPrivateProfileStringA(section, nullptr, "", buf, sizeof buf, path.c_str());
  return split_list(buf, n);
}

std::vector<std::string> profile_sections(const std::string& path) {
  char buf[4096] = {};
  DWORD n = GetPrivateProfileSectionNamesA(buf, sizeof buf, path.c_str());
  return split_list(buf, n);
}

struct lookup {
  const char* section;
  const char* key;
};

// The text is written to a file of its own, then each lookup is read by both engines. The table
// holds no expected values: the system's answer is the expectation.
struct ini_case {
  const char* name;
  const char* text;
  std::vector<lookup> lookups;
  std::vector<const char*> key_sections;  // sections whose key lists are compared
};

const ini_case cases[] = {
    {"names ignore case", "[WebServer]\nPort=9190\nConfigServer=1\n",
     {{"webserver", "PORT"}, {"WEBSERVER", "port"}, {"WebServer", "configserver"}, {"Webserver", "Missing"}},
     {"webserver"}},
    {"blanks around keys and values", "[Web]\n  Port  =  9190  \nName=  two words \n",
     {{"Web", "Port"}, {"Web", "Name"}},
     {"Web"}},
    {"first of two equal keys wins", "[A]\nk=1\nK=2\n", {{"A", "k"}}, {}},
    {"value holding equals signs", "[Cloud]\nURL=https://127.0.0.1/x?a=b&c=d\n", {{"Cloud", "URL"}}, {}},
    {"empty value is not the default", "[A]\nk=\nm=1\n", {{"A", "k"}, {"A", "m"}}, {"A"}},
    {"semicolon comment lines", "[A]\n;k=1\nk2=2\n", {{"A", "k2"}}, {"A"}},
    {"line without equals sign", "[A]\njunk\nk=1\n", {{"A", "k"}, {"A", "junk"}}, {}},
    {"carriage returns", "[A]\r\nk=v\r\n[B]\r\nx = y \r\n", {{"A", "k"}, {"B", "x"}}, {"A", "B"}},
    {"key with inner blank", "[A]\nmy key = v\n", {{"A", "my key"}}, {"A"}},
    {"missing section", "[A]\nk=1\n", {{"B", "k"}}, {}},
    {"sections in file order", "[Zed]\na=1\n[Alpha]\nb=2\n[Mid]\nc=3\n", {{"Mid", "c"}}, {"Zed", "Alpha", "Mid"}},
    {"empty file", "", {{"A", "k"}}, {}},
    {"one pair of double quotes dropped", "[Q]\na=\"quoted\"\nb= \"blank \" \nc=\"\"\nd=\"\"two\"\"\n",
     {{"Q", "a"}, {"Q", "b"}, {"Q", "c"}, {"Q", "d"}},
     {"Q"}},
    {"unpaired double quotes kept", "[Q]\na=\"open\nb=close\"\nc=\"\nd=a\"b\"\n",
     {{"Q", "a"}, {"Q", "b"}, {"Q", "c"}, {"Q", "d"}},
     {}},
};

// Remembers the name of each file a test asks for and removes them all afterwards, also when a
// failed ASSERT ends the test early.
class IniAgreement : public ::testing::Test {
protected:
  void TearDown() override {
    // Deleting a file the test has already removed just fails, and the result is ignored.
    for (const auto& p : files_) DeleteFileA(p.c_str());
  }
  // Returns a copy of the name, so it stays valid when a later call makes files_ grow and move its
  // strings.
  std::string file(const char* tag) {
    files_.push_back(temp_file(tag));
    return files_.back();
  }
  std::vector<std::string> files_;
};

}  // namespace

TEST_F(IniAgreement, ReadsAgreeOnEveryCase) {
  for (const auto& c : cases) {
    std::string path = file("ini");
    write_text(path, c.text);
    for (const auto& l : c.lookups)
      EXPECT_EQ(engine_read(path, l.section, l.key), profile_read(path, l.section, l.key))
          << c.name << ": [" << l.section << "] " << l.key;
    // Comparing the vectors checks the order and spelling of the names as well as which ones are
    // there.
    for (const char* s : c.key_sections) EXPECT_EQ(ini_keys(path, s), profile_keys(path, s)) << c.name << ": keys of " << s;
    EXPECT_EQ(ini_sections(path), profile_sections(path)) << c.name << ": sections";
  }
}

TEST_F(IniAgreement, MissingFileGivesTheDefault) {
  std::string path = file("ini");
  // The temporary file already exists, though empty, so it has to go before this is a missing-file
  // case.
  DeleteFileA(path.c_str());
  EXPECT_EQ(engine_read(path, "A", "k"), profile_read(path, "A", "k"));
  EXPECT_TRUE(ini_keys(path, "A").empty());
}

// Writes from either side are read the same by the other, including deletions.
TEST_F(IniAgreement, WritesOfEitherSideReadAlike) {
  std::string ours = file("our"), theirs = file("sys");
  // Both sides start without a file, so the first write of each has to create it.
  DeleteFileA(ours.c_str());
  DeleteFileA(theirs.c_str());
  // The steps build on each other: Port is set to 9190, then to 9191 under names in other case,
  // and Reader1 loses its Port again but keeps BaudRate.
  struct step {
    const char* section;
    const char* key;
    const char* value;  // null deletes the key
  } steps[] = {
      {"WebServers", "DefaultWebServer", "WebServer"}, {"WebServer", "Port", "9190"}, {"webserver", "PORT", "9191"},
      {"Reader1", "Port", "COM3"},  {"Reader1", "BaudRate", "115200"}, {"Reader1", "Port", nullptr},
      {"WebServer", "Name", "a b"},
  };
  for (const auto& s : steps) {
    // Our side marks a deletion with nullopt where the system call takes a null value pointer.
    ASSERT_TRUE(ini_write(ours, s.section, s.key, s.value ? std::optional<std::string>(s.value) : std::nullopt));
    ASSERT_TRUE(WritePrivateProfileStringA(s.section, s.key, s.value, theirs.c_str()));
  }
  // Both readers go over both files, so a difference in writing shows up as well as one in
  // reading.
  for (const std::string* path : {&ours, &theirs}) {
    for (const auto& s : steps) {
      // The readers are compared with each other and not with s.value, because later steps
      // overwrite earlier ones: the lookup for the 9190 step should by now find 9191.
      EXPECT_EQ(engine_read(*path, s.section, s.key), profile_read(*path, s.section, s.key))
          << (path == &ours ? "our file" : "system's file") << ": [" << s.section << "] " << s.key;
    }
    EXPECT_EQ(ini_sections(*path), profile_sections(*path));
    EXPECT_EQ(ini_keys(*path, "WebServer"), profile_keys(*path, "WebServer"));
    EXPECT_EQ(ini_keys(*path, "Reader1"), profile_keys(*path, "Reader1"));
  }
  // A deleted section is gone for both.
  ASSERT_TRUE(ini_delete_section(ours, "Reader1"));
  // A null key makes the system call remove the whole section with its keys.
  ASSERT_TRUE(WritePrivateProfileStringA("Reader1", nullptr, nullptr, theirs.c_str()));
  for (const std::string* path : {&ours, &theirs}) {
    // BaudRate was still there before the deletion. Checking against the marker itself catches the
    // case where both readers agree on a value that should be gone.
    EXPECT_EQ(profile_read(*path, "Reader1", "BaudRate"), "<default>");
    EXPECT_EQ(engine_read(*path, "Reader1", "BaudRate"), "<default>");
  }
}
