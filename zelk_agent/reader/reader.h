#pragma once
// Reader instances, their registry, bring-up, the reader task, indicators and tap routing.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/event.h"
#include "platform/serial.h"

// The parsed information block ("b"). Texts are already cut to their field sizes.
struct reader_info {
  std::string ident;            // 7 characters, begins with "ZELK"
  std::string firmware_text;    // 15
  uint8_t firmware_version[4] = {0, 0, 0, 0};
  std::string hardware_serial;  // 63
  std::string hardware_text;    // 15
  uint8_t hardware_major = 0;
  uint8_t hardware_minor = 0;
  std::string atca;       // 31
  std::string label;      // 24
  std::string expansion;  // 23
  uint8_t status = 0;
  bool vcp_enabled = false;
  bool locked_hw = false;
  bool locked_sw = false;
  bool osdp_enabled = false;
  bool osdp_secure_only = false;
  bool osdp_address_known = false;
  uint8_t osdp_address = 0;
  uint16_t key_slots = 0;
  uint32_t api_level = 0;
};

// Feedback a reader gives when told to: its LED ("?led ..."), its buzzer ("?beep ...") or an output
// (">...").
enum class feedback_kind { led = 0, beep = 1, output = 2 };
struct feedback_action {
  feedback_kind kind;
  std::string command;
};
using feedback_actions = std::vector<feedback_action>;

// Work items of the reader task's queue.
struct reader_write_file_request {  // reader_write_file
  std::string name;
  std::optional<std::string> hash, timestamp;
  std::vector<uint8_t> data;
};
struct reader_reboot_request {};  // reader_reboot
struct reader_tap_request {       // reader_route_tap
  std::string payload;
  std::optional<std::string> type, uid;
};
struct reader_feedback_request {  // reader_feedback for each action, in order
  feedback_actions actions;
};
// std::monostate is no request: what a fresh variable holds before a pop fills it.
using reader_request = std::variant<std::monostate, reader_write_file_request, reader_reboot_request,
                                    reader_tap_request, reader_feedback_request>;

// FIFO of at most ten requests.
class reader_request_queue {
public:
  static constexpr size_t slot_count = 10;
  bool push(const reader_request& request);
  bool push(reader_request&& request);
  bool pop(reader_request& out);
  size_t size() const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::array<std::unique_ptr<reader_request>, slot_count> slots_;
};

// Status bits (status_flags).
constexpr uint32_t reader_status_network_up = 0x08;
constexpr uint32_t reader_status_cloud_online = 0x10;
constexpr uint32_t reader_status_heartbeat_show = 0x20;
constexpr uint32_t reader_status_led_active = 0x40;
constexpr uint32_t reader_status_led_off = 0x80;

// Status events (reader_status_event).
enum reader_event : int {
  network_up = 4,
  network_down = 5,
  heartbeat_ok = 6,
  heartbeat_failed = 7,
  cloud_on = 8,
  cloud_off = 9,
};

struct sync_file_list;  // files kept in sync from the cloud (reader/sync_files.h)
struct cloud_link;      // the cloud's record of a reader (cloud/cloud_link.h)
struct osdp;            // OSDP control-panel context

struct reader_instance {
  std::string name;  // settings section, at most 63 characters
  // Guards info, serial_number, public_key, connected, reconnected, cloud_status and the cloud fields
  // below. Held only for short copies.
  std::mutex data_lock;
  std::thread task_thread;
  std::thread cloud_thread;
  std::thread outbox_thread;  // tap deliveries to the custom URL and the cloud
  std::atomic<bool> connected{false};
  std::atomic<bool> reconnected{false};
  // The stop of the instance's threads and of every exchange they run (port waits, ZMODEM, OSDP, HTTP,
  // MQTT), which hold its token. stop_event is set by a callback of the stop, so sleeping threads wake at once.
  std::stop_source stop;
  event stop_event;
  // Set by a request push and by the stop: the reader task sleeps until its next poll, not in slices.
  event task_wake;
  std::stop_callback<std::function<void()>> stop_wakes{stop.get_token(), [this] {
    stop_event.set();
    task_wake.set();
  }};
  uint32_t baud_rate = 115200;
  std::string port_name;  // 63 characters
  com_port port = no_port;
  reader_info info;
  // Every exchange on the port and every use of the OSDP context. Waits are bounded.
  std::recursive_timed_mutex port_lock;
  event task_started;
  reader_request_queue requests;
  // The task's timers and an OSDP reader's control panel read this clock (tick_ms unless a test sets one), so
  // tests move time instead of sleeping.
  std::function<uint64_t()> clock;
  uint64_t next_poll_tick = 0;
  int64_t poll_ms_refused = -1;  // last out-of-range PollMs that was logged
  uint32_t poll_ms = 0;  // PollMs in use, looked up again a second after poll_ms_tick
  uint64_t poll_ms_tick = 0;
  std::atomic<bool> poll_answered{false};  // the last poll's command was answered: the port needs no line check
  std::atomic<uint64_t> feedback_until_tick{0};
  std::atomic<uint64_t> status_led_tick{0};
  uint64_t events_tick = 0;
  std::atomic<uint32_t> status_flags{0};
  std::string public_key;     // 127
  std::string serial_number;  // 63; also names the reader's state file
  bool type_query_supported = true;
  // Last tap, guarded by the registry lock.
  std::optional<std::string> last_tap_payload, last_tap_type, last_tap_uid;
  int64_t last_tap_time = 0;
  // Cloud fields, guarded by data_lock (the timers belong to the cloud thread).
  std::shared_ptr<cloud_link> cloud;  // endpoints and session: made and used by the cloud only
  int64_t last_heartbeat_time = 0;
  uint64_t next_cloud_poll_tick = 0;
  uint64_t next_conn_test_tick = 0;
  std::shared_ptr<sync_file_list> sync_files;
  uint8_t cloud_status = 0;
  std::atomic<bool> osdp_mode{false};
  osdp* osdp_context = nullptr;
  void* osdp_pending_reply = nullptr;
  bool osdp_raw_taps = false;                  // OsdpRawTaps: raw card reads become taps
  std::atomic<bool> osdp_key_missing{false};   // the PD demands a secure channel and OsdpKey is not set
};

