/*
 * Formats Unix seconds as local time; an empty format, a failed conversion or text too long for
 * the buffer gives an empty string.
 */
#include "platform/local_time.h"

#include <ctime>
#include <vector>

std::string local_time_text(int64_t seconds, const std::string& format) {
  if (format.empty()) return {};
  time_t t = time_t(seconds);
  tm parts{};
  if (localtime_s(&parts, &t) != 0) return {};
  std::vector<char> buffer(1024 + format.size() * 8);
  size_t n = strftime(buffer.data(), buffer.size(), format.c_str(), &parts);
  return std::string(buffer.data(), n);
}
