/*
 * Provides the tick count, command-line quoting and text widening as inline functions without
 * shared state; command_line joins what quote_argument returns.
 */
#pragma once
// Small helpers shared by the Windows platform sources.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace win {

inline uint64_t now_ms() { return GetTickCount64(); }

// One argument quoted for CommandLineToArgvW / the C runtime's parser.
inline std::string quote_argument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are held back because their meaning depends on what follows: before a quote the
  // run is doubled plus one, so a\"b becomes "a\\\"b".
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A trailing run is doubled so that it cannot escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

inline std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += quote_argument(a);
  }
  return line;
}

inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

}  // namespace win
