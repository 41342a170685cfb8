#pragma once
// The one SHA-256 of bytes: file digests, credential hashes, signer fingerprints.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using sha256_digest = std::array<uint8_t, 32>;

sha256_digest sha256_of(std::string_view bytes);
// Hexadecimal of the digest, lower case unless asked for upper.
std::string sha256_hex(std::string_view bytes, bool upper = false);
