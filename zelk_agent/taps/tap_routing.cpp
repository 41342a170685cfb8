/*
 * Sends one tap to each destination its reader is set up for. The entry is built once, published
 * to the live listeners and then moved into the poll queue if TapToServer is set and the queue is
 * open. Network destinations are gathered as bits and given to the outbox as one record.
 * taps_install hooks this routing and the outbox task into the reader code.
 */
#include "taps/tap_routing.h"

#include "cloud/cloud.h"
#include "host/clock.h"
#include "host/metrics.h"
#include "host/settings.h"
#include "reader/reader.h"
#include "taps/live_events.h"
#include "taps/tap_outbox.h"
#include "taps/tap_queue.h"

void tap_destinations(reader_instance& inst, const std::string& payload, const char* type, const char* uid) {
  uint32_t flags = inst.status_flags.load();
  std::string serial, hardware_serial;
  {
    // Copied under the lock, so it is not held during the settings reads and deliveries below.
    std::lock_guard guard(inst.data_lock);
    serial = inst.serial_number;
    hardware_serial = inst.info.hardware_serial;
  }

  // Live listeners get every tap; tap streams and the queue those of readers that serve clients.
  bool to_clients = settings_read_uint(inst.name, "TapToServer", 0) != 0;
  tap_entry_ptr entry = tap_entry_build(inst.name, serial, hardware_serial, payload, type, uid);
  // Must come before the push, which moves the entry away.
  if (entry) live_publish_tap(inst.name, tap_entry_json(*entry), to_clients);
  if (to_clients) metrics_tap_delivery(inst.name, "server", entry && tap_queue_is_open());
  if (to_clients && tap_queue_is_open()) tap_queue_push(std::move(entry));

  // The network deliveries leave the reader task: the outbox keeps them and its own thread sends them.
  uint32_t destinations = 0;
  if (settings_read_uint(inst.name, "TapToUrl", 0) != 0) destinations |= outbox_to_url;
  if ((flags & reader_status_led_active) && settings_read_uint(inst.name, "TapToCloud", 0) != 0)
    destinations |= outbox_to_cloud;
  if (settings_read_uint(inst.name, "TapToMqtt", 0) != 0) destinations |= outbox_to_mqtt;
  if (!destinations) return;
  tap_delivery tap;
  tap.time = calendar_seconds();
  tap.payload = payload;
  tap.type = type ? type : "";
  if (uid) tap.uid = uid;
  tap.serial = serial;
  tap.hardware_serial = hardware_serial;
  // One id covers the tap for all its destinations.
  tap.id = tap_id_new();
  tap_outbox_add(inst, destinations, tap);
}

void taps_install() {
  reader_set_tap_destinations(tap_destinations);
  reader_set_outbox_task(tap_outbox_task);
  live_events_install();
}
