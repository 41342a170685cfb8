#include "platform/console.h"

#include <windows.h>
#include <conio.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {
enum class input_kind { none, console, pipe, reader_thread };
input_kind kind = input_kind::none;
HANDLE input = INVALID_HANDLE_VALUE;
std::atomic<bool> input_closed{false};

// Input that cannot be polled (a file, or a pipe whose peek is not supported, as Wine's Unix pipes)
// is read by a thread of its own into a queue.
std::mutex queue_mutex;
std::deque<int> queued;
HANDLE reader = nullptr;
HANDLE wake = nullptr;  // auto-reset: console_interrupt_wait before the wait is not lost

DWORD WINAPI read_input(void*) {
  for (;;) {
    unsigned char c;
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0) {
      input_closed = true;  // end of input: no more keys, never a busy loop
      return 0;
    }
    std::lock_guard<std::mutex> lock(queue_mutex);
    queued.push_back(c);
  }
}
}  // namespace

void console_begin() {
  input_closed = false;
  if (!wake) wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  queued.clear();
  input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0, waiting = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    kind = input_kind::none;
  } else if (GetConsoleMode(input, &mode)) {
    kind = input_kind::console;
  } else if (GetFileType(input) == FILE_TYPE_PIPE && PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) {
    kind = input_kind::pipe;
  } else {
    kind = input_kind::reader_thread;
    reader = CreateThread(nullptr, 0, read_input, nullptr, 0, nullptr);
    if (!reader) kind = input_kind::none;
  }
}

void console_end() {
  if (reader) {
    // Wake the blocked read; a read that cannot be cancelled ends with the process.
    CancelSynchronousIo(reader);
    if (WaitForSingleObject(reader, 1000) == WAIT_OBJECT_0) CloseHandle(reader);
    reader = nullptr;
  }
  kind = input_kind::none;
}

int console_read_key() {
  switch (kind) {
    case input_kind::console:
      return _kbhit() ? _getch() : -1;
    case input_kind::pipe: {
      if (input_closed) return -1;
      DWORD waiting = 0;
      if (!PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) {
        input_closed = true;  // the writer has gone
        return -1;
      }
      if (waiting == 0) return -1;
      unsigned char c;
      DWORD got = 0;
      if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0) {
        input_closed = true;
        return -1;
      }
      return int(c);
    }
    case input_kind::reader_thread: {
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (queued.empty()) return -1;
      int c = queued.front();
      queued.pop_front();
      return c;
    }
    case input_kind::none:
      return -1;
  }
  return -1;
}

void console_wait_input(uint32_t timeout_ms) {
  // Console, pipe and queued input are not one handle to wait on: they are looked at every 100 ms.
  DWORD ms = timeout_ms < 100 ? DWORD(timeout_ms) : 100;
  if (wake) WaitForSingleObject(wake, ms);
  else Sleep(ms);
}

void console_interrupt_wait() {
  if (wake) SetEvent(wake);
}
