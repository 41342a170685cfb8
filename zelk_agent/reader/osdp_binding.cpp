/*
 * Runs an OSDP control panel for a reader on its open COM port. reader_osdp_install registers the
 * entry points; osdp_connect builds the panel context and polls until the reader is online, after
 * which requests and file transfers drive the same context through osdp_refresh. During a refresh
 * the panel calls channel_send and channel_recv for bytes and on_report for card reads and
 * manufacturer replies. A reply reaches the waiting mfg_exchange through inst.osdp_pending_reply.
 * The entry points take port_lock before they touch the context, and nest because that mutex is
 * recursive.
 */
#include "reader/osdp_binding.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "host/clock.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "host/watchdog.h"
#include "osdp.h"
#include "osdp_cp.h"
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include "reader/reader.h"
#include "reader/reader_file.h"

namespace {

using port_guard = std::unique_lock<std::recursive_timed_mutex>;

// How long a call waits for another thread to leave the port before it fails.
constexpr uint32_t lock_wait_ms = 5000;
constexpr uint64_t connect_wait_ms = 5000;
// Applies to one manufacturer exchange, so a file read made of many exchanges can take much longer
// in total.
constexpr uint64_t reply_wait_ms = 500;
// A reader that keeps answering a file read without ever completing it is given up on.
constexpr uint64_t read_file_limit_ms = 60000;
// A whole upload: a minute plus a millisecond per byte (9600 baud carries about one byte per ms).
uint64_t osdp_upload_limit_ms(size_t size) { return 60000 + uint64_t(size); }
// File names travel in a fixed field of 13 bytes: at most 12 characters and a zero.
constexpr size_t name_field = 13;
constexpr int upload_file_id = 255;

// Numbers of the maker's own commands. A reply is expected to repeat the number of its request,
// except that mfg_output is answered by mfg_output_reply.
constexpr uint8_t mfg_events = 0x01;
constexpr uint8_t mfg_public_key = 0x02;
constexpr uint8_t mfg_sign = 0x03;
constexpr uint8_t mfg_led = 0x04;
constexpr uint8_t mfg_reboot = 0x05;
constexpr uint8_t mfg_buzzer = 0x06;
constexpr uint8_t mfg_output = 0x07;
constexpr uint8_t mfg_output_reply = 0x0F;
constexpr uint8_t mfg_file = 0x0A;
constexpr uint8_t mfg_serial = 0x19;

// First byte of an mfg_file request. The file_status values below are the first byte of the reply
// to a file read.
constexpr uint8_t file_announce_upload = 0x07;
constexpr uint8_t file_read_start = 0x02;
constexpr uint8_t file_read_next = 0x04;
constexpr uint8_t file_status_start = 3;
constexpr uint8_t file_status_data = 4;
constexpr uint8_t file_status_complete = 5;

struct capability_row {
  uint8_t code;
  const char* name;
};
// The code doubles as the index into the panel's capability array in osdp_connect, so a new row
// must stay within that array.
constexpr capability_row capability_rows[] = {
    {1, "OSDP_PD_CAP_CONTACT_STATUS_MONITORING"},
    {2, "OSDP_PD_CAP_OUTPUT_CONTROL"},
    {3, "OSDP_PD_CAP_CARD_DATA_FORMAT"},
    {4, "OSDP_PD_CAP_READER_LED_CONTROL"},
    {5, "OSDP_PD_CAP_READER_AUDIBLE_OUTPUT"},
    {6, "OSDP_PD_CAP_READER_TEXT_OUTPUT"},
    {8, "OSDP_PD_CAP_CHECK_CHARACTER_SUPPORT"},
    {9, "OSDP_PD_CAP_COMMUNICATION_SECURITY"},
    {10, "OSDP_PD_CAP_RECEIVE_BUFFERSIZE"},
    {11, "OSDP_PD_CAP_LARGEST_COMBINED_MESSAGE_SIZE"},
    {12, "OSDP_PD_CAP_SMART_CARD_SUPPORT"},
    {13, "OSDP_PD_CAP_READERS"},
    {14, "OSDP_PD_CAP_BIOMETRICS"},
};

bool take(reader_instance& inst, port_guard& lock) { return reader_port_lock(inst, lock, lock_wait_ms); }

// Low byte first: 500 (0x01F4) is appended as F4 01.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low byte first: 00 01 00 00 reads as 256. The casts come before the shifts because a byte
// promoted to a signed int could overflow when shifted by 24.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A short wait for input instead of a bare spin while the control panel awaits a reply; returns at once
// when bytes are waiting, so the panel's own timers are unaffected.
void idle_turn(reader_instance& inst) { com_port_wait_readable(inst.port, 1); }

// ---- channel on the reader's COM port ----

int channel_send(void* data, const uint8_t* buf, int len) {
  auto* inst = static_cast<reader_instance*>(data);
  // A negative result reports the channel as gone. A failed write on a port that is still alive
  // returns 0, nothing sent.
  if (inst->port == no_port || !com_port_alive(inst->port)) return -1;
  if (len <= 0) return 0;
  return com_port_write(inst->port, buf, static_cast<size_t>(len)) ? len : 0;
}

int channel_recv(void* data, uint8_t* buf, int max_len) {
  auto* inst = static_cast<reader_instance*>(data);
  if (inst->port == no_port || !com_port_alive(inst->port)) return -1;
  size_t waiting = com_port_queue_count(inst->port);
  if (waiting == 0 || max_len <= 0) return 0;
  // Only bytes already queued are asked for, so the panel is not held up by the rest of a frame.
  // With 40 waiting and max_len 16, 16 are read now and 24 stay for a later call.
  size_t want = waiting < static_cast<size_t>(max_len) ? waiting : static_cast<size_t>(max_len);
  size_t got = com_port_read(inst->port, buf, want, 1);
  if (got) watchdog_beat();  // a long file transfer is progress, not a hang
  // Bytes were reported as waiting but none could be read, which counts as a channel error and not
  // as a quiet line.
  return got ? static_cast<int>(got) : -1;
}

void channel_flush(void* data) {
  auto* inst = static_cast<reader_instance*>(data);
  if (inst->port != no_port) com_port_purge(inst->port);
}

void discard_log_line(const char*) {}

// ---- secure channel settings ----

constexpr const char* key_setting = "OsdpKey";
constexpr const char* install_setting = "OsdpInstallMode";

// Takes exactly 32 hex digits in either case; "1f" gives 1 * 16 + 15 = 31. After a bad digit the
// bytes before it are already written, so the caller must ignore key when this returns false.
bool parse_key(const std::string& text, uint8_t key[16]) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    key[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string key_text(const uint8_t key[16]) {
  char out[33];
  // Writes two digits and a zero each time, and the next round overwrites that zero; the last one
  // lands in out[32]. parse_key turns the text back into the same 16 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02X", key[i]);
  return std::string(out, 32);
}

bool random_key(uint8_t key[16]) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  static const unsigned char personal[] = "zelk-osdp-key";
  // The && keeps an unseeded generator from being drawn on. Both contexts were initialised
  // beforehand, so they can be freed on failure too.
  bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal, sizeof personal - 1) == 0 &&
            mbedtls_ctr_drbg_random(&drbg, key, 16) == 0;
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

// What the reader's settings say about the secure channel.
struct key_plan {
  // True only when key holds a usable key; otherwise osdp_connect passes the panel a null key.
  bool have_key = false;
  bool install = false;
  uint8_t key[16] = {};
};

// A key in the settings wins: a new one is made only if that setting is blank and install mode is
// 1. Malformed text is reported and left alone, even in install mode, so a typing error does not
// cause a key to be replaced.
key_plan read_key_plan(const reader_instance& inst) {
  key_plan plan;
  std::string text = trim_blanks(settings_read_string(inst.name, key_setting, ""));
  plan.install = settings_read_uint(inst.name, install_setting, 0) == 1;
  if (!text.empty()) {
    plan.have_key = parse_key(text, plan.key);
    // The value is a secret: the line names the setting, never the value.
    if (!plan.have_key)
      agent_log("%s: %s in [%s] is not 32 hex digits; the secure channel is not used", inst.port_name.c_str(),
                key_setting, inst.name.c_str());
  } else if (plan.install) {
    plan.have_key = random_key(plan.key);
    if (!plan.have_key) {
      agent_log("%s: no random source for a new OSDP key", inst.port_name.c_str());
    } else if (!settings_write_string(inst.name, key_setting, key_text(plan.key))) {
      // Saved before the reader sees it: a reader that takes the key and then goes away must never hold a
      // key nobody knows.
      agent_log("%s: saving a new OSDP key failed; no key is installed", inst.port_name.c_str());
      std::memset(plan.key, 0, sizeof plan.key);
      plan.have_key = false;
    }
  }
  return plan;
}

// Install mode has done its work once the channel runs on the reader's own key (already in the settings).
void finish_install(reader_instance& inst, const key_plan& plan, osdp* ctx) {
  // Install mode stays on until an encrypted session is up, so a connect that ends without one
  // leaves the installation to be tried again.
  if (!plan.install || !osdp_pd_secure(ctx)) return;
  bool saved = settings_write_uint(inst.name, install_setting, 0);
  agent_log("%s: OSDP key installed on the reader%s", inst.port_name.c_str(),
            saved ? "" : "; switching the install mode off failed");
}

// ---- reports ----

void on_report(void* arg, int, const osdp_report* report) {
  auto* inst = static_cast<reader_instance*>(arg);
  if (!inst || !report) return;
  if (report->kind == OSDP_REPORT_CARD_READ) {
    const osdp_report_card_read& card = report->card_read;
    // Card data in other formats becomes a tap only with OsdpRawTaps set to 1; otherwise the next
    // check drops it.
    if (card.format != OSDP_CARD_FMT_ASCII && inst->osdp_raw_taps && card.length > 0) {
      // The card bits as the UID, their format and count as the type, no payload.
      size_t bytes = (static_cast<size_t>(card.length) + 7) / 8;
      // card.length counts bits here and is rounded up to bytes: 26 bits give (26 + 7) / 8 = 4.
      // The clamp keeps an overlong count from reading past card.data.
      if (bytes > sizeof card.data) bytes = sizeof card.data;
      char type[24];
      std::snprintf(type, sizeof type, "%s%d", card.format == OSDP_CARD_FMT_RAW_WIEGAND ? "WIEGAND" : "RAW",
                    card.length);
      // A 26-bit Wiegand card with the bytes 1A 2B 3C 40 ends up as "WIEGAND26,1A2B3C40".
      std::string descriptor = std::string(type) + ",";
      char b[3];
      for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(b, sizeof b, "%02X", card.data[i]);
        descriptor += b;
      }
      if (!reader_queue_tap(*inst, "", 0, descriptor.data(), descriptor.size())) agent_log("Failed to process tap");
      return;
    }
    if (card.format != OSDP_CARD_FMT_ASCII || card.length <= 0) return;
    // For ASCII data the length is used as a count of characters, not bits.
    size_t length = static_cast<size_t>(card.length);
    if (length > sizeof card.data) length = sizeof card.data;
    osdp_card_text text = osdp_split_card_data(card.data, length);
    // A card without a descriptor passes null, which keeps it distinct from one with an empty
    // descriptor.
    bool queued = text.descriptor ? reader_queue_tap(*inst, text.payload.data(), text.payload.size(),
                                                     text.descriptor->data(), text.descriptor->size())
                                  : reader_queue_tap(*inst, text.payload.data(), text.payload.size(), nullptr, 0);
    if (!queued) agent_log("Failed to process tap");
    return;
  }
  if (report->kind == OSDP_REPORT_MFG_REPLY) {
    const osdp_report_mfg_reply& mfg = report->mfg_reply;
    // Set only while mfg_exchange waits. A reply that arrives later finds null here and is dropped
    // instead of being written into an object that may be gone.
    auto* pending = static_cast<osdp_mfg_reply*>(inst->osdp_pending_reply);
    // OSDP vendor codes have three bytes, so the top byte is masked out of the comparison. An
    // empty reply is dropped as well, and the waiting exchange then runs into its timeout.
    if (!pending || (mfg.vendor_code & 0xFFFFFFu) != (osdp_maker_vendor_code & 0xFFFFFFu) || mfg.length < 1) return;
    pending->vendor_code = mfg.vendor_code;
    pending->command = mfg.command;
    pending->length = mfg.length;
    std::memcpy(pending->data, mfg.data, mfg.length);
  }
}

