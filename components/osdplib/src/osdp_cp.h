#pragma once
// Internals of the control panel, shared by its modules and by white-box tests.

#include "osdp.h"

// OSDP command codes
enum : int {
  CMD_POLL = 0x60,
  CMD_ID = 0x61,
  CMD_CAP = 0x62,
  CMD_LSTAT = 0x64,
  CMD_ISTAT = 0x65,
  CMD_OSTAT = 0x66,
  CMD_RSTAT = 0x67,
  CMD_OUT = 0x68,
  CMD_LED = 0x69,
  CMD_BUZ = 0x6A,
  CMD_TEXT = 0x6B,
  CMD_COMSET = 0x6E,
  CMD_KEYSET = 0x75,
  CMD_CHLNG = 0x76,
  CMD_SCRYPT = 0x77,
  CMD_FILETRANSFER = 0x7C,
  CMD_MFG = 0x80,
  CMD_ABORT = 0xA2,
};

// OSDP reply codes
enum : int {
  REPLY_ACK = 0x40,
  REPLY_NAK = 0x41,
  REPLY_PDID = 0x45,
  REPLY_PDCAP = 0x46,
  REPLY_LSTATR = 0x48,
  REPLY_ISTATR = 0x49,
  REPLY_OSTATR = 0x4A,
  REPLY_RSTATR = 0x4B,
  REPLY_RAW = 0x50,
  REPLY_FMT = 0x51,
  REPLY_KEYPPAD = 0x53,
  REPLY_COM = 0x54,
  REPLY_BIOREADR = 0x57,
  REPLY_CCRYPT = 0x76,
  REPLY_RMAC_I = 0x78,
  REPLY_BUSY = 0x79,
  REPLY_FTSTAT = 0x7A,
  REPLY_MFGREP = 0x90,
};

// Security block types
// NAK reasons
enum : int {
  NAK_SEQUENCE = 0x04,
  NAK_SC_CONDITIONS = 0x05,
  NAK_SC_REQUIRED = 0x06,
};

// FTSTAT action bits
enum : int {
  FT_ACTION_INTERLEAVE = 0x01,
  FT_ACTION_LEAVE_SC = 0x02,
  FT_ACTION_POLL = 0x04,
};

enum : uint8_t {
  SCS_11 = 0x11,
  SCS_12 = 0x12,
  SCS_13 = 0x13,
  SCS_14 = 0x14,
  SCS_15 = 0x15,
  SCS_16 = 0x16,
  SCS_17 = 0x17,
  SCS_18 = 0x18,
};

constexpr uint8_t osdp_mark = 0xFF;
constexpr uint8_t osdp_som = 0x53;
constexpr int osdp_ring_size = osdp_packet_size;

// Outcomes of the packet layer
enum osdp_pkt_result : int {
  pkt_complete = 0,
  pkt_no_data = -2,
  pkt_incomplete = -3,
  pkt_invalid = -4,
  pkt_wrong_address = -5,
  pkt_busy = -6,
  pkt_rejected = -7,
  pkt_send_failed = -8,
};

// Outcomes of decode_reply besides 0 and -1
enum : int {
  decode_retry = -2,
  decode_unexpected = -3,
};

// Timers (ms)
constexpr uint64_t osdp_resp_timeout_ms = 200;
constexpr uint64_t osdp_busy_wait_ms = 300;
constexpr uint64_t osdp_poll_interval_ms = 50;
constexpr uint64_t osdp_sc_retry_ms = 600;
constexpr uint32_t osdp_sc_retry_max_ms = 30000;  // back-off bound while online without a secure channel
constexpr int osdp_sc_tries_per_key = 2;          // handshakes per base key before giving up on it
constexpr uint64_t osdp_file_finish_max_ms = 300000;  // a PD finishing a file for longer is given up on
constexpr uint32_t osdp_offline_first_wait_ms = 1000;
constexpr uint32_t osdp_offline_max_wait_ms = 300;
constexpr int osdp_file_max_errors = 10;
// A transfer that has not advanced for this long is abandoned, online or not.
constexpr uint64_t osdp_file_stall_ms = 30000;

