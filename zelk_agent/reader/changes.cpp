/*
 * Holds the change observer; a notification runs it on the calling thread, or does nothing when
 * unset.
 */
#include "host/hook.h"
#include "reader/reader.h"

namespace {
hook<reader_change_fn> observer;
}  // namespace

void reader_set_change_observer(reader_change_fn fn) { observer.set(std::move(fn)); }

void reader_notify_change(reader_instance& inst, reader_change change) {
  reader_change_fn fn = observer.get();
  if (fn) fn(inst, change);
}
