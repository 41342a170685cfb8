#pragma once
// Small text helpers shared by every subsystem.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Keeps the observable effect of a fixed buffer: at most max_chars characters survive.
std::string cut(std::string_view text, size_t max_chars);

// ASCII case-insensitive comparison, as used for section, key, header and member names.
bool equals_nocase(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::string trim_blanks(std::string_view text);

// strtoul-like parse: leading blanks and a sign accepted, stops at the first non-digit, no digits -> 0,
// beyond 32 bits -> 4294967295, a leading minus negates modulo 2^32.
uint32_t parse_uint_text(std::string_view text);

// A growable byte buffer that always keeps one NUL after its contents. append returns 0, or 2 when
// memory runs out (the buffer is then unchanged).
struct text_buffer {
  std::string data;
  int append(const void* bytes, size_t count);
  int append(std::string_view text) { return append(text.data(), text.size()); }
  const char* c_str() const { return data.c_str(); }
  size_t size() const { return data.size(); }
  bool empty() const { return data.empty(); }
  void clear() { data.clear(); data.shrink_to_fit(); }
};

// Value of the first header line of a CRLF-separated block whose name equals `name` (ASCII,
// case-insensitive). Skips the ':' and any run of blanks and further ':' after it.
std::optional<std::string> http_header_get(std::string_view block, std::string_view name);

// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(const void* data, size_t size);
inline std::string base64_encode(std::string_view text) { return base64_encode(text.data(), text.size()); }
// Strict decode: false on characters outside the alphabet, bad padding or bad length.
bool base64_decode(std::string_view text, std::string& out);

// Lower- or upper-case hexadecimal of raw bytes.
std::string hex_encode(const void* data, size_t size, bool upper = false);
