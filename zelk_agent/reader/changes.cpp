#include <mutex>

#include "reader/reader.h"

namespace {
std::mutex observer_mutex;
reader_change_fn observer;
}  // namespace

void reader_set_change_observer(reader_change_fn fn) {
  std::lock_guard guard(observer_mutex);
  observer = std::move(fn);
}

void reader_notify_change(reader_instance& inst, reader_change change) {
  reader_change_fn fn;
  {
    std::lock_guard guard(observer_mutex);
    fn = observer;
  }
  if (fn) fn(inst, change);
}
