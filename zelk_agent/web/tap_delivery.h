#pragma once
// Deliveries of a tap beyond the local queue; each returns true when one attempt succeeded.
struct reader_instance;

bool send_tap_to_url(reader_instance& inst, const char* tag_type, const char* payload, const char* tag_uid);
bool send_tap_to_cloud(reader_instance& inst, const char* tag_type, const char* payload, const char* tag_uid);
