#include "net/tls.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "net/http_client.h"
#include "net/http_internal.h"
#include "net/net_io.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "resources/cert_bundle.h"

namespace {

// The parsed bundle: entry starts into bytes, in the file's (sorted) order.
struct cert_bundle {
  std::string bytes;  // own copy, so a replaced bundle stays valid for connections still using it
  std::vector<size_t> index;
  uint16_t count = 0;
  std::string source;  // empty for the built-in bundle, else the file it came from

  const unsigned char* entry(size_t i) const {
    return reinterpret_cast<const unsigned char*>(bytes.data()) + index[i];
  }
  static uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
};

// Guards the one-time PSA start-up and the shared bundle index.
std::mutex setup_lock;
bool psa_ready = false;
std::shared_ptr<const cert_bundle> shared_bundle;
// Given to a connection whose bundle could not be loaded, so that its verification fails.
const cert_bundle no_bundle;

bool psa_start() {
  std::lock_guard<std::mutex> guard(setup_lock);
  if (psa_ready) return true;
  psa_status_t status = psa_crypto_init();
  if (status != PSA_SUCCESS) {
    agent_log("Failed to initaise PSA crypto %d", static_cast<int>(status));
    return false;
  }
  psa_ready = true;
  return true;
}

std::string bundle_file_setting() { return settings_read_string("Cloud", "CertBundleFile", ""); }

// Builds an index over bytes; logs and returns null when the data is malformed.
std::shared_ptr<const cert_bundle> bundle_parse(std::string bytes, std::string source) {
  auto bundle = std::make_shared<cert_bundle>();
  bundle->bytes = std::move(bytes);
  bundle->source = std::move(source);
  const auto* data = reinterpret_cast<const unsigned char*>(bundle->bytes.data());
  size_t size = bundle->bytes.size();
  if (size < 6) {
    agent_log("Failed to initialise crt bundle");
    return nullptr;
  }
  uint16_t n = cert_bundle::be16(data);
  try {
    bundle->index.reserve(n);
  } catch (const std::bad_alloc&) {
    agent_log("Failed to initialise crt bundle");
    return nullptr;
  }
  size_t pos = 2;
  for (uint16_t i = 0; i < n; ++i) {
    if (pos > size || size - pos < 4) {
      agent_log("Failed to initialise crt bundle");
      return nullptr;
    }
    bundle->index.push_back(pos);
    size_t name_len = cert_bundle::be16(data + pos);
    size_t key_len = cert_bundle::be16(data + pos + 2);
    pos += 4 + name_len + key_len;
  }
  if (pos > size) {
    agent_log("Invalid certificate bundle");
    agent_log("Failed to initialise crt bundle");
    return nullptr;
  }
  bundle->count = n;
  return bundle;
}

// The bundle for a connection that verifies: the loaded one while its source is still the one
// configured, otherwise a fresh load. Null when none can be loaded (the handshake then fails).
std::shared_ptr<const cert_bundle> bundle_for_connection() {
  std::string file = bundle_file_setting();
  std::lock_guard<std::mutex> guard(setup_lock);
  if (shared_bundle && shared_bundle->source == file) return shared_bundle;
  std::string bytes;
  if (file.empty()) {
    std::string_view builtin = x509_crt_bundle_bytes();
    if (builtin.empty()) {
      agent_log("Cert bundle not found in resources");
      return nullptr;
    }
    bytes.assign(builtin);
  } else {
    if (!file_read_all(file, bytes)) {
      agent_log("Cannot read certificate bundle file %s", file.c_str());
      return nullptr;
    }
    agent_log("Using certificate bundle file %s", file.c_str());
  }
  auto bundle = bundle_parse(std::move(bytes), file);
  if (bundle) shared_bundle = bundle;  // the old index is released once no connection uses it
  return bundle;
}

// CA certificates of [Net] ExtraCAFile, trusted besides the bundle through the library's own chain
// check. Parsed again only when the file's name or bytes change, so a bad file is logged once.
struct extra_cas {
  std::string path, bytes;
  mbedtls_x509_crt chain;
  int count = 0;
  extra_cas() { mbedtls_x509_crt_init(&chain); }
  ~extra_cas() { mbedtls_x509_crt_free(&chain); }
  extra_cas(const extra_cas&) = delete;
  extra_cas& operator=(const extra_cas&) = delete;
};
std::mutex extra_lock;
std::shared_ptr<const extra_cas> shared_extra;

// The extra CAs for a connection, or null when none are configured or the file is unusable.
std::shared_ptr<const extra_cas> extra_cas_for_connection() {
  std::string path = settings_read_string("Net", "ExtraCAFile", "");
  std::lock_guard<std::mutex> guard(extra_lock);
  if (path.empty()) {
    shared_extra.reset();
    return nullptr;
  }
  std::string bytes;
  bool readable = file_read_all(path, bytes);
  if (shared_extra && shared_extra->path == path && shared_extra->bytes == bytes)
    return shared_extra->count > 0 ? shared_extra : nullptr;
  auto cas = std::make_shared<extra_cas>();
  cas->path = path;
  cas->bytes = bytes;
  shared_extra = cas;
  if (!readable) {
    agent_log("Extra CA file %s cannot be read; no extra CA is trusted", path.c_str());
    return nullptr;
  }
  // One certificate that does not parse refuses the whole file: a half-read trust list helps nobody.
  std::string text = bytes;
  text.push_back('\0');  // PEM input must end in NUL
  int rc = mbedtls_x509_crt_parse(&cas->chain, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  int count = 0;
  for (const mbedtls_x509_crt* c = &cas->chain; c && c->raw.len; c = c->next) ++count;
  // The library skips a last certificate whose end line is missing: every begin line must have given one.
  int begins = 0;
  for (size_t at = bytes.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = bytes.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++begins;
  if (rc != 0 || count == 0 || count != begins) {
    agent_log("Extra CA file %s is not a PEM list of certificates (%X); no extra CA is trusted", path.c_str(),
              static_cast<unsigned>(rc));
    return nullptr;
  }
  cas->count = count;
  agent_log("Trusting %d extra CA certificate%s from %s", count, count == 1 ? "" : "s", path.c_str());
  return cas;
}

int verify_with_bundle(const cert_bundle* bundle, mbedtls_x509_crt* crt, uint32_t* flags) {
  if ((*flags & ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_BAD_MD)) != MBEDTLS_X509_BADCERT_NOT_TRUSTED) return 0;
  if (!bundle || bundle->count == 0) {
    agent_log("No certificates in bundle");
    return MBEDTLS_ERR_X509_FATAL_ERROR;
  }
  const unsigned char* issuer = crt->issuer_raw.p;
  size_t issuer_len = crt->issuer_raw.len;
  int lo = 0, hi = bundle->count - 1;
  const unsigned char* found = nullptr;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    const unsigned char* e = bundle->entry(static_cast<size_t>(mid));
    size_t name_len = cert_bundle::be16(e);
    // Byte order with the shorter name first, the order the bundle is sorted in.
    int cmp = std::memcmp(issuer, e + 4, std::min(issuer_len, name_len));
    if (cmp == 0) cmp = issuer_len < name_len ? -1 : (issuer_len > name_len ? 1 : 0);
    if (cmp == 0) {
      found = e;
      break;
    }
    if (cmp < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  bool ok = false;
  if (found) {
    size_t name_len = cert_bundle::be16(found);
    size_t key_len = cert_bundle::be16(found + 2);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_parse_public_key(&pk, found + 4 + name_len, key_len);
    if (rc != 0) {
      agent_log("PK parse failed with error %X", static_cast<unsigned>(rc));
    } else if (!mbedtls_pk_can_do(&pk, crt->MBEDTLS_PRIVATE(sig_pk))) {
      agent_log("Simple compare failed");
    } else {
      const mbedtls_md_info_t* md = mbedtls_md_info_from_type(crt->MBEDTLS_PRIVATE(sig_md));
      unsigned char hash[MBEDTLS_MD_MAX_SIZE];
      rc = md ? mbedtls_md(md, crt->tbs.p, crt->tbs.len, hash) : MBEDTLS_ERR_MD_BAD_INPUT_DATA;
      if (rc != 0) {
        agent_log("Internal mbedTLS error %X", static_cast<unsigned>(rc));
      } else {
        rc = mbedtls_pk_verify_ext(crt->MBEDTLS_PRIVATE(sig_pk), crt->MBEDTLS_PRIVATE(sig_opts), &pk,
                                   crt->MBEDTLS_PRIVATE(sig_md), hash, mbedtls_md_get_size(md), crt->MBEDTLS_PRIVATE(sig).p,
                                   crt->MBEDTLS_PRIVATE(sig).len);
        if (rc != 0) agent_log("PK verify failed with error %X", static_cast<unsigned>(rc));
        else ok = true;
      }
    }
    mbedtls_pk_free(&pk);
  }
  if (!ok) {
    agent_log("Failed to verify certificate");
    return MBEDTLS_ERR_X509_FATAL_ERROR;
  }
  agent_log("Certificate validated");
  *flags = 0;
  return 0;
}

}  // namespace

struct tls_context {
  int socket = -1;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca_chain;
  bool conf_ready = false;
  bool handshake_done = false;
  net_bounds* bounds = nullptr;  // of the request using the connection; null: never wait
  std::shared_ptr<const cert_bundle> bundle;  // kept alive for the verification callback
  std::shared_ptr<const extra_cas> extra;     // kept alive while the configuration points at it
};

namespace {

int bio_send(void* p, const unsigned char* buf, size_t len) {
  auto* ctx = static_cast<tls_context*>(p);
  long n = ctx->bounds ? net_send(ctx->socket, buf, len, *ctx->bounds) : tcp_send_now(ctx->socket, buf, len);
  if (n > 0) return static_cast<int>(n);
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* p, unsigned char* buf, size_t len) {
  auto* ctx = static_cast<tls_context*>(p);
  long n = ctx->bounds ? net_recv(ctx->socket, buf, len, *ctx->bounds) : tcp_recv_now(ctx->socket, buf, len);
  if (n >= 0) return static_cast<int>(n);
  // A request that ran out of time reads as a time-out, like a silent server.
  if (n == -2 || (n == -3 && ctx->bounds && ctx->bounds->expired)) return MBEDTLS_ERR_SSL_TIMEOUT;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace

void tls_debug_print(void* ctx, int, const char* file, int line, const char* message) {
  FILE* out = ctx ? static_cast<FILE*>(ctx) : stdout;
  std::fprintf(out, "%s:%04d: %s", file, line, message);
  std::fflush(out);
}

tls_context* tls_context_create() {
  if (!psa_start()) return nullptr;
  auto* ctx = new (std::nothrow) tls_context;
  if (!ctx) return nullptr;
  mbedtls_debug_set_threshold(1);
  ctx->socket = -1;
  mbedtls_ctr_drbg_init(&ctx->drbg);
  mbedtls_ctr_drbg_set_reseed_interval(&ctx->drbg, 10000);
  mbedtls_entropy_init(&ctx->entropy);  // includes the platform source (threshold 32, strong)
  mbedtls_ssl_init(&ctx->ssl);
  mbedtls_ssl_config_init(&ctx->conf);
  mbedtls_x509_crt_init(&ctx->ca_chain);
  return ctx;
}

void tls_context_free(tls_context* ctx) {
  if (!ctx) return;
  if (ctx->handshake_done && ctx->socket >= 0) {
    // One try: a peer that is gone or not reading must not hold us up.
    ctx->bounds = nullptr;
    int rc = mbedtls_ssl_close_notify(&ctx->ssl);
    (void)rc;
  }
  if (ctx->socket >= 0) {
    tcp_shutdown(ctx->socket);
    tcp_close(ctx->socket);
    ctx->socket = -1;
  }
  mbedtls_x509_crt_free(&ctx->ca_chain);
  mbedtls_ssl_free(&ctx->ssl);
  mbedtls_ssl_config_free(&ctx->conf);
  mbedtls_ctr_drbg_free(&ctx->drbg);
  mbedtls_entropy_free(&ctx->entropy);
  delete ctx;
}

void tls_set_bounds(tls_context* ctx, net_bounds* bounds) {
  if (ctx) ctx->bounds = bounds;
}

int tls_connect(tls_context* ctx, const std::string& host, bool skip_verification, net_bounds& bounds,
                const tls_transport_fn& open_transport) {
  if (!ctx) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  ctx->bounds = &bounds;
  int rc = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                                 reinterpret_cast<const unsigned char*>(tls_drbg_personalisation),
                                 sizeof tls_drbg_personalisation - 1);
  if (rc != 0) return rc;
  rc = mbedtls_ssl_config_defaults(&ctx->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return rc;
  ctx->conf_ready = true;
  mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->ca_chain, nullptr);
  mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->drbg);
  mbedtls_ssl_conf_dbg(&ctx->conf, tls_debug_print, stdout);

  if (skip_verification) {
    mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_NONE);
  } else {
    // Without a usable bundle verification stays required, so no server can be trusted.
    ctx->bundle = bundle_for_connection();
    mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    const cert_bundle* bundle = ctx->bundle ? ctx->bundle.get() : &no_bundle;
    mbedtls_ssl_conf_verify(&ctx->conf, cert_bundle_verify, const_cast<cert_bundle*>(bundle));
    // Extra CAs join as the library's trusted chain: a server chain ending at one of them verifies
    // without the bundle, every other check (names, dates, usage) applying as usual.
    ctx->extra = extra_cas_for_connection();
    if (ctx->extra) mbedtls_ssl_conf_ca_chain(&ctx->conf, const_cast<mbedtls_x509_crt*>(&ctx->extra->chain), nullptr);
  }

  rc = mbedtls_ssl_setup(&ctx->ssl, &ctx->conf);
  if (rc != 0) return rc;
  rc = mbedtls_ssl_set_hostname(&ctx->ssl, host.c_str());
  if (rc != 0) return rc;

  mbedtls_ssl_set_bio(&ctx->ssl, ctx, bio_send, bio_recv, nullptr);
  int fd = open_transport ? open_transport() : MBEDTLS_ERR_NET_CONNECT_FAILED;
  if (fd < 0) return fd;
  ctx->socket = fd;

  do {
    rc = mbedtls_ssl_handshake(&ctx->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (rc != 0) return rc;
  ctx->handshake_done = true;
  return 0;
}

int tls_write(tls_context* ctx, const void* data, size_t size) {
  if (!ctx || !ctx->conf_ready) return http_send_failed;
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    int n;
    do {
      n = mbedtls_ssl_write(&ctx->ssl, p, size);
    } while (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (n <= 0) return http_send_failed;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

long tls_read(tls_context* ctx, void* data, size_t size) {
  if (!ctx || !ctx->handshake_done) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  for (;;) {
    int n = mbedtls_ssl_read(&ctx->ssl, static_cast<unsigned char*>(data), size);
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE ||
        n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
      continue;
    if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    return n;
  }
}

bool tls_handshake_done(const tls_context* ctx) { return ctx && ctx->handshake_done; }

int cert_bundle_verify(void* p_vrfy, mbedtls_x509_crt* crt, int, uint32_t* flags) {
  if (p_vrfy) return verify_with_bundle(static_cast<const cert_bundle*>(p_vrfy), crt, flags);
  std::shared_ptr<const cert_bundle> bundle;
  {
    std::lock_guard<std::mutex> guard(setup_lock);
    bundle = shared_bundle;
  }
  return verify_with_bundle(bundle.get(), crt, flags);
}

bool cert_bundle_load() {
  if (!psa_start()) return false;
  return bundle_for_connection() != nullptr;
}

uint16_t cert_bundle_count() {
  std::lock_guard<std::mutex> guard(setup_lock);
  return shared_bundle ? shared_bundle->count : 0;
}

bool tls_verify_chain(const std::vector<std::string>& chain_der, const std::string& host) {
  if (chain_der.empty() || !psa_start()) return false;
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  bool parsed = true;
  for (const std::string& der : chain_der)
    if (mbedtls_x509_crt_parse_der(&chain, reinterpret_cast<const unsigned char*>(der.data()), der.size()) != 0)
      parsed = false;
  std::shared_ptr<const cert_bundle> bundle = bundle_for_connection();
  std::shared_ptr<const extra_cas> extra = extra_cas_for_connection();
  mbedtls_x509_crt empty;
  mbedtls_x509_crt_init(&empty);
  uint32_t flags = 0;
  int rc = -1;
  if (parsed) {
    const cert_bundle* b = bundle ? bundle.get() : &no_bundle;
    mbedtls_x509_crt* trusted = extra ? const_cast<mbedtls_x509_crt*>(&extra->chain) : &empty;
    // The same checks as a handshake of our own: bundle or extra CA, dates, usage and the host name.
    rc = mbedtls_x509_crt_verify_with_profile(&chain, trusted, nullptr, &mbedtls_x509_crt_profile_default,
                                              host.c_str(), &flags, cert_bundle_verify, const_cast<cert_bundle*>(b));
  }
  mbedtls_x509_crt_free(&empty);
  mbedtls_x509_crt_free(&chain);
  if (rc != 0) agent_log("Server certificate of %s not trusted (%X, flags %X)", host.c_str(), static_cast<unsigned>(rc), flags);
  return rc == 0;
}