// ---- file transfer source ----

struct upload_source {
  // Borrowed from the caller of osdp_upload, who must keep the bytes alive until that call
  // returns.
  const uint8_t* data = nullptr;
  size_t size = 0;
};

int source_open(void* user, int, int* size) {
  auto* src = static_cast<upload_source*>(user);
  // The size is handed over as an int, which sets the upper limit. An empty file is refused too.
  if (!src || !src->data || src->size == 0 || src->size > 0x7FFFFFFF) return -1;
  *size = static_cast<int>(src->size);
  return 0;
}

int source_read(void* user, void* buf, int len, int offset) {
  auto* src = static_cast<upload_source*>(user);
  // An offset at or past the end is an error, not a read of zero bytes.
  if (!src || !src->data || offset < 0 || len < 0 || static_cast<size_t>(offset) >= src->size) return -1;
  // The last block shrinks to what is left: size 300, offset 256 and len 128 give 44.
  size_t n = src->size - static_cast<size_t>(offset);
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  std::memcpy(buf, src->data + offset, n);
  return static_cast<int>(n);
}

// This table serves uploads, which only read from the source, so a write is refused.
int source_write(void*, const void*, int, int) { return -1; }
int source_close(void*) { return 0; }

// Appends exactly 13 bytes, filling up with zeros. A name of 13 or more characters would leave no
// room for a closing zero, so the callers keep it to 12.
void put_name(std::vector<uint8_t>& out, const std::string& name) {
  for (size_t i = 0; i < name_field; ++i) out.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
}

}  // namespace

