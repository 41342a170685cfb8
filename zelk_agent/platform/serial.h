#pragma once
// Serial ports (real, USB virtual or pseudo-terminal) with the reader link's fixed line settings.
// None of these take a lock: the caller serialises use of one port.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// A file descriptor on Linux, a HANDLE on Windows.
using com_port = intptr_t;
constexpr com_port no_port = -1;

// A name without "/" means /dev/<name>; a path is taken as is.
std::string com_port_device_path(const std::string& name);

// Opens exclusively, raw 8N1 at the baud rate (any rate the driver takes), DTR and RTS raised, queues purged.
// False and `port` = no_port on any failure.
bool com_port_open(const std::string& name, uint32_t baud_rate, com_port& port);
void com_port_close(com_port& port);
// The line speed the driver runs the port at; false when it cannot be read.
bool com_port_speed(com_port port, uint32_t& baud_rate);
// False when the line settings can no longer be read (the device went away).
bool com_port_alive(com_port port);

// Bytes read (at least 1), or 0 when nothing arrived within timeout_ms.
size_t com_port_read(com_port port, void* buffer, size_t length, uint32_t timeout_ms);
// Reads one line of at most size - 1 characters into `line`. True when something (possibly a partial
// line) was read. A carriage return or a line feed ends the line; after a carriage return one more
// byte is consumed when it is already waiting (the line feed of the pair).
bool com_port_read_line(com_port port, std::string& line, size_t size, uint32_t timeout_ms);
// Writes everything; false when no progress is made for 500 ms or the device fails.
bool com_port_write(com_port port, const void* data, size_t length);
inline bool com_port_write(com_port port, const std::string& text) {
  return com_port_write(port, text.data(), text.size());
}
// Waits until the output has drained (bounded) and discards pending input.
void com_port_purge(com_port port);
// Discards pending input only.
void com_port_discard_input(com_port port);
// Bytes waiting in the input queue.
size_t com_port_queue_count(com_port port);
// Waits at most timeout_ms for input to arrive; true when some is waiting.
bool com_port_wait_readable(com_port port, uint32_t timeout_ms);

// The pause of the thread that owns a port, between two exchanges: ends at its limit or at wake(), which
// any thread may call (a wake before the pause ends the next one at once). On Linux the pause also
// watches the port, so that the input discard of a command that follows at once can skip the kernel
// when nothing arrived; elsewhere it only sleeps.
class com_port_pause {
public:
  com_port_pause();
  ~com_port_pause();
  com_port_pause(const com_port_pause&) = delete;
  com_port_pause& operator=(const com_port_pause&) = delete;
  void sleep(com_port port, uint32_t timeout_ms);
  void wake();

private:
  void drain();
  intptr_t wake_handle_ = -1;  // an eventfd on Linux
  std::atomic<uint32_t> woken_{0};
};
