// Builds the compact certificate bundle: for each CA named in a list, the DER subject name and the
// DER SubjectPublicKeyInfo, sorted by subject bytes, in the big-endian layout the TLS client reads.
//
//   bundle_gen --certs PEMFILE --list NAMES --bin OUT.bin --cpp OUT.cpp
//   bundle_gen --certs PEMFILE --names        (prints every subject, to write a list)
//
// NAMES holds one subject per line as Mbed TLS prints it ("C=US, O=..., CN=..."); '#' starts a comment.
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct entry {
  std::vector<unsigned char> subject, key;
  std::string name;
};

struct crt_chain {
  mbedtls_x509_crt crt;
  crt_chain() { mbedtls_x509_crt_init(&crt); }
  ~crt_chain() { mbedtls_x509_crt_free(&crt); }
};

std::string subject_text(const mbedtls_x509_crt* c) {
  char buf[1024];
  int n = mbedtls_x509_dn_gets(buf, sizeof buf, &c->subject);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool read_list(const std::string& path, std::vector<std::string>& names) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (!line.empty()) names.push_back(line);
  }
  return true;
}

void put16(std::vector<unsigned char>& out, size_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v & 0xff));
}

bool write_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bundle_gen --certs PEMFILE (--names | --list NAMES [--bin OUT.bin] [--cpp OUT.cpp])\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string certs, list, bin_out, cpp_out;
  bool names_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    if (a == "--certs") { if (!value(certs)) return usage(); }
    else if (a == "--list") { if (!value(list)) return usage(); }
    else if (a == "--bin") { if (!value(bin_out)) return usage(); }
    else if (a == "--cpp") { if (!value(cpp_out)) return usage(); }
    else if (a == "--names") names_only = true;
    else return usage();
  }
  if (certs.empty() || (!names_only && list.empty())) return usage();

  auto chain = std::make_unique<crt_chain>();
  int rc = mbedtls_x509_crt_parse_file(&chain->crt, certs.c_str());
  if (rc < 0) {
    std::fprintf(stderr, "bundle_gen: cannot read certificates from %s (-0x%04X)\n", certs.c_str(),
                 static_cast<unsigned>(-rc));
    return 1;
  }
  if (names_only) {
    for (const mbedtls_x509_crt* c = &chain->crt; c != nullptr && c->raw.len > 0; c = c->next)
      std::printf("%s\n", subject_text(c).c_str());
    return 0;
  }

  std::vector<std::string> wanted;
  if (!read_list(list, wanted)) {
    std::fprintf(stderr, "bundle_gen: cannot read list %s\n", list.c_str());
    return 1;
  }
  std::map<std::string, const mbedtls_x509_crt*> found;
  std::map<std::string, int> seen;
  for (const mbedtls_x509_crt* c = &chain->crt; c != nullptr && c->raw.len > 0; c = c->next) {
    std::string name = subject_text(c);
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    seen[name]++;
    found[name] = c;
  }
  bool ok = true;
  for (const auto& name : wanted) {
    if (!found.count(name)) {
      std::fprintf(stderr, "bundle_gen: CA not found in %s: %s\n", certs.c_str(), name.c_str());
      ok = false;
    } else if (seen[name] > 1) {
      std::fprintf(stderr, "bundle_gen: CA subject is not unique: %s\n", name.c_str());
      ok = false;
    }
  }
  if (!ok) return 1;

  std::vector<entry> entries;
  std::vector<unsigned char> keybuf(16384);
  for (const auto& name : wanted) {
    const mbedtls_x509_crt* c = found[name];
    entry e;
    e.name = name;
    e.subject.assign(c->subject_raw.p, c->subject_raw.p + c->subject_raw.len);
    int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context*>(&c->pk), keybuf.data(), keybuf.size());
    if (n <= 0) {
      std::fprintf(stderr, "bundle_gen: cannot encode the key of %s (-0x%04X)\n", name.c_str(),
                   static_cast<unsigned>(-n));
      return 1;
    }
    // The key is written at the end of the buffer.
    e.key.assign(keybuf.end() - n, keybuf.end());
    if (e.subject.size() > 0xffff || e.key.size() > 0xffff) {
      std::fprintf(stderr, "bundle_gen: entry too large: %s\n", name.c_str());
      return 1;
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    return std::lexicographical_compare(a.subject.begin(), a.subject.end(), b.subject.begin(), b.subject.end());
  });
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].subject == entries[i - 1].subject) {
      std::fprintf(stderr, "bundle_gen: duplicate subject: %s\n", entries[i].name.c_str());
      return 1;
    }
  }
  if (entries.size() > 0xffff) return 1;

  std::vector<unsigned char> out;
  put16(out, entries.size());
  for (const auto& e : entries) {
    put16(out, e.subject.size());
    put16(out, e.key.size());
    out.insert(out.end(), e.subject.begin(), e.subject.end());
    out.insert(out.end(), e.key.begin(), e.key.end());
  }

  if (!bin_out.empty() && !write_file(bin_out, std::string(out.begin(), out.end()))) {
    std::fprintf(stderr, "bundle_gen: cannot write %s\n", bin_out.c_str());
    return 1;
  }
  if (!cpp_out.empty()) {
    std::ostringstream s;
    s << "// Generated by bundle_gen from the system's CA certificates; do not edit.\n"
      << "#include \"resources/cert_bundle.h\"\n\n// Entries:\n";
    for (const auto& e : entries) s << "//   " << e.name << "\n";
    s << "\nnamespace {\nconst unsigned char bundle_bytes[" << out.size() << "] = {";
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 16 == 0) s << "\n ";
      char hex[8];
      std::snprintf(hex, sizeof hex, " 0x%02x,", out[i]);
      s << hex;
    }
    s << "\n};\n}  // namespace\n\nstd::string_view x509_crt_bundle_bytes() {\n"
      << "  return {reinterpret_cast<const char*>(bundle_bytes), sizeof bundle_bytes};\n}\n";
    if (!write_file(cpp_out, s.str())) {
      std::fprintf(stderr, "bundle_gen: cannot write %s\n", cpp_out.c_str());
      return 1;
    }
  }
  std::printf("bundle_gen: %zu CAs, %zu bytes\n", entries.size(), out.size());
  return 0;
}
