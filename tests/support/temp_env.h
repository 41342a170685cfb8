#pragma once
// Test helpers: a private data folder per test and small file utilities.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace testenv {

inline std::string make_temp_dir(const std::string& tag = "zelk") {
  std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Points ProgramData at a fresh folder for the lifetime of the object; the data folder is created
// unless told otherwise.
class data_folder {
public:
  explicit data_folder(bool create_data_folder = true) {
    root_ = make_temp_dir();
    setenv("ProgramData", root_.c_str(), 1);
    if (create_data_folder) std::filesystem::create_directories(path());
  }
  ~data_folder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root() const { return root_; }
  std::string path() const { return root_ + "/ZELKAgent"; }
  std::string settings() const { return path() + "/ZELKAgent.ini"; }
  std::string state(const std::string& name) const { return path() + "/state/" + name + ".ini"; }

private:
  std::string root_;
};

#ifndef ZELK_BINARY_DIR
#define ZELK_BINARY_DIR "."
#endif
#ifndef ZELK_SOURCE_DIR
#define ZELK_SOURCE_DIR "."
#endif
inline std::string binary_dir() {
  const char* d = std::getenv("ZELK_BINARY_DIR");
  return d ? d : ZELK_BINARY_DIR;
}
inline std::string source_dir() {
  const char* d = std::getenv("ZELK_SOURCE_DIR");
  return d ? d : ZELK_SOURCE_DIR;
}
inline std::string agent_executable() { return binary_dir() + "/zelk_agent/app/zelk_agent"; }

}  // namespace testenv
