#pragma once
// Local (wall-clock) time formatting.
#include <cstdint>
#include <string>

// Calendar seconds as local time through a strftime format. Empty when the time cannot be converted
// or the format yields nothing.
std::string local_time_text(int64_t seconds, const std::string& format);
