/*
 * Decides whether an installer package may be used and reads the version it carries.
 * update_package_trusted parses the signer pins, has the signature checked and compares the
 * signer's SHA-256 with the pins; without pins a verified signature is enough.
 * update_package_version asks msiinfo for the Property table and packs ProductVersion in the
 * layout of update_parse_version.
 */
#include <cctype>
#include <cstdio>

#include "host/log.h"
#include "host/sha256.h"
#include "platform/process.h"
#include "platform/system.h"
#include "update/update.h"

namespace {
constexpr uint32_t version_read_timeout_ms = 60000;
}  // namespace

// Colons and blanks are skipped and letters raised to upper case, so different spellings of a
// fingerprint give the same 64 digits. Empty items are passed over. After a failure, out may hold
// the entries before the bad one.
bool update_parse_signers(std::string_view text, std::vector<std::string>& out, std::string& bad) {
  out.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    std::string digits;
    bool valid = true;
    for (char c : item) {
      if (c == ':' || c == ' ' || c == '\t') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) valid = false;
      digits += char(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!digits.empty() || !valid) {
      if (!valid || digits.size() != 64) {
        bad = std::string(item);
        return false;
      }
      out.push_back(digits);
    }
    start = end + 1;
  }
  return true;
}

bool update_package_trusted(const std::string& path, const std::string& ca_file, const std::string& signers) {
  std::vector<std::string> pins;
  std::string bad;
  if (!update_parse_signers(signers, pins, bad)) {
    // A pin that cannot be read must not widen the trust to every signer.
    agent_log("Invalid TrustedSigner entry \"%s\": no package is trusted", log_excerpt(bad, 120).c_str());
    return false;
  }
  std::string reason, signer;
  if (!code_signature_verified(path, ca_file, reason, pins.empty() ? nullptr : &signer)) {
    agent_log("Code signature of %s not verified: %s", path.c_str(), reason.c_str());
    return false;
  }
  // A verified signature can still come with a remark, which is only logged.
  if (!reason.empty()) agent_log("Code signature of %s: %s", path.c_str(), reason.c_str());
  if (pins.empty()) return true;
  std::string fingerprint = sha256_hex(signer, true);
  for (const auto& pin : pins)
    if (pin == fingerprint) return true;
  agent_log("Signer %s of %s is not a trusted signer", fingerprint.c_str(), path.c_str());
  return false;
}

std::optional<uint64_t> update_package_version(const std::string& path) {
  std::string output;
  if (process_run({"msiinfo", "export", path, "Property"}, &output, version_read_timeout_ms) != 0) return std::nullopt;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (line.rfind("ProductVersion\t", 0) == 0) {
      // 15 is the length of "ProductVersion" plus the tab.
      std::string value(line.substr(15));
      // Exactly four parts: a package that names fewer is not compared by guesswork.
      unsigned a, b, c, d;
      char extra;
      // The extra %c shows whether anything follows the fourth number. "1.2.3" yields 3 and is
      // refused; a fifth match counts only when it is the carriage return of a line ending.
      if (std::sscanf(value.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 ||
          (std::sscanf(value.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 5 && extra == '\r'))
        return (uint64_t(a & 0xFFFF) << 48) | (uint64_t(b & 0xFFFF) << 32) | (uint64_t(c & 0xFFFF) << 16) | (d & 0xFFFF);
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}
