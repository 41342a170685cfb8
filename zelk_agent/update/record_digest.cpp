/*
 * Computes the SHA-256 of a file's content as hex text, stores it under the file's name in
 * agent-state and logs it.
 */
#include "host/log.h"
#include "host/settings.h"
#include "host/sha256.h"
#include "update/update.h"

std::string file_digest_hex(const std::string& content) { return sha256_hex(content, true); }

void record_file_digest(const std::string& name, const std::string& content) {
  std::string digest = file_digest_hex(content);
  state_write_string("agent-state", name, "hash", digest);
  agent_log("Hash \"%s\" = %s", name.c_str(), digest.c_str());
}
