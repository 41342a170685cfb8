// The built-in certificate bundle, its loader and the verification callback.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "host/settings.h"
#include "net/tls.h"
#include "net_test_support.h"
#include "resources/cert_bundle.h"

namespace {

// Ties the mbedTLS init and free calls to a scope. Keep it behind a pointer, as load_crt does: a
// member-wise copy would share buffers that both destructors then free.
struct crt_holder {
  mbedtls_x509_crt crt;
  crt_holder() { mbedtls_x509_crt_init(&crt); }
  ~crt_holder() { mbedtls_x509_crt_free(&crt); }
};

// A parse failure is recorded without stopping the test, so the caller gets a non-null holder
// either way.
std::unique_ptr<crt_holder> load_crt(const std::string& path) {
  auto h = std::make_unique<crt_holder>();
  EXPECT_EQ(mbedtls_x509_crt_parse_file(&h->crt, path.c_str()), 0) << path;
  return h;
}

// Reads a big-endian 16-bit number; the caller must have checked that pos + 1 is inside the
// string. The casts stop a byte of 0x80 or more from being sign-extended: 00 23 gives 35.
uint16_t be16(const std::string& b, size_t pos) {
  return static_cast<uint16_t>((static_cast<unsigned char>(b[pos]) << 8) | static_cast<unsigned char>(b[pos + 1]));
}

// The tests share one data folder, made once for the suite, while the bundle setting is reset
// before each test. A test must call cert_bundle_load itself after changing the setting, since the
// setting takes effect on loading.
class CertBundle : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = new std::string(net_test::make_temp_dir("net-bundle"));
    net_test::use_private_data_folder(*root_);
    ASSERT_TRUE(net_test::pki().ok);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    net_test::use_private_data_folder(*root_);
    // An earlier test may have left a path here; without the key, loading falls back to the
    // built-in bundle.
    settings_delete_key("Cloud", "CertBundleFile");
  }
  static std::string* root_;
};
std::string* CertBundle::root_;

// Walks the bundle by its own length fields: a two-byte count, then for each entry a two-byte name
// length, a two-byte key length, the name and the key.
TEST_F(CertBundle, BuiltInBundleIsCompleteAndSorted) {
  std::string b(x509_crt_bundle_bytes());
  // Six bytes are the count plus one entry header, the least that the reads below need.
  ASSERT_GE(b.size(), 6u);
  // The same bytes as the file the build generated.
  EXPECT_EQ(b, net_test::read_file(net_test::built_bundle_path()));
  size_t n = be16(b, 0);
  EXPECT_EQ(n, 35u);  // the 36 CAs without the expired DST Root CA X3
  size_t pos = 2;
  std::string previous;
  for (size_t i = 0; i < n; ++i) {
    // Both bounds checks are fatal on purpose: the header must fit before its lengths are read,
    // and the name and key must fit before they are used.
    ASSERT_LE(pos + 4, b.size());
    size_t name_len = be16(b, pos), key_len = be16(b, pos + 2);
    ASSERT_LE(pos + 4 + name_len + key_len, b.size());
    std::string name = b.substr(pos + 4, name_len);
    // 0x30 is the DER tag of a SEQUENCE, which is how an X.509 Name begins.
    EXPECT_EQ(static_cast<unsigned char>(name[0]), 0x30u) << "entry " << i << " is not a DER Name";
    if (i > 0) {
      // Names must rise strictly in unsigned byte order, so a duplicate fails too. With a signed
      // char comparison, bytes from 0x80 up would sort before ASCII.
      EXPECT_TRUE(std::lexicographical_compare(previous.begin(), previous.end(), name.begin(), name.end(),
                                               [](char x, char y) {
                                                 return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                               }))
          << "entry " << i << " out of order";
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // The key starts after the four header bytes and the name, and must parse as a public key by
    // itself, without a certificate around it.
    EXPECT_EQ(mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(b.data()) + pos + 4 + name_len,
                                          key_len),
              0)
        << "entry " << i;
    mbedtls_pk_free(&pk);
    previous = name;
    pos += 4 + name_len + key_len;
  }
  // The last entry must end exactly at the end of the bundle, with no bytes left over.
  EXPECT_EQ(pos, b.size());

  net_test::log_capture log;
  ASSERT_TRUE(cert_bundle_load());
  EXPECT_EQ(cert_bundle_count(), 35);
}

