/*
 * Records a tag as the instance's last tap, counts and logs it, then passes it to the registered
 * destination. Taps can also arrive through reader_queue_tap, which packs raw buffers into a
 * request that the reader task later routes the same way.
 */
#include <cstring>

#include "host/clock.h"
#include "host/hook.h"
#include "host/log.h"
#include "host/metrics.h"
#include "reader/reader.h"
#include "reader/reader_internal.h"

namespace {
hook<tap_destinations_fn> destinations;
}  // namespace

void reader_set_tap_destinations(tap_destinations_fn fn) { destinations.set(std::move(fn)); }

void reader_route_tap(reader_instance& inst, const std::string& payload, const char* type, const char* uid) {
  reader_registry_lock_run([&] {
    inst.last_tap_payload = payload;
    // Null is kept as "absent", distinct from an empty text.
    inst.last_tap_type = type ? std::optional<std::string>(type) : std::nullopt;
    inst.last_tap_uid = uid ? std::optional<std::string>(uid) : std::nullopt;
    inst.last_tap_time = calendar_seconds();
  });
  metrics_tap(inst.name);
  agent_log("Tag data=\"%s\"", payload.c_str());
  agent_log("Tag type=\"%s\"", type ? type : "");
  agent_log("Tag UID =\"%s\"", uid ? uid : "");
  tap_destinations_fn fn = destinations.get();
  // Called outside the registry lock block above, so the destination does not run under that hold.
  if (fn) fn(inst, payload, type, uid);
}

bool reader_queue_tap(reader_instance& inst, const void* payload, size_t count, const char* type_uid,
                      size_t type_uid_length) {
  reader_tap_request request;
  const char* p = static_cast<const char*>(payload);
  // Texts end at their first NUL, as the reader's C strings would.
  request.payload = p ? std::string(p, strnlen(p, count)) : std::string();
  if (type_uid) {
    std::string both(type_uid, strnlen(type_uid, type_uid_length));
    // "A,04,x" gives type "A" and UID "04"; without a comma the UID stays unset.
    size_t comma = both.find(',');
    if (comma == std::string::npos) {
      request.type = both;
    } else {
      request.type = both.substr(0, comma);
      std::string uid = both.substr(comma + 1);
      request.uid = uid.substr(0, uid.find(','));
    }
  }
  return reader_request_push(inst, std::move(request));
}