// ---- logger ----
void osdp_log(const osdp_pd* pd, const char* tag, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define LOG_CP(pd, lvl, ...) osdp_log((pd), "CP", (lvl), __VA_ARGS__)
#define LOG_PHY(pd, lvl, ...) osdp_log((pd), "PHY", (lvl), __VA_ARGS__)
#define LOG_FOP(pd, lvl, ...) osdp_log((pd), "FOP", (lvl), __VA_ARGS__)

// ---- names ----
const char* osdp_cmd_name(int code);
const char* osdp_reply_name(int code);
const char* osdp_cap_name(int function_code);
const char* osdp_state_name(int state);
const char* osdp_phy_state_name(int state);

// ---- packet layer ----
uint16_t osdp_crc16(const uint8_t* buf, int len);
uint8_t osdp_checksum(const uint8_t* buf, int len);
int packet_init(osdp_pd* pd, uint8_t* buf, int room);
int packet_finalize(osdp_pd* pd, uint8_t* buf, int len, int room);
int packet_send(osdp_pd* pd, uint8_t* buf, int len, int room);
int packet_receive(osdp_pd* pd);
int packet_unwrap(osdp_pd* pd, uint8_t** reply);
void packet_clear_rx(osdp_pd* pd);

// ---- commands and replies ----
// Appends CODE and DATA after the len header bytes already in buf; returns bytes appended or -1.
int build_command(osdp_pd* pd, uint8_t* buf, int len, int room);
int decode_reply(osdp_pd* pd, const uint8_t* reply, int len);

// ---- secure channel ----
extern const uint8_t osdp_scbk_default[16];
bool sc_cipher_init(osdp_pd* pd);  // allocates the per-PD cipher state (setup only)
void sc_cipher_free(osdp_pd* pd);
bool sc_start(osdp_pd* pd);        // seeds the generator, clears keys, draws rnd_a; false without randomness
void sc_teardown(osdp_pd* pd);
void sc_derive_keys(osdp_pd* pd);
bool sc_aes_ecb(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
void sc_scbk_from_master(const uint8_t master[16], const uint8_t cuid[8], uint8_t scbk[16]);
void sc_compute_cryptograms(osdp_pd* pd, uint8_t pd_expected[16], uint8_t cp_cryptogram[16]);
// direction true: a command is sent (IV r_mac, result c_mac); false: a reply is checked (IV c_mac, result r_mac)
void sc_mac(osdp_pd* pd, bool command, const uint8_t* bytes, int len);
// CBC with the complemented MAC of the other direction as IV; len a multiple of 16
void sc_encrypt(osdp_pd* pd, uint8_t* data, int len);
void sc_decrypt(osdp_pd* pd, uint8_t* data, int len);
// The PD acknowledged a KEYSET: take its key as SCBK and restart the handshake.
void sc_adopt_new_scbk(osdp_pd* pd);

// ---- control panel ----
uint64_t pd_now(const osdp_pd* pd);
// The only way either state machine changes state; each change leaves a debug line with both names.
void set_state(osdp_pd* pd, osdp_cp_state to);
void set_state(osdp_pd* pd, osdp_phy_state to);
osdp_cmd_slot* cmd_slot_take(osdp_pd* pd);
void cmd_slot_release(osdp_pd* pd, osdp_cmd_slot* slot);
void cmd_enqueue(osdp_pd* pd, osdp_cmd_slot* slot);
void cmd_queue_clear(osdp_pd* pd);
int cmd_queue_length(const osdp_pd* pd);

// ---- file transfer ----
int file_tx_init(osdp_pd* pd, int file_id, int flags);
int file_tx_build(osdp_pd* pd, uint8_t* buf, int room);
int file_stat_decode(osdp_pd* pd, const uint8_t* data, int len);
// Returns true when it queued a command or finished a transfer.
bool file_tx_step(osdp_pd* pd);
// The FILETRANSFER exchange did not end with an FTSTAT.
void file_tx_unanswered(osdp_pd* pd);
// Abandons a transfer without progress for osdp_file_stall_ms, whatever the PD's state (away, or BUSY for
// ever); a fragment still being retried then fails to build and the exchange ends.
void file_tx_check_stall(osdp_pd* pd);
