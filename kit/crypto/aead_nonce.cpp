#include "kit/crypto/aead_nonce.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kit::crypto {

bool SetAeadNonce(EVP_CIPHER_CTX* ctx, AeadKind kind, const uint8_t* nonce,
                  const uint8_t* expected_tag) {
  // The nonce goes in as the "fixed" IV part of TLS records: AES-GCM takes the whole IV as a
  // fixed part of length -1 (its special case), ChaCha20-Poly1305 as its 12-byte fixed part.
  const size_t len = kind == AeadKind::kAesGcm ? static_cast<size_t>(-1) : 12;
  OSSL_PARAM params[3] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                            const_cast<uint8_t*>(nonce), len),
                          OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (expected_tag) {
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                  const_cast<uint8_t*>(expected_tag), 16);
  }
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

bool ResetAeadNonce(EVP_CIPHER_CTX* ctx, bool seal, const uint8_t* nonce,
                    const uint8_t* expected_tag) {
  const int ok = seal ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce)
                      : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
  return ok == 1 && (!expected_tag || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                                          const_cast<uint8_t*>(expected_tag)) == 1);
}

}  // namespace kit::crypto