// ---- connection ----

bool osdp_connect(reader_instance& inst, uint8_t address) {
  // Held through the whole wait below, up to five seconds, so other users of the port may time out
  // meanwhile.
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!take(inst, lock)) return false;
  agent_log("Connecting to ZELK PD at address %u", address);
  inst.osdp_raw_taps = settings_read_uint(inst.name, "OsdpRawTaps", 0) == 1;
  key_plan plan;
  // A context that already exists keeps its key and flags. The plan then stays empty, and
  // finish_install returns at once.
  if (!inst.osdp_context) {
    plan = read_key_plan(inst);
    // The component's own messages are not the agent's: they are formatted and dropped.
    osdp_logger_set_level(osdp_log_debug);
    osdp_logger_set_file(nullptr);
    osdp_logger_set_callback(discard_log_line);
    osdp_pd_info info;
    info.name = "ZELK";
    info.baud = static_cast<int>(inst.baud_rate);
    info.address = address;
    info.flags = plan.install ? static_cast<int>(osdp_flag_install_mode) : 0;
    // The callbacks get the reader back through this pointer, so inst must outlive the context.
    info.channel.data = &inst;
    info.channel.id = 0;
    info.channel.recv = channel_recv;
    info.channel.send = channel_send;
    info.channel.flush = channel_flush;
    info.scbk = plan.have_key ? plan.key : nullptr;
    if (inst.clock) {
      // A test's clock paces the panel's timers too.
      info.clock_ms = [](void* arg) { return static_cast<reader_instance*>(arg)->clock(); };
      info.clock_arg = &inst;
    }
    inst.osdp_context = osdp_setup(&info);
    if (!inst.osdp_context) return false;
  }
  osdp* ctx = inst.osdp_context;
  // Set before the first refresh, and again for a context that was kept, so that reports from the
  // first poll on reach this reader.
  ctx->report_cb = on_report;
  ctx->report_arg = &inst;

  // The limit runs on the system tick even when inst.clock paces the panel. A stop request also
  // ends the wait and is then handled like a failed connect.
  const uint64_t start = tick_ms();
  bool online = false;
  while (tick_ms() - start < connect_wait_ms && !inst.stop.stop_requested()) {
    osdp_refresh(ctx);
    if ((online = osdp_pd_online(ctx))) break;
    // Further polling cannot help without a key, so the wait ends early.
    if (osdp_pd_needs_key(ctx)) break;
    idle_turn(inst);
  }
  if (!online && osdp_pd_needs_key(ctx)) {
    // Said once until the reader connects; each later attempt costs one refused POLL.
    if (!inst.osdp_key_missing.exchange(true))
      agent_log("%s: the reader accepts only encrypted OSDP; set %s in [%s] (32 hex digits)", inst.port_name.c_str(),
                key_setting, inst.name.c_str());
    // Dropping the context makes the next attempt read the settings again, so a key entered in the
    // meantime is picked up.
    osdp_disconnect(inst);
    return false;
  }
  if (!online) {
    agent_log("PD connect failed");
    osdp_disconnect(inst);
    return false;
  }
  // Cleared on success, so a later refusal is logged again.
  inst.osdp_key_missing = false;
  finish_install(inst, plan, ctx);
  std::memset(plan.key, 0, sizeof plan.key);
  const osdp_pd& pd = ctx->pds[0];
  agent_log("PD connected");
  agent_log("  version  : %d", pd.id.version);
  agent_log("  model    : %d", pd.id.model);
  agent_log("  vendor   : %06X", static_cast<unsigned>(pd.id.vendor_code));
  agent_log("  serial   : %06X", static_cast<unsigned>(pd.id.serial_number));
  agent_log("  firmware : %06X", static_cast<unsigned>(pd.id.firmware_version));
  agent_log("Capabilities :");
  for (const auto& row : capability_rows) {
    const osdp_pd_cap& cap = pd.cap[row.code];
    // An entry that does not carry its own code was not reported by the reader and is logged as
    // zeros.
    bool reported = cap.function_code == row.code;
    agent_log("  %-41s : Level = %u, Count = %u", row.name, reported ? cap.compliance_level : 0u,
              reported ? cap.num_items : 0u);
  }
  return true;
}

