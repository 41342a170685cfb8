#pragma once
// A throw-away PKI (see make_test_pki.sh: test CA, a server certificate for 127.0.0.1 and localhost,
// expired and self-signed ones, a second CA) plus bundles of the test CA made with our bundle tool. Built
// once per test process, removed when it ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_env.h"

namespace testenv {

struct test_pki {
  std::string dir;
  std::string bundle;            // the test CA only
  std::string truncated_bundle;  // the same, its last entry cut short
  bool ok = false;
};

inline const test_pki& shared_test_pki(const std::string& bundle_tool) {
  static test_pki p = [&] {
    test_pki t;
    t.dir = make_temp_dir("zelk-pki");
    std::string script = source_dir() + "/tests/support/make_test_pki.sh";
    if (std::system(("bash " + script + " " + t.dir + " >/dev/null 2>&1").c_str()) != 0) return t;
    write_file(t.dir + "/list.txt", "O=Zelk Test, CN=Zelk Test CA\n");
    t.bundle = t.dir + "/test_bundle.bin";
    std::string make = bundle_tool + " --certs " + t.dir + "/ca.crt --list " + t.dir + "/list.txt --bin " + t.bundle +
                       " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return t;
    std::string bytes = read_file(t.bundle);
    if (bytes.size() < 8) return t;
    t.truncated_bundle = t.dir + "/truncated_bundle.bin";
    write_file(t.truncated_bundle, bytes.substr(0, bytes.size() - 1));
    t.ok = read_file(t.truncated_bundle).size() == bytes.size() - 1;
    return t;
  }();
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static cleanup remove_at_exit{p.dir};
  return p;
}

}  // namespace testenv
