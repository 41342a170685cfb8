#include "host/clock.h"

#include <chrono>
#include <thread>

uint64_t tick_ms() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t calendar_seconds() {
  using namespace std::chrono;
  return int64_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