// Frees the context and the file record attached to it. Without a context it does nothing, so a
// repeated call has no effect. inst.osdp_mode is left to reader_osdp_release.
void osdp_disconnect(reader_instance& inst) {
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!take(inst, lock)) return;
  osdp* ctx = inst.osdp_context;
  if (!ctx) return;
  // Cleared before the release so that no further report is written into a caller's reply.
  inst.osdp_pending_reply = nullptr;
  if (ctx->pds) {
    // The file-transfer record is ours, not the component's.
    delete ctx->pds[0].file;
    ctx->pds[0].file = nullptr;
  }
  osdp_release(ctx);
  inst.osdp_context = nullptr;
}

bool osdp_online(reader_instance& inst) {
  port_guard lock(inst.port_lock, std::defer_lock);
  // Reports the state left by the last refresh without polling. A lock timeout counts as not
  // connected.
  bool online = take(inst, lock) && osdp_pd_online(inst.osdp_context);
  if (!online) agent_log("PD not connected");
  return online;
}

// ---- manufacturer exchange ----

bool mfg_exchange(reader_instance& inst, const osdp_mfg_request& request, uint8_t expected_reply,
                  osdp_mfg_reply& reply) {
  // Held from submit to reply. The reader has a single pending slot, so two exchanges at once
  // would take each other's answers.
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!take(inst, lock)) return false;
  osdp* ctx = inst.osdp_context;
  // The length travels in one byte, which limits the data to 255 bytes.
  if (!ctx || request.data.size() > 255) return false;
  osdp_command cmd{};
  cmd.kind = OSDP_CMD_MFG;
  cmd.mfg.vendor_code = osdp_maker_vendor_code;
  cmd.mfg.command = request.command;
  cmd.mfg.length = static_cast<uint8_t>(request.data.size());
  if (!request.data.empty()) std::memcpy(cmd.mfg.data, request.data.data(), request.data.size());
  if (osdp_submit(ctx, 0, &cmd) != 0) return false;

  const uint64_t start = tick_ms();
  // From here on_report can fill reply. The exits below clear the pointer again, because reply
  // belongs to the caller and may not live longer than this call.
  inst.osdp_pending_reply = &reply;
  do {
    // Reset on each turn, so the test below sees only what this refresh delivered; a reply with
    // another number is passed over. expected_reply must not be 0, since the cleared command would
    // match it at once.
    reply.command = 0;
    reply.length = 0;
    osdp_refresh(ctx);
    if (reply.command == expected_reply) {
      inst.osdp_pending_reply = nullptr;
      return reply.length != 0;
    }
    idle_turn(inst);
  } while (osdp_pd_online(ctx) && tick_ms() - start < reply_wait_ms);
  inst.osdp_pending_reply = nullptr;
  return false;
}

