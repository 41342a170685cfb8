#pragma once
// What the cloud keeps of one reader: its endpoints and its session. The reader
// instance holds the record (reader_instance::cloud) without knowing what is inside.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct reader_instance;

struct cloud_link {
  std::mutex mutex;  // guards the endpoints, the session and the failure count; held only for short copies
  // [Cloud] FileURL, HeartbeatURL, AuthURL and TapURL when the record is made, then what discovery
  // finds; 127 characters each.
  std::string file_url, heartbeat_url, auth_url, tap_url;
  std::optional<std::string> session_token;
  uint64_t heartbeat_failures = 0;
};

// The reader's record, made on first use (the cloud thread makes it as it starts). It lives as long as
// the instance; never call this with the instance's data_lock held.
cloud_link& cloud_link_of(reader_instance& inst);
