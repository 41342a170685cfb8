// Secure channel: key derivation, cryptograms, MAC chaining and data encryption.
// Every PD owns its AES context and random generator, so contexts never share cipher state.
#include <cstring>
#include <new>

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "osdp_cp.h"

// The default base key published by the OSDP standard.
const uint8_t osdp_scbk_default[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                       0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

// Owned by one PD through pd->cipher: sc_cipher_init allocates it and sc_cipher_free releases it.
// The single AES context is rekeyed for each operation, so no key carries over between calls.
struct osdp_cipher {
  mbedtls_aes_context aes;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;
};

namespace {

const unsigned char drbg_personalisation[9] = {'z', 'e', 'l', 'k', '-', 'o', 's', 'd', 'p'};

// Freeing wipes the key schedule, and the init makes the context usable again.
void cipher_reset(osdp_cipher* c) {
  mbedtls_aes_free(&c->aes);
  mbedtls_aes_init(&c->aes);
}

// Gathering entropy allocates inside Mbed TLS, so it happens at setup; a handshake only draws from the
// generator, which reseeds itself after its (large) reseed interval.
bool cipher_seed(osdp_cipher* c) {
  // Seeds once. After a failure the flag stays false, so the next sc_start tries again.
  if (c->seeded) return true;
  c->seeded = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, drbg_personalisation,
                                    sizeof drbg_personalisation) == 0;
  return c->seeded;
}

void aes_ecb_with(osdp_cipher* c, const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  mbedtls_aes_setkey_enc(&c->aes, key, 128);
  mbedtls_aes_crypt_ecb(&c->aes, MBEDTLS_AES_ENCRYPT, in, out);
}

void aes_cbc_with(osdp_cipher* c, bool encrypt, const uint8_t key[16], const uint8_t iv_in[16], uint8_t* data,
                  int len) {
  uint8_t iv[16];
  // Mbed TLS updates the IV while it works, so a copy protects the caller's value. The data is
  // changed in place, and len must be a multiple of 16.
  memcpy(iv, iv_in, 16);
  if (encrypt) {
    mbedtls_aes_setkey_enc(&c->aes, key, 128);
    mbedtls_aes_crypt_cbc(&c->aes, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(len), iv, data, data);
  } else {
    mbedtls_aes_setkey_dec(&c->aes, key, 128);
    mbedtls_aes_crypt_cbc(&c->aes, MBEDTLS_AES_DECRYPT, static_cast<size_t>(len), iv, data, data);
  }
}

}  // namespace

// Returns false only when the allocation fails. A failed seeding is just logged, because sc_start
// tries it again before a handshake.
bool sc_cipher_init(osdp_pd* pd) {
  auto* c = new (std::nothrow) osdp_cipher;
  if (!c) return false;
  mbedtls_aes_init(&c->aes);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_ctr_drbg_init(&c->drbg);
  pd->cipher = c;
  // Only PDs that may run a handshake need the generator.
  if (!(pd->flags & osdp_pd_no_scbk) && !cipher_seed(c))
    LOG_CP(pd, osdp_log_error, "Failed to seed the random generator");
  return true;
}

// Clears the pointer at the end, so a second call does nothing.
void sc_cipher_free(osdp_pd* pd) {
  osdp_cipher* c = pd->cipher;
  if (!c) return;
  mbedtls_aes_free(&c->aes);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
  delete c;
  pd->cipher = nullptr;
}

// Uses a context of its own, so it needs no PD and can run before sc_cipher_init.
bool sc_aes_ecb(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  bool ok = mbedtls_aes_setkey_enc(&aes, key, 128) == 0 && mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in, out) == 0;
  mbedtls_aes_free(&aes);
  return ok;
}

// Derives one key per device: the eight ID bytes are followed by their complements, then encrypted
// under the master key. A first byte of 0x01 puts 0xFE at index 8.
void sc_scbk_from_master(const uint8_t master[16], const uint8_t cuid[8], uint8_t scbk[16]) {
  uint8_t block[16];
  for (int i = 0; i < 8; i++) {
    block[i] = cuid[i];
    block[i + 8] = static_cast<uint8_t>(~cuid[i]);
  }
  sc_aes_ecb(master, block, scbk);
}

bool sc_start(osdp_pd* pd) {
  osdp_cipher* c = pd->cipher;
  cipher_reset(c);
  bool seeded = cipher_seed(c);
  uint8_t scbk[16];
  // The base key must outlive the wipe below, which clears the old session keys, both MACs and
  // keyset_sent.
  memcpy(scbk, pd->sc.scbk, 16);
  memset(&pd->sc, 0, sizeof pd->sc);
  memcpy(pd->sc.scbk, scbk, 16);
  // A predictable challenge would let old handshakes be replayed: no random, no handshake.
  if (!seeded || mbedtls_ctr_drbg_random(&c->drbg, pd->sc.rnd_a, sizeof pd->sc.rnd_a) != 0) {
    LOG_CP(pd, osdp_log_error, "Failed to draw a random challenge");
    return false;
  }
  return true;
}