namespace {

// Exchange whose reply command equals the request's.
bool exchange(reader_instance& inst, uint8_t command, std::vector<uint8_t> data, osdp_mfg_reply& reply,
              int expected = -1) {
  osdp_mfg_request request;
  request.command = command;
  request.data = std::move(data);
  // A negative expected stands for the request's own number, which leaves the full byte range free
  // for real reply numbers.
  return mfg_exchange(inst, request, static_cast<uint8_t>(expected < 0 ? command : expected), reply);
}

// In these replies the first data byte is a status, with zero for success.
bool status_ok(const osdp_mfg_reply& reply) { return reply.length >= 1 && reply.data[0] == 0; }

}  // namespace

// ---- named requests ----

bool osdp_request_events(reader_instance& inst, uint32_t& bits) {
  osdp_mfg_reply reply;
  if (!exchange(inst, mfg_events, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, reply)) return false;
  // One status byte and a four-byte mask are needed: 00 04 00 00 00 gives 4.
  if (reply.length < 5 || reply.data[0] != 0) return false;
  bits = get_u32(reply.data + 1);
  return true;
}

bool osdp_request_public_key(reader_instance& inst, std::string& key_text) {
  key_text.clear();
  osdp_mfg_reply reply;
  if (!exchange(inst, mfg_public_key, {0x00}, reply)) return false;
  // Four bytes come before the key: a status, a flag, one byte not used here and the key length. A
  // key of 32 bytes therefore needs a reply of at least 36.
  if (reply.length < 5 || reply.data[0] != 0) return false;
  size_t key_length = reply.data[3];
  if (reply.length < key_length + 4) return false;
  // The flag becomes a leading "*" or "-", which reader_read_public_key removes before it stores
  // the key.
  key_text = reply.data[1] ? "*" : "-";
  key_text += base64_encode(reply.data + 4, key_length);
  return true;
}

