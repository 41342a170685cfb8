#pragma once
// OSDP control panel for one peripheral device (PD) per channel.
// No threads, no allocation after osdp_setup: everything turns inside osdp_refresh.
// All calls for one context must come from one thread at a time; separate contexts are independent
// (each PD owns its cipher state), so two contexts may run on two threads.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- channel -------------------------------------------------------------------------------

struct osdp_channel {
  void* data = nullptr;  // handed back to every callback
  int id = 0;            // PDs with equal ids share one line
  // bytes delivered (0 = none available, negative = failure)
  int (*recv)(void* data, uint8_t* buf, int max_len) = nullptr;
  // bytes written (0 or negative = failure)
  int (*send)(void* data, const uint8_t* buf, int len) = nullptr;
  // optional: discard whatever has been buffered for reception
  void (*flush)(void* data) = nullptr;
};

// ---- commands --------------------------------------------------------------------------------

enum osdp_command_kind : int {
  OSDP_CMD_OUTPUT = 1,
  OSDP_CMD_LED = 2,
  OSDP_CMD_BUZZER = 3,
  OSDP_CMD_TEXT = 4,
  OSDP_CMD_KEYSET = 5,
  OSDP_CMD_COMSET = 6,
  OSDP_CMD_MFG = 7,
  OSDP_CMD_FILE_TX = 8,
  OSDP_CMD_STATUS = 9,
};

struct osdp_cmd_output {
  uint8_t output_no;
  uint8_t control_code;
  uint16_t timer_count;
};

struct osdp_cmd_led_temporary {
  uint8_t control_code;
  uint8_t on_count;
  uint8_t off_count;
  uint8_t on_color;
  uint8_t off_color;
  uint16_t timer_count;
};

struct osdp_cmd_led_permanent {
  uint8_t control_code;
  uint8_t on_count;
  uint8_t off_count;
  uint8_t on_color;
  uint8_t off_color;
};

struct osdp_cmd_led {
  uint8_t reader;
  uint8_t led_number;
  osdp_cmd_led_temporary temporary;
  osdp_cmd_led_permanent permanent;
};

struct osdp_cmd_buzzer {
  uint8_t reader;
  uint8_t control_code;
  uint8_t on_count;
  uint8_t off_count;
  uint8_t rep_count;
};

constexpr int osdp_cmd_data_max = 256;

struct osdp_cmd_text {
  uint8_t reader;
  uint8_t control_code;
  uint8_t temp_time;
  uint8_t offset_row;
  uint8_t offset_col;
  uint8_t length;
  uint8_t data[osdp_cmd_data_max];
};

struct osdp_cmd_keyset {
  uint8_t type;  // 1 = this is the SCBK, 0 = derive the SCBK from this master key
  uint8_t length;
  uint8_t data[32];
};

struct osdp_cmd_comset {
  uint8_t address;
  uint32_t baud_rate;
};

struct osdp_cmd_mfg {
  uint32_t vendor_code;  // low 24 bits used
  uint8_t command;
  uint8_t length;
  uint8_t data[osdp_cmd_data_max];
};

struct osdp_cmd_file_tx {
  int id;
  int flags;  // negative: cancel the running transfer with this id
};

struct osdp_command {
  int kind;
  union {
    osdp_cmd_output output;
    osdp_cmd_led led;
    osdp_cmd_buzzer buzzer;
    osdp_cmd_text text;
    osdp_cmd_keyset keyset;
    osdp_cmd_comset comset;
    osdp_cmd_mfg mfg;
    osdp_cmd_file_tx file_tx;
  };
};

// ---- reports ---------------------------------------------------------------------------------

enum osdp_report_kind : int {
  OSDP_REPORT_CARD_READ = 0,
  OSDP_REPORT_KEY_PRESS = 1,
  OSDP_REPORT_MFG_REPLY = 2,
  OSDP_REPORT_IO_STATUS = 3,
  OSDP_REPORT_LOCAL_STATUS = 4,
};

// A reply never carries more than 507 data bytes (512-byte packet buffer).
constexpr int osdp_report_data_max = 512;

enum osdp_card_format : int {
  OSDP_CARD_FMT_RAW_UNSPECIFIED = 0,
  OSDP_CARD_FMT_RAW_WIEGAND = 1,
  OSDP_CARD_FMT_ASCII = 2,
};