TEST_F(CertBundle, VerifyCallbackDecisions) {
  ASSERT_TRUE(cert_bundle_load());
  const auto& pki = net_test::pki();
  // Forged roots: the name of a bundle CA with a key of the wrong type, or of the right type but not the CA's.
  std::string forged_ec = pki.dir + "/forged_ec.crt", forged_rsa = pki.dir + "/forged_rsa.crt";
  // PrintableString, as in the real certificate, so the issuer bytes match the bundle entry.
  std::string cnf = pki.dir + "/printable.cnf";
  ASSERT_TRUE(net_test::write_file(cnf, "[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n"));
  // Both forged certificates share this subject and are self-signed, so their issuer name is the
  // one looked up in the bundle; only the key differs.
  std::string req = "openssl req -x509 -nodes -days 30 -subj '/C=US/O=Amazon/CN=Amazon Root CA 1' -config " + cnf;
  ASSERT_EQ(net_test::run(req + " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + pki.dir + "/f1.key -out " +
                          forged_ec + " 2>/dev/null"),
            0);
  ASSERT_EQ(net_test::run(req + " -newkey rsa:2048 -keyout " + pki.dir + "/f2.key -out " + forged_rsa + " 2>/dev/null"),
            0);

  const uint32_t not_trusted = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  // flags is what mbedTLS would hand to the callback, and flags_after what must remain. A return
  // of 0 alone does not mean acceptance, because mbedTLS still fails the verification while flags
  // are set.
  struct verify_case {
    const char* name;
    std::string path;
    uint32_t flags;
    int rc;
    uint32_t flags_after;
    const char* log_line;  // null: nothing logged
  };
  // Not-trusted, alone or with the bad-digest flag, is cleared when the bundle vouches for the
  // certificate. With the expired flag added, the callback returns 0 but clears nothing and logs
  // nothing. Refusals return -0x3000 and leave the flags as they were.
  const verify_case cases[] = {
      {"system root", "/etc/ssl/certs/Amazon_Root_CA_1.pem", not_trusted, 0, 0, "Certificate validated"},
      {"system EC root", "/etc/ssl/certs/USERTrust_ECC_Certification_Authority.pem",
       not_trusted | MBEDTLS_X509_BADCERT_BAD_MD, 0, 0, "Certificate validated"},
      {"system root, no problem flagged", "/etc/ssl/certs/GTS_Root_R1.pem", 0, 0, 0, nullptr},
      {"other problems stay", "/etc/ssl/certs/GTS_Root_R1.pem", not_trusted | MBEDTLS_X509_BADCERT_EXPIRED, 0,
       not_trusted | MBEDTLS_X509_BADCERT_EXPIRED, nullptr},
      {"root not in the bundle", "/etc/ssl/certs/ISRG_Root_X1.pem", not_trusted, -0x3000, not_trusted,
       "Failed to verify certificate"},
      {"issued by the test CA", pki.dir + "/server.crt", not_trusted, -0x3000, not_trusted,
       "Failed to verify certificate"},
      {"forged name, wrong key type", forged_ec, not_trusted, -0x3000, not_trusted, "Simple compare failed"},
      {"forged name, wrong key", forged_rsa, not_trusted, -0x3000, not_trusted, "PK verify failed with error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::filesystem::exists(c.path)) GTEST_SKIP() << c.path << " not installed";
    auto crt = load_crt(c.path);
    // A fresh capture for each case keeps the counts below from including lines of earlier cases.
    net_test::log_capture log;
    uint32_t flags = c.flags;
    EXPECT_EQ(cert_bundle_verify(nullptr, &crt->crt, 0, &flags), c.rc);
    EXPECT_EQ(flags, c.flags_after);
    if (c.log_line) EXPECT_EQ(log.count(c.log_line), 1u);
    else EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(CertBundle, BundleFileSettingAndMalformedBundles) {
  const auto& pki = net_test::pki();
  std::string good = net_test::read_file(pki.bundle);
  std::string dir = *root_;
  // A header promising one more entry than there are bytes for.
  std::string missing_header = good;
  // The count is big-endian, so its low byte is at index 1: the test bundle's 00 01 becomes 00 02.
  missing_header[1] = static_cast<char>(missing_header[1] + 1);
  missing_header += "\x00\x01";
  struct load_case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<std::string> lines;
  };
  // Explicit lengths are needed for byte strings that contain NULs. Only the cut entry gets the
  // extra "Invalid certificate bundle" line; the other two malformed inputs log just the general
  // failure.
  const load_case cases[] = {
      {"test bundle", good, true, {"Using certificate bundle file"}},
      {"last entry cut short", good.substr(0, good.size() - 1), false,
       {"Invalid certificate bundle", "Failed to initialise crt bundle"}},
      {"shorter than 6 bytes", std::string("\x00\x01\x00\x01\x30", 5), false, {"Failed to initialise crt bundle"}},
      {"entry header missing", missing_header, false, {"Failed to initialise crt bundle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/bundle.bin";
    ASSERT_TRUE(net_test::write_file(path, c.bytes));
    settings_write_string("Cloud", "CertBundleFile", path);
    net_test::log_capture log;
    EXPECT_EQ(cert_bundle_load(), c.ok);
    for (const auto& line : c.lines) EXPECT_EQ(log.count(line), 1u) << line;
    if (!c.ok) {
      // The number of expected lines tells the failing rows apart: two means the specific message
      // must appear once, one means it must be absent.
      EXPECT_EQ(log.count("Invalid certificate bundle"), c.lines.size() == 2 ? 1u : 0u);
    }
    // Load the good one again so each case starts from a loaded bundle that a bad file cannot replace.
    ASSERT_TRUE(net_test::write_file(path + ".good", good));
    settings_write_string("Cloud", "CertBundleFile", path + ".good");
    ASSERT_TRUE(cert_bundle_load());
    // The test bundle holds a single entry, which also distinguishes it from the built-in one with
    // 35.
    EXPECT_EQ(cert_bundle_count(), 1);
  }
  net_test::log_capture log;
  settings_write_string("Cloud", "CertBundleFile", dir + "/no-such-file.bin");
  EXPECT_FALSE(cert_bundle_load());
  EXPECT_EQ(log.count("Cannot read certificate bundle file"), 1u);

  // With the test bundle a certificate of the test CA verifies, a system root does not.
  settings_write_string("Cloud", "CertBundleFile", pki.bundle);
  ASSERT_TRUE(cert_bundle_load());
  auto ours = load_crt(pki.dir + "/server.crt");
  auto theirs = load_crt("/etc/ssl/certs/Amazon_Root_CA_1.pem");
  uint32_t flags = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  EXPECT_EQ(cert_bundle_verify(nullptr, &ours->crt, 0, &flags), 0);
  // Set again because the accepting call above clears the flag through the pointer.
  flags = MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  EXPECT_EQ(cert_bundle_verify(nullptr, &theirs->crt, 0, &flags), -0x3000);

  // Back to the built-in bundle when the setting is emptied.
  settings_write_string("Cloud", "CertBundleFile", "");
  // An empty value counts as no file, unlike the unreadable path above, which makes loading fail.
  ASSERT_TRUE(cert_bundle_load());
  EXPECT_EQ(cert_bundle_count(), 35);
}

}  // namespace