bool osdp_request_serial(reader_instance& inst, std::string& serial) {
  serial.clear();
  osdp_mfg_reply reply;
  if (!exchange(inst, mfg_serial, {}, reply)) return false;
  if (reply.length < 2 || reply.data[0] != 0) return false;
  // The last data byte is the reader's terminator.
  const char* text = reinterpret_cast<const char*>(reply.data + 1);
  // Status and terminator are taken off the length: 00, "A123" and a closing byte make 6, which
  // leaves 4. An earlier zero ends the text sooner.
  serial = cut(std::string(text, strnlen(text, reply.length - 2u)), 63);
  return true;
}

bool osdp_request_sign(reader_instance& inst, const std::string& challenge, std::vector<uint8_t>& signature) {
  signature.clear();
  if (challenge.size() > 255) return false;
  osdp_mfg_reply reply;
  if (!exchange(inst, mfg_sign, std::vector<uint8_t>(challenge.begin(), challenge.end()), reply)) return false;
  if (reply.length < 2) return false;
  uint8_t status = reply.data[0];
  // The first byte may be zero or repeat the first byte of the challenge; anything else counts as
  // a refusal.
  bool accepted = status == 0 || (!challenge.empty() && status == static_cast<uint8_t>(challenge[0]));
  if (!accepted) return false;
  // A 0x04 in second place is skipped: 00 04 A1 B2 and 00 A1 B2 both yield A1 B2.
  size_t from = reply.data[1] == 0x04 ? 2 : 1;
  signature.assign(reply.data + from, reply.data + reply.length);
  return true;
}

bool osdp_request_led(reader_instance& inst, uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint16_t count,
                      const char* text1, const char* text2) {
  // The lengths include the closing zero, so an empty text counts 1 and an absent one 0, and the
  // reader can tell them apart.
  size_t len1 = text1 ? std::strlen(text1) + 1 : 0;
  size_t len2 = text2 ? std::strlen(text2) + 1 : 0;
  // The fixed part is 12 bytes: three of colour, six for the times and the count, one flag and two
  // text lengths. That leaves 243 for both texts with their zeros.
  if (12 + len1 + len2 > 255) {
    agent_log("LED texts too long");
    return false;
  }
  std::vector<uint8_t> data;
  // The colour goes out high byte first, unlike the 16-bit values after it: 0xFF8000 becomes FF 80
  // 00.
  data.push_back(static_cast<uint8_t>(colour >> 16));
  data.push_back(static_cast<uint8_t>(colour >> 8));
  data.push_back(static_cast<uint8_t>(colour));
  put_u16(data, on_ms);
  put_u16(data, off_ms);
  put_u16(data, count);
  data.push_back(on_ms == 0 && off_ms == 0 ? 1 : 0);
  data.push_back(static_cast<uint8_t>(len1));
  data.push_back(static_cast<uint8_t>(len2));
  if (text1) data.insert(data.end(), text1, text1 + len1);
  if (text2) data.insert(data.end(), text2, text2 + len2);
  osdp_mfg_reply reply;
  return exchange(inst, mfg_led, std::move(data), reply) && status_ok(reply);
}

bool osdp_request_reboot(reader_instance& inst) {
  osdp_mfg_reply reply;
  return exchange(inst, mfg_reboot, {}, reply) && status_ok(reply);
}

bool osdp_request_buzzer(reader_instance& inst, uint16_t on_ms, uint16_t off_ms, uint16_t count, uint16_t extra) {
  std::vector<uint8_t> data;
  put_u16(data, on_ms);
  put_u16(data, off_ms);
  put_u16(data, count);
  put_u16(data, extra);
  osdp_mfg_reply reply;
  // Success means that the reader answered; the content of the reply is not examined.
  return exchange(inst, mfg_buzzer, std::move(data), reply);
}

bool osdp_request_output(reader_instance& inst, char first, char second, const std::string& text) {
  // 252 characters, the two selectors and the closing zero make 255, the most mfg_exchange
  // accepts.
  std::string body = cut(text, 252);
  std::vector<uint8_t> data;
  data.push_back(static_cast<uint8_t>(first));
  data.push_back(static_cast<uint8_t>(second));
  data.insert(data.end(), body.begin(), body.end());
  data.push_back(0);
  osdp_mfg_reply reply;
  // The reader answers its output command with a reply of its own number.
  return exchange(inst, mfg_output, std::move(data), reply, mfg_output_reply);
}

// ---- files ----