struct osdp_report_card_read {
  int reader_no;
  int format;
  int direction;
  int length;  // bits for raw formats, bytes for ascii
  uint8_t data[osdp_report_data_max];
};

struct osdp_report_key_press {
  int reader_no;
  int count;
  uint8_t data[osdp_report_data_max];
};

struct osdp_report_mfg_reply {
  uint32_t vendor_code;
  uint8_t command;
  uint8_t length;
  uint8_t data[osdp_report_data_max];
};

struct osdp_report_io_status {
  int which;  // 0 = inputs, 1 = outputs
  int mask;
};

struct osdp_report_local_status {
  uint8_t tamper;
  uint8_t power;
};

struct osdp_report {
  int kind;
  union {
    osdp_report_card_read card_read;
    osdp_report_key_press key_press;
    osdp_report_mfg_reply mfg_reply;
    osdp_report_io_status io_status;
    osdp_report_local_status local_status;
  };
};

// The report lives only for the duration of the call.
using osdp_report_fn = void (*)(void* arg, int pd, const osdp_report* report);

// ---- file transfer ---------------------------------------------------------------------------

enum osdp_file_state : int { osdp_file_idle = 0, osdp_file_in_progress = 1, osdp_file_done = 2 };

struct osdp_file {
  int flags;
  int file_id;
  int state;
  int chunk_len;
  int size;
  int offset;
  int errors;
  uint8_t cancel;
  uint64_t progress_ms;  // panel time of the start or of the last acknowledged fragment
  // From the PD's last FTSTAT: action bits, the delay it asked for and its largest message.
  int action;
  int delay_ms;
  int msg_max;
  uint64_t next_ms;       // no FILETRANSFER before this panel time
  uint8_t finishing;      // the PD processes the file: idle FILETRANSFERs until it reports the end
  uint64_t finish_since;  // panel time the PD started finishing
  uint8_t rebooting;      // the transfer ended with the PD restarting
  int last_status;        // the PD's last FTSTAT status
  void* user;
  int (*open)(void* user, int file_id, int* size);
  int (*read)(void* user, void* buf, int len, int offset);
  int (*write)(void* user, const void* buf, int len, int offset);
  int (*close)(void* user);
};

// Clears the transfer fields; callbacks and user stay.
void osdp_file_reset(osdp_file* f);

// ---- PD and context --------------------------------------------------------------------------

constexpr uint32_t osdp_flag_enforce_secure = 1u << 16;
// The PD may still run on the default key: fall back to it and install the given key with KEYSET.
constexpr uint32_t osdp_flag_install_mode = 1u << 17;

struct osdp_pd_info {
  const char* name = nullptr;
  int baud = 0;
  int address = 0;
  int flags = 0;
  osdp_channel channel;
  const uint8_t* scbk = nullptr;  // 16 bytes or null
  // Millisecond clock for every timer of the context (null: a monotonic system clock).
  uint64_t (*clock_ms)(void* arg) = nullptr;
  void* clock_arg = nullptr;
};

enum osdp_cp_state : int {
  osdp_state_start,
  osdp_state_identify,
  osdp_state_capabilities,
  osdp_state_sc_start,
  osdp_state_sc_challenge,
  osdp_state_sc_cryptogram,
  osdp_state_sc_keyset,
  osdp_state_online,
  osdp_state_offline,
};

enum osdp_phy_state : int {
  osdp_phy_idle,
  osdp_phy_send,
  osdp_phy_await_reply,
  osdp_phy_busy_wait,
  osdp_phy_failed,
};

// PD flag bits (osdp_flag_enforce_secure is bit 16)
enum : uint32_t {
  osdp_pd_sc_capable = 1u << 0,
  osdp_pd_tamper = 1u << 1,
  osdp_pd_awaiting_reply = 1u << 2,
  osdp_pd_scbk_d_in_use = 1u << 3,
  osdp_pd_sc_active = 1u << 4,
  osdp_pd_channel_shared = 1u << 5,
  osdp_pd_mark_sent = 1u << 6,
  osdp_pd_scbk_given = 1u << 7,
  osdp_pd_no_scbk = 1u << 8,
  osdp_pd_sc_required = 1u << 9,        // the PD refused a plain command (NAK 6)
  osdp_pd_sc_failure_logged = 1u << 10,  // the handshake failure of this outage has been logged
  osdp_pd_restarting = 1u << 11,         // the PD announced a restart (file transfer status 2)
};

