#pragma once
#include <cstdint>

// Deadlines use this monotonic millisecond tick; all ones means "never".
constexpr uint64_t tick_never = UINT64_MAX;
uint64_t tick_ms();
// Calendar seconds since 1970, for recorded times (last tap, heartbeat, start time).
int64_t calendar_seconds();
void sleep_ms(uint32_t ms);
