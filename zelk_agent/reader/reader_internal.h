#pragma once
// Shared between the reader sources and their tests; not for other subsystems.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "reader/reader.h"

// Runs fn with the registry lock held (last-tap fields).
void reader_registry_lock_run(const std::function<void()>& fn);

// The OSDP binding currently set (copy), and freeing an instance's OSDP context under port_lock.
reader_osdp_binding reader_osdp_binding_get();
void reader_osdp_release(reader_instance& inst);

// LED pattern text: optional "?", optional "led " (any case), colour[,on[,off[,count]]], then
// optionally ":" parameter and "@" second parameter. `fields` counts the numbers present (0 = no colour).
struct led_pattern {
  int fields = 0;
  uint32_t colour = 0;
  uint32_t on = 0, off = 0, count = 0;
  std::optional<std::string> parameter, parameter2;
};
led_pattern led_pattern_parse(const std::string& text);
// The command text reader_led sends in text mode.
std::string reader_led_command(uint32_t colour, uint16_t on_ms, uint16_t off_ms, uint8_t count,
                               const char* parameter, const char* parameter2);

// Buzzer pattern text: optional "?", optional "beep " (any case), on (ended by a blank or a comma), then
// off, count and a fourth value separated by commas. Off defaults to on, count to 1, the fourth to 0.
struct beep_pattern {
  uint32_t on = 0, off = 0, count = 1, extra = 0;
};
beep_pattern beep_pattern_parse(const std::string& text);