osdp_upload_result osdp_upload(reader_instance& inst, const std::string& name, const uint8_t* data, size_t size) {
  port_guard lock(inst.port_lock, std::defer_lock);
  // not_announced covers what goes wrong before the reader has agreed to the upload; failed is
  // used after that.
  if (!take(inst, lock) || !inst.osdp_context || name.size() >= name_field) return osdp_upload_result::not_announced;

  std::vector<uint8_t> announce{file_announce_upload};
  put_name(announce, name);
  announce.push_back(0xFF);
  osdp_mfg_reply reply;
  if (!exchange(inst, mfg_file, std::move(announce), reply) || !status_ok(reply))
    return osdp_upload_result::not_announced;

  osdp* ctx = inst.osdp_context;
  if (!ctx) return osdp_upload_result::failed;
  osdp_pd* pd = &ctx->pds[0];
  // The record stays with the panel for later uploads, and osdp_disconnect deletes it.
  if (!pd->file) {
    pd->file = new (std::nothrow) osdp_file{};
    if (!pd->file) {
      osdp_log(pd, "FOP", osdp_log_error, "Failed to alloc struct osdp_file");
      return osdp_upload_result::failed;
    }
  }
  upload_source source{data, size};
  osdp_file* file = pd->file;
  file->open = source_open;
  file->read = source_read;
  file->write = source_write;
  file->close = source_close;
  file->user = &source;
  // Clears what an earlier upload left behind before the new one is submitted.
  osdp_file_reset(file);

  bool ok = false;
  osdp_command cmd{};
  cmd.kind = OSDP_CMD_FILE_TX;
  cmd.file_tx.id = upload_file_id;
  cmd.file_tx.flags = 0;
  if (osdp_submit(ctx, 0, &cmd) == 0) {
    bool online = true;
    // The component abandons a transfer that stops making progress; the deadline also bounds one that
    // crawls, and a stop ends it at once.
    const uint64_t start = tick_ms();
    // 30000 bytes get 60000 + 30000 ms, a minute and a half.
    const uint64_t limit = osdp_upload_limit_ms(size);
    // Relies on the submit having put the record in progress; otherwise the loop is skipped and
    // only a state of done would count as success.
    while (file->state == osdp_file_in_progress) {
      if (inst.stop.stop_requested()) {
        agent_log("Send %s cancelled: the reader is stopping", name.c_str());
        break;
      }
      if (tick_ms() - start >= limit) {
        agent_log("Send %s timed out", name.c_str());
        break;
      }
      osdp_refresh(ctx);
      if (!(online = osdp_pd_online(ctx))) break;
      idle_turn(inst);
    }
    // The final state alone is not enough: a reader that went offline in the last refresh counts
    // as failed.
    ok = online && file->state == osdp_file_done;
    // A transfer left in progress would read from `source` after this returns.
    if (file->state == osdp_file_in_progress && file->close) file->close(file->user);
  }
  // The record outlives this call but source does not, so the pointer must not stay behind.
  file->user = nullptr;
  osdp_file_reset(file);
  return ok ? osdp_upload_result::ok : osdp_upload_result::failed;
}

bool osdp_read_file(reader_instance& inst, const std::string& name, std::string& contents) {
  // The file is pulled step by step: a start request with the name, then requests for the next
  // block until the reader reports completion. Each block goes to the offset it names, so a
  // repeated block overwrites itself and a gap is filled with zeros. After a failure contents may
  // hold part of the file.
  contents.clear();
  port_guard lock(inst.port_lock, std::defer_lock);
  if (!take(inst, lock)) return false;
  agent_log("Recv %s", name.c_str());
  if (!inst.osdp_context) return false;

  std::vector<uint8_t> request{file_read_start};
  // A longer name is cut to 12 characters here, whereas osdp_upload refuses it.
  put_name(request, name.substr(0, name_field - 1));
  const uint64_t start = tick_ms();
  for (;;) {
    if (tick_ms() - start >= read_file_limit_ms) {
      agent_log("Recv %s timed out", name.c_str());
      return false;
    }
    if (inst.stop.stop_requested()) {
      agent_log("Recv %s cancelled: the reader is stopping", name.c_str());
      return false;
    }
    osdp_mfg_reply reply;
    if (!exchange(inst, mfg_file, request, reply)) return false;
    // Valid to read because exchange succeeds only with at least one byte of data.
    uint8_t status = reply.data[0];
    uint32_t offset = 0;
    // Start and data replies both have four bytes after the status, the file size in one and the
    // offset in the other. Content that comes with the start reply goes to offset 0.
    size_t from = 5;
    if (status == file_status_start) {
      if (reply.length < 5) return false;
      agent_log("Start (size=%u)", get_u32(reply.data + 1));
    } else if (status == file_status_data) {
      // A data reply must bring at least one byte beyond its five-byte header.
      if (reply.length < 6) return false;
      offset = get_u32(reply.data + 1);
      agent_log("Data (offset=%u, sie=%d))", offset, reply.length - 5);
    } else if (status == file_status_complete) {
      agent_log("Complete");
      return true;
    } else {
      agent_log("Error %u", status);
      return false;
    }
    size_t count = reply.length - from;
    // The offset comes from the device, so the sum is made in 64 bits: in 32 bits 0xFFFFFFFF + 10
    // would wrap to 9 and pass. The check comes before the resize, so it also bounds the memory
    // used.
    if (static_cast<uint64_t>(offset) + count > osdp_read_file_max) {
      agent_log("Recv %s refused: larger than %zu bytes", name.c_str(), osdp_read_file_max);
      return false;
    }
    if (contents.size() < offset + count) contents.resize(offset + count);
    if (count) std::memcpy(contents.data() + offset, reply.data + from, count);
    // Follow-up requests carry 13 zeros in place of the name and keep the length of the first
    // request.
    request.assign(1, file_read_next);
    request.resize(1 + name_field, 0);
  }
}