// Drops only the key held in the AES context. The session keys stay in pd->sc until the next
// sc_start, and clearing osdp_pd_sc_active is left to the caller.
void sc_teardown(osdp_pd* pd) {
  if (pd->cipher) cipher_reset(pd->cipher);
}

// Needs the challenge drawn by sc_start, and must run before sc_compute_cryptograms, which uses
// s_enc. The three keys come from the same block, with six challenge bytes from index 2 on; only
// byte 1 differs.
void sc_derive_keys(osdp_pd* pd) {
  const uint8_t* base = (pd->flags & osdp_pd_scbk_d_in_use) ? osdp_scbk_default : pd->sc.scbk;
  uint8_t block[16] = {0x01, 0x00};
  memcpy(block + 2, pd->sc.rnd_a, 6);
  block[1] = 0x82;
  aes_ecb_with(pd->cipher, base, block, pd->sc.s_enc);
  block[1] = 0x01;
  aes_ecb_with(pd->cipher, base, block, pd->sc.s_mac1);
  block[1] = 0x02;
  aes_ecb_with(pd->cipher, base, block, pd->sc.s_mac2);
}

// Both sides encrypt the same two random numbers in opposite order, so one side's answer cannot
// serve as the other's. rnd_b must already hold the PD's number.
void sc_compute_cryptograms(osdp_pd* pd, uint8_t pd_expected[16], uint8_t cp_cryptogram[16]) {
  uint8_t block[16];
  memcpy(block, pd->sc.rnd_a, 8);
  memcpy(block + 8, pd->sc.rnd_b, 8);
  aes_ecb_with(pd->cipher, pd->sc.s_enc, block, pd_expected);
  memcpy(block, pd->sc.rnd_b, 8);
  memcpy(block + 8, pd->sc.rnd_a, 8);
  aes_ecb_with(pd->cipher, pd->sc.s_enc, block, cp_cryptogram);
}

void sc_mac(osdp_pd* pd, bool command, const uint8_t* bytes, int len) {
  uint8_t* buf = pd->mac_scratch;
  if (len < 0) len = 0;
  if (len > osdp_packet_size - 1) len = osdp_packet_size - 1;
  memcpy(buf, bytes, static_cast<size_t>(len));
  int padded = len;
  // Unlike packet_finalize, this adds no padding to a whole number of blocks: 16 bytes stay 16, 20
  // become 32, and an empty input becomes one block.
  if (padded % 16 != 0 || padded == 0) {
    buf[padded++] = 0x80;
    while (padded % 16 != 0) buf[padded++] = 0;
  }
  uint8_t iv[16];
  // Each direction starts from the other's latest MAC, so commands and replies have to be
  // processed strictly in turn.
  memcpy(iv, command ? pd->sc.r_mac : pd->sc.c_mac, 16);
  // Blocks before the last use s_mac1 and the last uses s_mac2. With 48 bytes the first 32 are
  // encrypted, and the block at offset 16 becomes the IV for the final one.
  if (padded > 16) {
    aes_cbc_with(pd->cipher, true, pd->sc.s_mac1, iv, buf, padded - 16);
    memcpy(iv, buf + padded - 32, 16);
  }
  aes_cbc_with(pd->cipher, true, pd->sc.s_mac2, iv, buf + padded - 16, 16);
  memcpy(command ? pd->sc.c_mac : pd->sc.r_mac, buf + padded - 16, 16);
}

// The IV is the complement of the last reply MAC. len must be a multiple of 16, which
// packet_finalize ensures by padding.
void sc_encrypt(osdp_pd* pd, uint8_t* data, int len) {
  uint8_t iv[16];
  for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(~pd->sc.r_mac[i]);
  aes_cbc_with(pd->cipher, true, pd->sc.s_enc, iv, data, len);
}

// Mirrors sc_encrypt, with the IV taken from the command's MAC, which checking the reply's MAC
// leaves unchanged.
void sc_decrypt(osdp_pd* pd, uint8_t* data, int len) {
  uint8_t iv[16];
  for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(~pd->sc.c_mac[i]);
  aes_cbc_with(pd->cipher, false, pd->sc.s_enc, iv, data, len);
}

void sc_adopt_new_scbk(osdp_pd* pd) {
  if (pd->flags & osdp_pd_sc_active) sc_teardown(pd);
  memcpy(pd->sc.scbk, pd->sc.keyset_sent, 16);
  // With osdp_pd_scbk_d_in_use cleared, sc_derive_keys takes the adopted key instead of the
  // default one.
  pd->flags &= ~(osdp_pd_sc_active | osdp_pd_scbk_d_in_use | osdp_pd_awaiting_reply);
  set_state(pd, osdp_state_sc_start);
  // packet_init adds one before use, so the next command goes out with sequence number 0.
  pd->seq = -1;
  pd->sc_attempts = 0;
  LOG_CP(pd, osdp_log_info, "SCBK set; restarting SC to verify new SCBK");
}
