// Everything a reader (or a file from it) sends that the agent parses as text: information block
// lines, tagged key=value files, LED and buzzer patterns and USB hardware IDs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reader/reader.h"
#include "reader/reader_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  reader_info info;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    reader_info_parse_line(line, info);
    (void)led_pattern_parse(line);
    (void)beep_pattern_parse(line);
    (void)usb_hardware_id_is_reader(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const char* tag : {"!ZELKSerial", "!ZELKConfig"})
    for (const char* key : {"Serial", "Mode", ""}) (void)tagged_text_get(data, size, tag, key);
  led_pattern p = led_pattern_parse(text);
  (void)reader_led_command(p.colour, static_cast<uint16_t>(p.on), static_cast<uint16_t>(p.off),
                           static_cast<uint8_t>(p.count), p.parameter ? p.parameter->c_str() : nullptr,
                           p.parameter2 ? p.parameter2->c_str() : nullptr);
  return 0;
}