// Changes that listeners above the reader link are told about (live events for the UI).
enum reader_change { reader_change_connected = 1, reader_change_disconnected = 2, reader_change_cloud = 3 };
using reader_change_fn = std::function<void(reader_instance& inst, reader_change change)>;
// One observer; it runs on the thread that made the change, holding no lock of the instance but
// possibly its port lock, so it must not block. An empty function removes it.
void reader_set_change_observer(reader_change_fn fn);
void reader_notify_change(reader_instance& inst, reader_change change);

// Copy of an instance's state for the REST API.
struct reader_snapshot {
  std::string name;  // 63
  bool connected = false;
  std::string port_name;  // 63
  reader_info info;       // only when connected; label replaced by the serial number (24 characters)
  std::string serial_number;
  uint8_t cloud_status = 0;
  int64_t last_heartbeat_time = 0;
  std::string last_tap_payload;  // 255
  std::string last_tap_type;     // 15
  std::string last_tap_uid;      // 63
  int64_t last_tap_time = 0;
};

// ---- registry ----
// True when an instance of that name runs afterwards. Suspended readers start only with `resume`.
bool reader_start(const std::string& name, bool resume);
void reader_start_all(bool resume);
// Marks the reader suspended ("agent-state" [Suspend]); true when a running instance was stopped.
bool reader_suspend(const std::string& name);
// Stops (and joins) every running instance; with mark_suspended every configured reader is marked.
void reader_stop_all(bool mark_suspended);
// Suspend / resume by port name (through reader_name_for_port); false when no reader uses the port.
bool reader_suspend_port(const std::string& port_name);
bool reader_resume_port(const std::string& port_name);
bool reader_resume(const std::string& name);
// Configured reader whose Port equals port_name (any case); looks at the settings only.
bool reader_name_for_port(const std::string& port_name, std::string& name_out);
// Names of the configured readers ([ZELKs] values in file order, or "ZELK").
std::vector<std::string> reader_configured_names();
bool reader_is_suspended(const std::string& name);
// Snapshot of the running instance found by name (or by port name); false when none runs.
bool reader_snapshot_get(const std::string& key, bool by_port, reader_snapshot& out);
// Snapshots of every running instance, in registry order (newest first).
std::vector<reader_snapshot> reader_snapshot_list();
// Running instances; the shared pointer keeps the record alive after a concurrent stop.
std::shared_ptr<reader_instance> reader_find(const std::string& name);
std::shared_ptr<reader_instance> reader_find_by_port(const std::string& port_name);
std::vector<std::shared_ptr<reader_instance>> reader_running();

// Waits for the port lock (recursive: at once when this thread holds it) at most wait_ms, and gives up
// within 50 ms once the instance is stopping, so no wait outlives a stop.
bool reader_port_lock(reader_instance& inst, std::unique_lock<std::recursive_timed_mutex>& lock, uint32_t wait_ms);

bool reader_request_push(reader_instance& inst, const reader_request& request);
bool reader_request_push(reader_instance& inst, reader_request&& request);
bool reader_request_pop(reader_instance& inst, reader_request& out);

// The cloud task body. Until the cloud client sets one, the thread waits for the instance's stop.
using reader_cloud_task_fn = std::function<void(reader_instance&)>;
void reader_set_cloud_task(reader_cloud_task_fn fn);

// Body of each instance's outbox thread (tap deliveries). While unset, no such thread runs.
using reader_outbox_task_fn = std::function<void(reader_instance&)>;
void reader_set_outbox_task(reader_outbox_task_fn fn);

