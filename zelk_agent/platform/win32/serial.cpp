/*
 * Drives a serial port through blocking Win32 calls, with waits built from polling the driver's
 * input queue and sleeping a millisecond. An open yields a port that the other calls take as a
 * plain value, and no_port makes them return without touching the driver. Reading first asks how
 * many bytes are queued, so ReadFile is used only for data already there and the caller's time
 * limit governs. The pause type at the end has its own wake flag and touches no port.
 */
#include "platform/serial.h"

#include "platform/wait.h"

#include "win_text.h"

namespace {
HANDLE handle_of(com_port port) { return reinterpret_cast<HANDLE>(port); }

DWORD queued_input(HANDLE h, bool* ok = nullptr) {
  DWORD errors = 0;
  COMSTAT stat{};
  bool good = ClearCommError(h, &errors, &stat);
  if (ok) *ok = good;
  return good ? stat.cbInQue : 0;
}

bool read_byte(HANDLE h, uint8_t& b) {
  DWORD n = 0;
  return ReadFile(h, &b, 1, &n, nullptr) && n == 1;
}

// Polls the input queue every millisecond for at most timeout_ms.
bool wait_queue(HANDLE h, uint32_t timeout_ms) {
  const uint64_t start = win::now_ms();
  for (;;) {
    bool ok = false;
    if (queued_input(h, &ok) > 0) return true;
    if (win::now_ms() - start >= timeout_ms) return false;
    Sleep(1);
  }
}
}  // namespace

// COM10 and above open only through the device prefix, and lower numbers accept it too. COM12
// gains the prefix; a name that already starts with two backslashes stays as it is.
std::string com_port_device_path(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

bool com_port_open(const std::string& name, uint32_t baud_rate, com_port& port) {
  // Each failure after CreateFileA closes the handle, and port stays no_port until the whole
  // set-up has succeeded.
  port = no_port;
  if (name.empty() || baud_rate == 0) return false;
  HANDLE h = CreateFileA(com_port_device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  auto fail = [&] {
    CloseHandle(h);
    return false;
  };
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  DWORD errors = 0;
  ClearCommError(h, &errors, nullptr);
  SetupComm(h, 2048, 2048);
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // a read returns at once with whatever is there
  timeouts.WriteTotalTimeoutConstant = 500;
  if (!SetCommTimeouts(h, &timeouts)) return fail();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // The driver's present settings are read first, so the DCB fields not set below keep their
  // values.
  if (!GetCommState(h, &dcb)) return fail();
  dcb.BaudRate = baud_rate;
  dcb.fBinary = TRUE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(h, &dcb)) return fail();
  port = reinterpret_cast<com_port>(h);
  return true;
}

void com_port_close(com_port& port) {
  if (port != no_port) {
    CloseHandle(handle_of(port));
    port = no_port;
  }
}

bool com_port_speed(com_port port, uint32_t& baud_rate) {
  if (port == no_port) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle_of(port), &dcb)) return false;
  baud_rate = dcb.BaudRate;
  return true;
}

bool com_port_alive(com_port port) {
  if (port == no_port) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  return GetCommState(handle_of(port), &dcb);
}

size_t com_port_queue_count(com_port port) {
  if (port == no_port) return 0;
  return queued_input(handle_of(port));
}

bool com_port_wait_readable(com_port port, uint32_t timeout_ms) {
  if (port == no_port) return false;
  return wait_queue(handle_of(port), timeout_ms);
}

size_t com_port_read(com_port port, void* buffer, size_t length, uint32_t timeout_ms) {
  if (port == no_port || !buffer || length == 0) return 0;
  HANDLE h = handle_of(port);
  const uint64_t start = win::now_ms();
  for (;;) {
    DWORD waiting = queued_input(h);
    if (waiting > 0) {
      // Asks for no more than is queued: with length 64 and 10 bytes waiting, it returns 10 at
      // once rather than waiting for the rest.
      DWORD want = DWORD(length < waiting ? length : waiting), n = 0;
      if (ReadFile(h, buffer, want, &n, nullptr) && n > 0) return n;
    }
    if (win::now_ms() - start >= timeout_ms) return 0;
    Sleep(1);
  }
}

bool com_port_read_line(com_port port, std::string& line, size_t size, uint32_t timeout_ms) {
  line.clear();
  if (port == no_port || size == 0) return false;
  HANDLE h = handle_of(port);
  const uint64_t start = win::now_ms();
  // size counts like a C buffer with its terminator: 16 lets at most 15 characters in, and a full
  // line returns true without a line end.
  while (line.size() + 1 < size) {
    uint8_t b;
    // The call's limit is only looked at after 10 ms without a byte.
    bool got = wait_queue(h, 10) && read_byte(h, b);
    if (!got) {
      // At the limit a partial line still counts as success; only an empty one gives false.
      if (win::now_ms() - start >= timeout_ms) return !line.empty();
      continue;
    }
    if (b == '\r') {
      // An LF already queued behind the CR is taken too, or the next call would return an empty
      // line.
      if (queued_input(h) > 0 && wait_queue(h, 10)) read_byte(h, b);
      return true;
    }
    if (b == '\n') return true;
    line.push_back(static_cast<char>(b));
  }
  return true;
}

bool com_port_write(com_port port, const void* data, size_t length) {
  if (port == no_port) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    DWORD n = 0;
    // The write time-out (500 ms) ends a write that makes no progress.
    if (!WriteFile(handle_of(port), p, DWORD(length), &n, nullptr) || n == 0) return false;
    p += n;
    length -= n;
  }
  return true;
}

void com_port_purge(com_port port) {
  if (port == no_port) return;
  HANDLE h = handle_of(port);
  // Bounded drain of the output queue (FlushFileBuffers could wait for ever on a stalled line).
  const uint64_t start = win::now_ms();
  for (;;) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat) || stat.cbOutQue == 0) break;
    if (win::now_ms() - start >= 500) break;
    Sleep(1);
  }
  com_port_discard_input(port);
}

void com_port_discard_input(com_port port) {
  if (port != no_port) PurgeComm(handle_of(port), PURGE_RXCLEAR);
}

// A COM handle cannot be waited on beside a wake without overlapped reads: the pause only sleeps, and
// every command's discard goes to the driver.
com_port_pause::com_port_pause() = default;
com_port_pause::~com_port_pause() = default;

void com_port_pause::wake() {
  // The flag is set before the wake-up call, so a wake that comes before sleep is kept and makes
  // that sleep return at once.
  woken_.store(1);
  address_wake_all(woken_);
}

void com_port_pause::sleep(com_port, uint32_t timeout_ms) {
  const uint64_t deadline = win::now_ms() + timeout_ms;
  for (;;) {
    if (woken_.load() != 0) break;
    uint64_t now = win::now_ms();
    if (now >= deadline) break;
    // Waits only while the flag is still 0, for the time left; a return without a wake just goes
    // round the loop again.
    address_wait(woken_, 0, static_cast<uint32_t>(deadline - now));
  }
  drain();
}

void com_port_pause::drain() { woken_.store(0); }
