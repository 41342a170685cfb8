/*
 * Answers questions about a POSIX host: whether a program's code signature holds, what the system
 * calls itself, where shared data lives, and which boot is running and for how long. The signature
 * check hands the cryptography to osslsigncode and reads its exit code and text. Only when the
 * caller wants the signer does a second run extract the PKCS#7 block, whose DER is then walked
 * here to pick out one certificate. The functions keep no state between calls.
 */
#include "platform/system.h"

#include <cstring>
#include <string_view>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <mbedtls/asn1.h>
#include <mbedtls/x509_crt.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/update_inbox.h"

namespace {
constexpr const char* system_ca_file = "/etc/ssl/certs/ca-certificates.crt";
constexpr uint32_t verify_timeout_ms = 60000;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The verifier's own words for a refusal: the first line that names the reason.
std::string refusal_reason(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = trim(std::string_view(output).substr(start, end - start));
    for (const char* mark : {"no signature", "Error:", "MISMATCH"})
      if (line.find(mark) != std::string::npos) {
        // Runs of blanks collapse to one space: "Error:<tab><tab>bad  chain" becomes "Error: bad
        // chain".
        std::string tidy;
        for (char c : line)
          if (!((c == ' ' || c == '\t') && (tidy.empty() || tidy.back() == ' '))) tidy += c == '\t' ? ' ' : c;
        return tidy.substr(0, 200);
      }
    // Without a final newline, end is the text size, so start lands one past it and the loop
    // stops.
    start = end + 1;
  }
  return "signature not valid or not trusted";
}
bool ends_with_succeeded(std::string_view tail) {
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
  // The size test must come first: with 5 characters, size() - 9 would wrap and substr would
  // throw.
  return tail.size() >= 9 && tail.substr(tail.size() - 9) == "Succeeded";
}

// The certificate named by the only SignerInfo of a PKCS#7 SignedData block (DER), looked up by issuer
// and serial number among the block's certificates.
bool pkcs7_signer_certificate(const std::string& der, std::string& out) {
  static const unsigned char signed_data_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  constexpr int seq = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
  constexpr int set = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET;
  constexpr int ctx0 = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0;
  constexpr int ctx1 = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 1;
  // The mbedTLS cursor type is non-const, but the parsing only reads. Every pointer taken below
  // aims into der, so nothing may modify der before the match is copied out.
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(der.data()));
  const unsigned char* end = p + der.size();
  size_t len = 0;
  int version = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, seq) != 0) return false;
  // From here the outer SEQUENCE is the bound, so bytes after it are ignored. Each get_tag call
  // moves p past the tag and length and fails if the content would cross the end it is given.
  end = p + len;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_OID) != 0 || len != sizeof signed_data_oid ||
      std::memcmp(p, signed_data_oid, len) != 0)
    return false;
  p += len;
  if (mbedtls_asn1_get_tag(&p, end, &len, ctx0) != 0) return false;
  if (mbedtls_asn1_get_tag(&p, end, &len, seq) != 0) return false;
  end = p + len;
  if (mbedtls_asn1_get_int(&p, end, &version) != 0) return false;
  if (mbedtls_asn1_get_tag(&p, end, &len, set) != 0) return false;  // digest algorithms
  p += len;
  if (mbedtls_asn1_get_tag(&p, end, &len, seq) != 0) return false;  // the signed content
  p += len;
  std::vector<std::pair<const unsigned char*, size_t>> certs;
  // The certificate set is optional, so its tag is peeked at without moving p; the bound is tested
  // before the byte is read.
  if (p < end && *p == ctx0) {
    if (mbedtls_asn1_get_tag(&p, end, &len, ctx0) != 0) return false;
    const unsigned char* certs_end = p + len;
    while (p < certs_end) {
      // Taken before the header is consumed, so the stored range is a whole certificate: a 4-byte
      // header with 1000 bytes of content gives 1004.
      unsigned char* start = p;
      if (mbedtls_asn1_get_tag(&p, certs_end, &len, seq) != 0) return false;
      p += len;
      certs.emplace_back(start, size_t(p - start));
    }
  }
  if (p < end && *p == ctx1) {  // revocation lists
    if (mbedtls_asn1_get_tag(&p, end, &len, ctx1) != 0) return false;
    p += len;
  }
  if (mbedtls_asn1_get_tag(&p, end, &len, set) != 0) return false;
  const unsigned char* signers_end = p + len;
  if (mbedtls_asn1_get_tag(&p, signers_end, &len, seq) != 0) return false;
  const unsigned char* signer_end = p + len;
  // A second SignerInfo would leave bytes between the two ends; an empty set has already failed at
  // the tag read above.
  if (signer_end != signers_end) return false;  // exactly one signer
  if (mbedtls_asn1_get_int(&p, signer_end, &version) != 0) return false;
  if (mbedtls_asn1_get_tag(&p, signer_end, &len, seq) != 0) return false;  // issuer and serial number
  const unsigned char* id_end = p + len;
  // The issuer is kept with its tag and length because issuer_raw includes them; the serial below
  // is content only, like crt.serial.
  const unsigned char* issuer = p;
  if (mbedtls_asn1_get_tag(&p, id_end, &len, seq) != 0) return false;
  p += len;
  size_t issuer_len = size_t(p - issuer);
  if (mbedtls_asn1_get_tag(&p, id_end, &len, MBEDTLS_ASN1_INTEGER) != 0) return false;
  const unsigned char* serial = p;
  size_t serial_len = len;

  for (const auto& [cert, size] : certs) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // Lengths are compared before memcmp so that neither buffer is read past its end. A
    // certificate that fails to parse is merely skipped.
    bool match = mbedtls_x509_crt_parse_der(&crt, cert, size) == 0 && crt.issuer_raw.len == issuer_len &&
                 std::memcmp(crt.issuer_raw.p, issuer, issuer_len) == 0 && crt.serial.len == serial_len &&
                 std::memcmp(crt.serial.p, serial, serial_len) == 0;
    mbedtls_x509_crt_free(&crt);
    if (match) {
      out.assign(reinterpret_cast<const char*>(cert), size);
      return true;
    }
  }
  return false;
}
}  // namespace

