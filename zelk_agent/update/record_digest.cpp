#include <psa/crypto.h>

#include "host/log.h"
#include "host/settings.h"
#include "host/text.h"
#include "update/update.h"

std::string file_digest_hex(const std::string& content) {
  if (psa_crypto_init() != PSA_SUCCESS) return {};
  uint8_t digest[32];
  size_t length = 0;
  if (psa_hash_compute(PSA_ALG_SHA_256, reinterpret_cast<const uint8_t*>(content.data()), content.size(), digest,
                       sizeof digest, &length) != PSA_SUCCESS)
    return {};
  return hex_encode(digest, length, true);
}

void record_file_digest(const std::string& name, const std::string& content) {
  std::string digest = file_digest_hex(content);
  state_write_string("agent-state", name, "hash", digest);
  agent_log("Hash \"%s\" = %s", name.c_str(), digest.c_str());
}
