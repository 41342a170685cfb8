#pragma once
// Each reader's outbox of tap deliveries to the custom URL, the cloud and the MQTT broker. A routed tap is written
// to the outbox (one file per tap in the state folder, written whole and flushed) and delivered in
// order by a thread of the reader instance, so a slow or dead endpoint never holds up the reader.
// Failed attempts back off from 1 s, doubling up to 60 s; the taps wait on disk through outages and
// restarts until their endpoint takes them, or until the outbox bounds (count, age) drop them.
#include <cstddef>
#include <cstdint>
#include <string>

struct reader_instance;
struct tap_delivery;

constexpr uint32_t outbox_to_url = 1, outbox_to_cloud = 2, outbox_to_mqtt = 4;
constexpr uint32_t outbox_to_all = outbox_to_url | outbox_to_cloud | outbox_to_mqtt;
// Reader-section settings OutboxMaxTaps and OutboxMaxAge (seconds), kept within these ranges.
constexpr uint32_t outbox_max_taps_default = 10000, outbox_max_taps_limit = 1000000;
constexpr uint32_t outbox_max_age_default = 7 * 24 * 3600, outbox_max_age_min = 60;

// Writes the tap for the given destinations (outbox_to_* bits) and wakes the outbox thread. When
// the outbox is full its oldest tap is dropped (logged). False when the tap could not be written: it
// is then kept in memory and saved once a write succeeds again (tried each second, and at the stop).
// A tap without an ID gets one here.
bool tap_outbox_add(reader_instance& inst, uint32_t destinations, const tap_delivery& tap);
// Body of the instance's outbox thread (reader_set_outbox_task): delivers until the instance stops;
// every wait ends within about 250 ms of the stop.
void tap_outbox_task(reader_instance& inst);
// Taps of the reader that still wait for at least one destination.
size_t tap_outbox_depth(const reader_instance& inst);
// The folder of a reader's outbox: <state folder>/outbox/<reader name, lower case, encoded>.
std::string tap_outbox_folder(const std::string& reader_name);
// A new tap ID (a random version 4 UUID in lower case). The outbox record keeps it, so every attempt,
// also after a restart, carries the same one.
std::string tap_id_new();
// The age in ms of a tap found on disk at start: on the boot clock when it was written during this boot
// (boot, boot_ms of its record), otherwise by its wall time; a wall time in the future counts as age 0.
uint64_t tap_outbox_age_at_load(int64_t tap_time, const std::string& tap_boot, uint64_t tap_boot_ms, int64_t wall_now,
                                const std::string& boot_now, uint64_t boot_ms_now);
// Back-off of failed attempts: first pause and ceiling in milliseconds (tests shorten them).
void tap_outbox_set_backoff(uint32_t first_ms, uint32_t max_ms);
