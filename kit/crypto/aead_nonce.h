// Per-message nonces for AEAD contexts that keep their cipher and key: a message sets only its
// nonce and, when opening, the tag to expect, in one parameter call. A re-initialisation
// (EVP_*Init_ex) per message runs OpenSSL 3's full cipher set-up and its parameter queries, and a
// control call for the tag its translation into parameters; on short packets those dominate.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace kit::crypto {

enum class AeadKind { kAesGcm, kChaCha20Poly1305 };

// Starts the next message on `ctx` under the 12-byte `nonce`; `expected_tag` (16 bytes, or null
// when sealing) is the tag an open must end with. The message state starts over as after a
// re-initialisation, provided the previous message ran to its final step. False when the
// provider does not take the parameters; the caller then re-initialises.
bool SetAeadNonce(EVP_CIPHER_CTX* ctx, AeadKind kind, const uint8_t* nonce,
                  const uint8_t* expected_tag);

// The same through a re-initialisation (`seal` picks the direction), for any AEAD and whatever
// state the previous message left: the slower path, where SetAeadNonce does not apply.
bool ResetAeadNonce(EVP_CIPHER_CTX* ctx, bool seal, const uint8_t* nonce,
                    const uint8_t* expected_tag);

}  // namespace kit::crypto
