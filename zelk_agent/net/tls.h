#pragma once
// TLS client over Mbed TLS with PSA Crypto, trusting the compact certificate bundle.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct tls_context;
struct net_bounds;
typedef struct mbedtls_x509_crt mbedtls_x509_crt;

// nullptr when PSA Crypto cannot start ("Failed to initaise PSA crypto %d") or memory runs out.
tls_context* tls_context_create();
// Close-notify when the handshake had completed, shutdown, close, release everything.
void tls_context_free(tls_context* ctx);
struct tls_context_deleter {
  void operator()(tls_context* ctx) const { tls_context_free(ctx); }
};
using tls_context_ptr = std::unique_ptr<tls_context, tls_context_deleter>;

// Opens the connection under TLS once the set-up has passed: a connected socket (now owned by the
// TLS context), or a negative Mbed TLS code (-0x52 unknown host, -0x44 connect failed or timed out).
using tls_transport_fn = std::function<int()>;
// Sets up a TLS client for host, opens the transport and runs the handshake; 0 or a negative Mbed TLS
// code (-0x6800 handshake timed out). A host name the library refuses fails before any traffic.
// Every wait of the connection honours bounds (stop, deadline, idle time); when they ended it,
// bounds says so and the code is the one of the step that was cut.
int tls_connect(tls_context* ctx, const std::string& host, bool skip_verification, net_bounds& bounds,
                const tls_transport_fn& open_transport);
// The bounds of the request now using the connection (a kept connection serves several requests);
// null between requests, when the socket is never waited on.
void tls_set_bounds(tls_context* ctx, net_bounds* bounds);
// 0 when everything was written, 201 otherwise.
int tls_write(tls_context* ctx, const void* data, size_t size);
// > 0 bytes read, 0 peer closed (close-notify or EOF), < 0 Mbed TLS error (-0x6800 on time-out).
long tls_read(tls_context* ctx, void* data, size_t size);
bool tls_handshake_done(const tls_context* ctx);

// The verification callback: accepts a chain whose top certificate was signed by a bundle key.
// p_vrfy is the bundle snapshot of a connection, or null for the process-wide bundle.
int cert_bundle_verify(void* p_vrfy, mbedtls_x509_crt* crt, int depth, uint32_t* flags);
void tls_debug_print(void* ctx, int level, const char* file, int line, const char* message);

// Loads the bundle now (built-in, or the file named by [Cloud] CertBundleFile); true on success.
// Connections load it themselves when needed; tests and start-up checks may call it directly.
bool cert_bundle_load();
// Number of entries of the loaded bundle (0 when none is loaded).
uint16_t cert_bundle_count();

// Verifies a server chain (DER, the server's certificate first) received by another TLS stack with
// the trust of our own connections: the bundle, [Net] ExtraCAFile, dates, usage and the host name.
bool tls_verify_chain(const std::vector<std::string>& chain_der, const std::string& host);
