// libFuzzer target: the fuzz input is everything the peer says. The first byte picks the direction
// (even: the engine receives, odd: it sends a small file); the rest is fed in chunks whose sizes come
// from the input too, and an empty read is a time-out that costs nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reader/zmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool send = data[0] & 1;
  size_t pos = 1;
  zmodem_context ctx;
  ctx.port.read = [&](uint8_t* buffer, size_t capacity, uint32_t) -> size_t {
    if (pos >= size) return 0;
    size_t chunk = 1 + (data[pos - 1] % 64);
    size_t n = std::min({chunk, capacity, size - pos});
    std::copy(data + pos, data + pos + n, buffer);
    pos += n;
    return n;
  };
  ctx.port.write = [](const uint8_t*, size_t) { return true; };
  ctx.port.purge = [] {};
  if (send) {
    ctx.data.resize(3000);
    for (size_t i = 0; i < ctx.data.size(); ++i) ctx.data[i] = uint8_t(i * 13);
    ctx.length = ctx.data.size();
    zmodem_send(ctx, "fuzz.bin");
  } else {
    if (zmodem_receive(ctx) && ctx.length > ctx.data.size()) __builtin_trap();
  }
  return 0;
}