struct osdp_pd_id {
  int version;
  int model;
  int vendor_code;
  uint32_t serial_number;
  int firmware_version;
};

struct osdp_pd_cap {
  uint8_t function_code;
  uint8_t compliance_level;
  uint8_t num_items;
};

constexpr int osdp_cap_count = 15;
constexpr int osdp_pool_slots = 31;
constexpr int osdp_packet_size = 512;
constexpr uint32_t osdp_slot_guard = 0xDEADBEAF;

struct osdp_cmd_slot {
  uint32_t in_use;
  uint32_t guard;
  osdp_cmd_slot* prev;
  osdp_cmd_slot* next;
  osdp_command cmd;
};

struct osdp_secure_channel {
  uint8_t scbk[16];
  uint8_t s_enc[16];
  uint8_t s_mac1[16];
  uint8_t s_mac2[16];
  uint8_t r_mac[16];
  uint8_t c_mac[16];
  uint8_t rnd_a[8];
  uint8_t rnd_b[8];
  uint8_t cuid[8];
  uint8_t cp_cryptogram[16];
  uint8_t pd_cryptogram[16];
  uint8_t keyset_sent[16];  // key bytes of the last KEYSET built, taken as SCBK once acknowledged
};

struct osdp_cipher;  // per-PD AES context and random generator
struct osdp;

struct osdp_pd {
  char name[32];
  osdp* ctx;
  int index;
  uint32_t flags;
  int baud;
  int address;
  int seq;
  osdp_pd_id id;
  osdp_pd_cap cap[osdp_cap_count];
  int state;
  int phy_state;
  uint32_t wait_ms;
  uint64_t tstamp;
  uint64_t sc_tstamp;
  uint64_t phy_tstamp;
  int sc_attempts;       // failed handshakes with the current base key
  uint32_t sc_retry_ms;  // wait before the next handshake while online without a secure channel
  uint16_t peer_rx_size;
  int cmd_id;
  int reply_id;
  osdp_command current_cmd;

  osdp_cmd_slot pool[osdp_pool_slots];
  osdp_cmd_slot* queue_head;
  osdp_cmd_slot* queue_tail;

  osdp_channel channel;
  uint8_t rx_ring[osdp_packet_size];
  int rx_head;
  int rx_tail;
  uint8_t packet_buf[osdp_packet_size];
  int pkt_expected;
  int pkt_collected;
  uint8_t rx_scratch[64];
  uint8_t mac_scratch[osdp_packet_size];

  osdp_secure_channel sc;
  osdp_cipher* cipher;
  osdp_file* file;  // attached by the caller for file transfer
};

struct osdp {
  int pd_count;
  int current_pd;
  osdp_pd* pds;
  int channel_count;
  int* channel_locks;
  uint8_t master_key[16];
  osdp_report_fn report_cb;
  void* report_arg;
  // Millisecond clock of every timer; tests drive it. Defaults to a monotonic system clock.
  uint64_t (*clock_ms)(void* arg);
  void* clock_arg;
};

// Creates the context and one PD from info; null on failure.
osdp* osdp_setup(const osdp_pd_info* info);
// Frees the PD array, the channel locks, the cipher state and the context.
void osdp_release(osdp* ctx);
// One step of every PD; call repeatedly.
void osdp_refresh(osdp* ctx);
// 0 when queued (or a cancellation recorded), -1 otherwise. The PD index is not consulted.
int osdp_submit(osdp* ctx, int pd, const osdp_command* cmd);

// Convenience for callers.
bool osdp_pd_online(const osdp* ctx);
// The PD refuses plain commands and no key was given: it cannot be used.
bool osdp_pd_needs_key(const osdp* ctx);
// The secure channel is up with the PD's own key (not the default key).
bool osdp_pd_secure(const osdp* ctx);
uint64_t osdp_now(const osdp* ctx);

// ---- logger (process-wide settings) ----------------------------------------------------------

enum osdp_log_level : int {
  osdp_log_emerg = 0,
  osdp_log_alert,
  osdp_log_crit,
  osdp_log_error,
  osdp_log_warn,
  osdp_log_notice,
  osdp_log_info,
  osdp_log_debug,
};

using osdp_log_fn = void (*)(const char* line);

void osdp_logger_set_level(int level);
int osdp_logger_level();
// Lines go to the FILE when one is set, else to the callback; both null: nowhere.
void osdp_logger_set_file(FILE* out);
void osdp_logger_set_callback(osdp_log_fn fn);
