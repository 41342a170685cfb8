#include "reader/reader_file.h"

#include "host/log.h"

bool reader_write_file(reader_instance&, const std::string& name, const std::optional<std::string>&,
                       const std::optional<std::string>&, const std::vector<uint8_t>&) {
  agent_log("Upload of ZELK file \"%s\" %s", name.c_str(), "failed");
  return false;
}

bool reader_reboot(reader_instance&) {
  agent_log("Rebooting ZELK");
  return false;
}

bool reader_sign_challenge(reader_instance&, const std::string&, std::string& signature) {
  signature.clear();
  return false;
}
