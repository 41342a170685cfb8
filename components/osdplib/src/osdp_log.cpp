// Levelled logger shared by every context, and the name tables used in log lines.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "osdp_cp.h"

namespace {

// These three atomics hold the logger's shared state. The setters store into them and osdp_log
// loads them on its way through, so a setting can change while other threads log, without a lock.
// They change independently: a line already past its loads still goes to the earlier target.
std::atomic<int> log_level{osdp_log_info};
std::atomic<FILE*> log_file{nullptr};
std::atomic<osdp_log_fn> log_callback{nullptr};

// Indexed directly by level, so the eight entries must match the 0 to 7 range check in osdp_log.
// The names are padded to five characters to keep log columns aligned.
const char* const level_names[] = {"EMERG", "ALERT", "CRIT ", "ERROR", "WARN ", "NOTIC", "INFO ", "DEBUG"};
// Longest text kept for one line. The buffer in osdp_log is two bytes larger, for an added newline
// and the terminator.
constexpr int log_line_max = 128;

}  // namespace

void osdp_logger_set_level(int level) { log_level.store(level); }
int osdp_logger_level() { return log_level.load(); }
void osdp_logger_set_file(FILE* out) { log_file.store(out); }
void osdp_logger_set_callback(osdp_log_fn fn) { log_callback.store(fn); }

// The PD-name prefix comes from the PD being served, so contexts on other threads never mix names.
void osdp_log(const osdp_pd* pd, const char* tag, int level, const char* fmt, ...) {
  // An out-of-range level is dropped, since it would index outside level_names. Lower numbers are
  // more urgent: a threshold of 4 lets WARN (4) through and drops NOTIC (5).
  if (level < 0 || level > 7 || level > log_level.load()) return;
  FILE* out = log_file.load();
  osdp_log_fn cb = log_callback.load();
  if (!out && !cb) return;
  char line[log_line_max + 2];
  int n;
  if (pd && pd->name[0])
    n = snprintf(line, log_line_max + 1, "%s: %s: %s: %s: ", "osdp", tag, level_names[level], pd->name);
  else
    n = snprintf(line, log_line_max + 1, "%s: %s: %s: ", "osdp", tag, level_names[level]);
  if (n < 0) return;
  // snprintf returns the length it wanted, not the length it stored, so a long prefix can give an
  // n beyond the buffer, and the message must then be skipped. With n = 20 the message gets 109
  // bytes, terminator included.
  if (n < log_line_max) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, static_cast<size_t>(log_line_max + 1 - n), fmt, ap);
    va_end(ap);
  }
  // A full line has 128 characters, so the newline lands at index 128 and the terminator at 129,
  // the last byte of the array.
  size_t len = strnlen(line, log_line_max);
  line[len] = 0;
  if (len == 0 || line[len - 1] != '\n') {
    line[len] = '\n';
    line[len + 1] = 0;
  }
  // The file wins over the callback when both are set. Flushing after each line keeps the text
  // from being stuck in the stdio buffer if the process dies.
  if (out) {
    fputs(line, out);
    fflush(out);
  } else {
    // The callback gets a pointer into this stack buffer, so it must copy the text if it wants it
    // after returning.
    cb(line);
  }
}

// Codes outside 0x60 to 0xA7 give INVALID, and gaps inside the range give UNKNOWN, as 0x63 does.
// The result is a string literal, so nobody frees it.
const char* osdp_cmd_name(int code) {
  if (code < 0x60 || code > 0xA7) return "INVALID";
  switch (code) {
    case 0x60: return "POLL";
    case 0x61: return "ID";
    case 0x62: return "CAP";
    case 0x64: return "LSTAT";
    case 0x65: return "ISTAT";
    case 0x66: return "OSTAT";
    case 0x67: return "RSTAT";
    case 0x68: return "OUT";
    case 0x69: return "LED";
    case 0x6A: return "BUZ";
    case 0x6B: return "TEXT";
    case 0x6C: return "RMODE";
    case 0x6D: return "TDSET";
    case 0x6E: return "COMSET";
    case 0x73: return "BIOREAD";
    case 0x74: return "BIOMATCH";
    case 0x75: return "KEYSET";
    case 0x76: return "CHLNG";
    case 0x77: return "SCRYPT";
    case 0x7B: return "ACURXSIZE";
    case 0x7C: return "FILETRANSFER";
    case 0x80: return "MFG";
    case 0xA1: return "XWR";
    case 0xA2: return "ABORT";
    case 0xA3: return "PIVDATA";
    case 0xA4: return "GENAUTH";
    case 0xA5: return "CRAUTH";
    case 0xA7: return "KEEPACTIVE";
    default: return "UNKNOWN";
  }
}

// Kept apart from the command names because the codes overlap: 0x76 is CHLNG as a command but
// CCRYPT as a reply.
const char* osdp_reply_name(int code) {
  if (code < 0x40 || code > 0xB1) return "INVALID";
  switch (code) {
    case 0x40: return "ACK";
    case 0x41: return "NAK";
    case 0x45: return "PDID";
    case 0x46: return "PDCAP";
    case 0x48: return "LSTATR";
    case 0x49: return "ISTATR";
    case 0x4A: return "OSTATR";
    case 0x4B: return "RSTATR";
    case 0x50: return "RAW";
    case 0x51: return "FMT";
    case 0x53: return "KEYPPAD";
    case 0x54: return "COM";
    case 0x57: return "BIOREADR";
    case 0x58: return "BIOMATCHR";
    case 0x76: return "CCRYPT";
    case 0x78: return "RMAC_I";
    case 0x79: return "BUSY";
    case 0x7A: return "FTSTAT";
    case 0x80: return "PIVDATA";
    case 0x82: return "CRAUTH";
    case 0x83: return "MFGSTATR";
    case 0x84: return "MFGERR";
    case 0x90: return "MFGREP";
    case 0xB1: return "XRD";
    default: return "UNKNOWN";
  }
}

namespace {

// N is deduced from the array, so the bound follows the table when a name is added.
template <int N>
const char* name_at(const char* const (&names)[N], int i) {
  return i >= 0 && i < N ? names[i] : "UNKNOWN";
}

}  // namespace

// Names are found by position: state 0 gives START and 7 gives ONLINE, so a new state needs its
// name at the matching index.
const char* osdp_state_name(int state) {
  static const char* const names[] = {"START",         "IDENTIFY",  "CAPABILITIES", "SC_START", "SC_CHALLENGE",
                                      "SC_CRYPTOGRAM", "SC_KEYSET", "ONLINE",       "OFFLINE"};
  return name_at(names, state);
}

const char* osdp_phy_state_name(int state) {
  static const char* const names[] = {"IDLE", "SEND", "AWAIT_REPLY", "BUSY_WAIT", "FAILED"};
  return name_at(names, state);
}

const char* osdp_cap_name(int fc) {
  // Sized by osdp_cap_count, not by its contents: raising that constant without adding a name
  // leaves a null entry that would be returned.
  static const char* const names[osdp_cap_count] = {
      "Unknown",
      "ContactStatusMonitoring",
      "OutputControl",
      "CardDataFormat",
      "LEDControl",
      "AudibleControl",
      "TextOutput",
      "TimeKeeping",
      "CheckCharacter",
      "CommunicationSecurity",
      "ReceiveBufferSize",
      "CombinedMessageSize",
      "SmartCard",
      "Reader",
      "Biometric",
  };
  if (fc < 0 || fc >= osdp_cap_count) return "Unknown";
  return names[fc];
}
