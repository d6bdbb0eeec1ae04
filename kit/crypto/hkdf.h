// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446 section 7.1) over libcrypto's
// hashes, for the TLS engine, QUIC, HPKE and REALITY alike. Outputs hold key material: callers
// wipe them when done.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

typedef struct evp_md_st EVP_MD;

namespace kit::crypto::hkdf {

using Bytes = std::vector<uint8_t>;

Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
// HKDF-Extract; an empty salt stands for HashLen zero bytes.
Bytes Extract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand; `length` is at most 255 times the hash size (longer requests are cut there).
Bytes Expand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
             size_t length);
// HKDF-Expand-Label of TLS 1.3: the label gets the "tls13 " prefix.
Bytes ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t length);

}  // namespace kit::crypto::hkdf
