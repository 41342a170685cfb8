#include "host/sha256.h"

#include <mbedtls/sha256.h>

#include "host/text.h"

sha256_digest sha256_of(std::string_view bytes) {
  sha256_digest digest{};
  // The built-in software hash: it fails only on bad arguments, which a view cannot make.
  mbedtls_sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data(), 0);
  return digest;
}

std::string sha256_hex(std::string_view bytes, bool upper) {
  sha256_digest digest = sha256_of(bytes);
  return hex_encode(digest.data(), digest.size(), upper);
}