// ---- bring-up and identity ----
// Information query on an open port (also used on a freshly opened port by the REST port listing).
bool reader_query_info(com_port port, reader_info& out);
// Parses one line of the information block after the identification line.
void reader_info_parse_line(const std::string& line, reader_info& info);
bool reader_connect(reader_instance& inst);
void reader_disconnect(reader_instance& inst);
void reader_read_serial(reader_instance& inst);
void reader_read_public_key(reader_instance& inst);
// True and the public key (brings the reader up and reads the key first when needed).
bool reader_public_key(reader_instance& inst, std::string& out);
// Value of `key` in a tagged key=value text whose first line is `tag`; none when absent.
std::optional<std::string> tagged_text_get(const void* text, size_t count, const std::string& tag,
                                           const std::string& key);

// ---- reader task, events and indicators ----
void reader_task(reader_instance& inst);
void reader_poll(reader_instance& inst);
// Poll interval of a text reader: its PollMs setting, kept within 20..5000 ms (default 500).
constexpr uint32_t reader_poll_ms_default = 500, reader_poll_ms_min = 20, reader_poll_ms_max = 5000;
uint32_t reader_poll_ms(reader_instance& inst);
// How long the task loop waits before it looks again (ms): until the next poll of a text reader (a request
// or the stop ends the wait sooner through task_wake); 25 in OSDP mode.
uint32_t reader_task_pause(const reader_instance& inst);
void reader_check_events(reader_instance& inst);
void reader_led(reader_instance& inst, uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint8_t count,
                const char* parameter = nullptr, const char* parameter2 = nullptr);
void reader_status_event(reader_instance& inst, int event);
void reader_status_led(reader_instance& inst);
// Plays one feedback command of its kind; commands of another kind, empty ones and ones with a line end
// are refused.
void reader_feedback(reader_instance& inst, feedback_kind kind, const std::string& text);
// The same, played by the reader task in order (for threads that must not wait for the port).
// False when the request queue is full; the feedback is then logged as lost.
bool reader_queue_feedback(reader_instance& inst, const feedback_actions& actions);

// ---- tap routing ----
// Records the last tap under the registry lock, logs it, then hands it to the destinations hook.
void reader_route_tap(reader_instance& inst, const std::string& payload, const char* type, const char* uid);
// Queues a tap request for the reader task; type_uid is "TYPE,UID" or none.
bool reader_queue_tap(reader_instance& inst, const void* payload, size_t count, const char* type_uid,
                      size_t type_uid_length);
// Destinations of a routed tap (tap queue, custom URL, cloud, error feedback). Runs on the reader task.
using tap_destinations_fn =
    std::function<void(reader_instance&, const std::string& payload, const char* type, const char* uid)>;
void reader_set_tap_destinations(tap_destinations_fn fn);

// ---- text command exchange ----
// Framed command (pending input discarded, then "_\n?", text, "\n"). With a reply: true when a reply line (of at most
// reply_size - 1 characters) was read within 1500 ms. Without (reply == nullptr): true when written.
bool reader_command(com_port port, const std::string& command, std::string* reply, size_t reply_size = 100);

// ---- hooks for the file transfer and OSDP layers ----
// Fetches the reader's "serial.txt" (text mode: by ZMODEM after "\r!serial.txt\r"). Called by bring-up
// under port_lock when neither the label nor "getserial" gave a serial number. True when a file arrived.
using reader_serial_file_fn = std::function<bool(reader_instance&, std::string& contents)>;
void reader_set_serial_file_fetch(reader_serial_file_fn fn);

// Binding of a reader to the OSDP control panel, set by the OSDP layer. Each call runs with port_lock
// held. While unset, readers that report OSDP are not driven as OSDP peripherals.
struct reader_osdp_binding {
  std::function<bool(reader_instance&)> connect;  // starts the control panel; result becomes osdp_mode
  std::function<void(reader_instance&)> disconnect;
  std::function<bool(reader_instance&)> refresh_online;  // one turn of the control panel; true when online
  std::function<bool(reader_instance&, uint32_t& bits)> events;
  std::function<bool(reader_instance&, uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint8_t count,
                     const char* parameter, const char* parameter2)>
      led;
  std::function<bool(reader_instance&, uint16_t on_ms, uint16_t off_ms, uint8_t count, uint8_t extra)> buzzer;
  std::function<bool(reader_instance&, char first, char second, const std::string& data)> output;
  std::function<bool(reader_instance&, std::string& serial)> serial;
  std::function<bool(reader_instance&, std::string& key_text)> public_key;  // marker + base64
};
void reader_set_osdp_binding(reader_osdp_binding binding);

// ---- serial port listing ----
// True when the index-th serial device exists (its name may be empty); false past the last one.
// `description` and `is_reader` are filled when given. sysfs_root lets tests use a fake tree.
bool com_port_at(size_t index, std::string& name, std::string* description, bool* is_reader,
                 const std::string& sysfs_root = "/sys");
// True when a hardware ID such as USB\VID_303A&PID_8001&REV_0100 names a reader model.
bool usb_hardware_id_is_reader(const std::string& hardware_id);
