#pragma once
// A reader that reports OSDP is driven as an OSDP peripheral: one control panel per reader on its open
// COM port. Every reader operation is a manufacturer command (MFG) answered by a manufacturer reply
// (MFGREP); files go by OSDP file transfer. Each call takes the reader's port lock (at most 5000 ms).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader/reader_file.h"

struct reader_instance;

// The maker's OSDP vendor code; the reader firmware must use the same.
#ifndef ZELK_OSDP_VENDOR_CODE
#define ZELK_OSDP_VENDOR_CODE 0x5A454C
#endif
constexpr uint32_t osdp_maker_vendor_code = ZELK_OSDP_VENDOR_CODE;

// Registers the binding with the reader link (bring-up, task loop, file write, reboot, signing).
void reader_osdp_install();

// True when the peripheral came online within 5000 ms.
bool osdp_connect(reader_instance& inst, uint8_t address);
void osdp_disconnect(reader_instance& inst);
// True while the peripheral is online; logs "PD not connected" otherwise.
bool osdp_online(reader_instance& inst);

// A manufacturer request, and the reply that answers it.
struct osdp_mfg_request {
  uint8_t command = 0;
  std::vector<uint8_t> data;  // at most 255 bytes
};
struct osdp_mfg_reply {
  uint32_t vendor_code = 0;
  uint8_t command = 0;
  uint8_t length = 0;
  uint8_t data[255] = {};
};
// True when a reply with the expected command and a non-zero length arrived within 500 ms.
bool mfg_exchange(reader_instance& inst, const osdp_mfg_request& request, uint8_t expected_reply,
                  osdp_mfg_reply& reply);

// Named requests of the reader operations.
bool osdp_request_events(reader_instance& inst, uint32_t& bits);
// Marker ("*" or "-") followed by the key in base64.
bool osdp_request_public_key(reader_instance& inst, std::string& key_text);
bool osdp_request_serial(reader_instance& inst, std::string& serial);
bool osdp_request_sign(reader_instance& inst, const std::string& challenge, std::vector<uint8_t>& signature);
bool osdp_request_led(reader_instance& inst, uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint16_t count,
                      const char* text1, const char* text2);
bool osdp_request_reboot(reader_instance& inst);
bool osdp_request_buzzer(reader_instance& inst, uint16_t on_ms, uint16_t off_ms, uint16_t count, uint16_t extra);
bool osdp_request_output(reader_instance& inst, char first, char second, const std::string& text);

// Announces `name` (at most 12 characters), then sends the data by file transfer.
osdp_upload_result osdp_upload(reader_instance& inst, const std::string& name, const uint8_t* data, size_t size);
inline bool osdp_upload_file(reader_instance& inst, const std::string& name, const uint8_t* data, size_t size) {
  return osdp_upload(inst, name, data, size) == osdp_upload_result::ok;
}
// Reads a file from the reader into `contents`; true when the reader reported it complete.
bool osdp_read_file(reader_instance& inst, const std::string& name, std::string& contents);
// Largest file osdp_read_file accepts; a reply that would grow the buffer beyond it fails the read.
constexpr size_t osdp_read_file_max = 1024 * 1024;

// Splits formatted card data into payload and descriptor ("TYPE,UID").
struct osdp_card_text {
  std::string payload;
  std::optional<std::string> descriptor;
};
osdp_card_text osdp_split_card_data(const uint8_t* data, size_t length);