// Accepts payload, zero, descriptor or descriptor, colon, payload; anything else is all payload.
// "X1:abc" gives descriptor "X1" and payload "abc". The zero is looked for first, so a colon
// inside a zero-separated payload does not split it.
osdp_card_text osdp_split_card_data(const uint8_t* data, size_t length) {
  osdp_card_text out;
  auto text = [](const uint8_t* p, size_t n) {
    const char* c = reinterpret_cast<const char*>(p);
    // Card data need not end in a zero, so the scan stops after n bytes at the latest.
    return std::string(c, strnlen(c, n));
  };
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, length));
  // A zero in last place separates nothing: "abc" with a closing zero falls through and, having no
  // colon, becomes the payload "abc".
  if (zero && static_cast<size_t>(zero - data) + 1 < length) {
    size_t at = static_cast<size_t>(zero - data);
    out.payload = std::string(reinterpret_cast<const char*>(data), at);
    out.descriptor = text(data + at + 1, length - at - 1);
    return out;
  }
  const uint8_t* colon = static_cast<const uint8_t*>(std::memchr(data, ':', length));
  if (colon && static_cast<size_t>(colon - data) + 1 < length) {
    size_t at = static_cast<size_t>(colon - data);
    out.descriptor = text(data, at);
    out.payload = text(data + at + 1, length - at - 1);
    return out;
  }
  out.payload = text(data, length);
  return out;
}

// ---- registration ----

void reader_osdp_install() {
  // Must run before an OSDP reader is brought up: without a connect entry reader_connect leaves
  // osdp_mode false and falls back to the text protocol.
  reader_osdp_binding binding;
  binding.connect = [](reader_instance& inst) {
    uint8_t address;
    {
      // The address is copied and data_lock released before the connect, which can take seconds
      // and would otherwise block other users of the reader's data.
      std::lock_guard<std::mutex> guard(inst.data_lock);
      address = inst.info.osdp_address;
    }
    return osdp_connect(inst, address);
  };
  binding.disconnect = osdp_disconnect;
  binding.refresh_online = [](reader_instance& inst) {
    port_guard lock(inst.port_lock, std::defer_lock);
    // The refresh polls the reader first, so osdp_online below reports a current state. It can
    // also deliver waiting card reads through on_report.
    if (take(inst, lock) && inst.osdp_context) osdp_refresh(inst.osdp_context);
    return osdp_online(inst);
  };
  binding.events = osdp_request_events;
  binding.led = [](reader_instance& inst, uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint8_t count,
                   const char* parameter, const char* parameter2) {
    // The binding hands over an 8-bit count, which is widened here to the 16 bits the request
    // carries.
    return osdp_request_led(inst, colour, on_ms, off_ms, count, parameter, parameter2);
  };
  binding.buzzer = [](reader_instance& inst, uint16_t on_ms, uint16_t off_ms, uint8_t count, uint8_t extra) {
    return osdp_request_buzzer(inst, on_ms, off_ms, count, extra);
  };
  binding.output = osdp_request_output;
  binding.serial = osdp_request_serial;
  binding.public_key = osdp_request_public_key;
  reader_set_osdp_binding(std::move(binding));

  reader_file_osdp_ops ops;
  ops.upload = [](reader_instance& inst, const std::string& name, const std::vector<uint8_t>& data) {
    // The vector's bytes are only lent: osdp_upload drops its pointer to them before it returns.
    return osdp_upload(inst, name, data.data(), data.size());
  };
  ops.reboot = osdp_request_reboot;
  ops.sign = osdp_request_sign;
  ops.read_file = osdp_read_file;
  reader_set_file_osdp_ops(std::move(ops));
}