std::string common_app_data_folder() {
  std::string base = env_get("ProgramData");
  return base.empty() ? "/var/lib" : base;
}

bool os_name_read(std::string& out) {
  std::string path = env_get("ZELK_OS_RELEASE");  // tests point this at a file of their own
  std::string text;
  if (!file_read_all(path.empty() ? "/etc/os-release" : path, text)) return false;
  std::string name, version;
  bool have_name = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(start, end - start));
    // Advanced before the continue below; otherwise a line without "=" would be read forever.
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string v = trim(std::string_view(line).substr(eq + 1));
    // The length test keeps a lone quote from counting as its own closing partner.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    // The first NAME wins even when empty, whereas VERSION takes the first non-empty value.
    if (key == "NAME" && !have_name) {
      name = v.substr(0, 255);
      have_name = true;
    } else if (key == "VERSION" && version.empty()) {
      version = v.substr(0, 255);
    }
  }
  if (!have_name) return false;
  out = version.empty() ? name : name + " " + version;
  return true;
}

std::string default_install_command() { return {}; }

bool code_signature_verified(const std::string& path, const std::string& ca_file, std::string& reason,
                             std::string* signer_cert) {
  reason.clear();
  std::string output;
  int rc = process_run({"osslsigncode", "verify", "-in", path, "-CAfile", ca_file.empty() ? system_ca_file : ca_file},
                       &output, verify_timeout_ms, true);
  // Both the exit code and the verdict line must agree before anything is started.
  if (rc != 0 || !ends_with_succeeded(output)) {
    // A negative code means there was no verdict; a zero exit without the closing "Succeeded" is
    // still a refusal.
    reason = rc < 0 ? "the verifier could not run or took too long" : refusal_reason(output);
    return false;
  }
  if (!signer_cert) return true;
  // The signer of the very signature just verified, from the package's own signature block.
  std::string folder = make_private_temp_folder();
  if (folder.empty()) {
    reason = "no temporary folder for the signature";
    return false;
  }
  std::string block_path = folder + "/signature.der", block;
  rc = process_run({"osslsigncode", "extract-signature", "-in", path, "-out", block_path}, &output, verify_timeout_ms,
                   true);
  // The block is in memory by now, so the cleanup runs on success and failure alike. The file goes
  // first because rmdir needs an empty folder.
  bool read = rc == 0 && file_read_all(block_path, block);
  ::unlink(block_path.c_str());
  ::rmdir(folder.c_str());
  if (!read) {
    reason = "the signature block could not be read";
    return false;
  }
  if (!pkcs7_signer_certificate(block, *signer_cert)) {
    reason = "the signer certificate could not be found in the signature";
    return false;
  }
  return true;
}

bool program_version_resource(uint64_t&) { return false; }

// Milliseconds since boot, time in suspend included: 12 s and 345678901 ns give 12345. If the
// clock cannot be read, the zeroed ts gives 0.
uint64_t boot_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// The kernel draws this id anew at each boot, so equal ids mean the same boot; empty when it
// cannot be read.
std::string boot_session_id() {
  std::string text;
  if (!file_read_all("/proc/sys/kernel/random/boot_id", text)) return {};
  return trim(text);
}
