/*
 * Derives key material in layers: Extract condenses input into one digest-sized key with a single
 * Hmac call, Expand stretches such a key by chaining Hmac calls, and ExpandLabel encodes a label
 * structure that Expand takes as its info. No state survives between calls, so a caller passes the
 * same digest at each step.
 */
#include "kit/crypto/hkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace kit::crypto::hkdf {

Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // An empty span may carry a null pointer, so HMAC gets a valid address with length 0 instead.
  static const uint8_t kZero = 0;
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  HMAC(md, key.empty() ? &kZero : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kZero : data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes Extract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // HMAC pads a short key with zeros, so the empty salt already equals HashLen zeros.
  return Hmac(md, salt, ikm);
}

Bytes Expand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
             size_t length) {
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  // The block counter is one byte, which limits SHA-256 to 255 * 32 = 8160 bytes.
  length = std::min(length, 255 * hl);
  // T(i) = HMAC(PRK, T(i-1) | info | i).
  Bytes out, t, block;
  // The loop overshoots by less than one block, so this room prevents a reallocation that would
  // leave key bytes in freed memory.
  out.reserve(length + hl);
  for (unsigned i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(static_cast<uint8_t>(i));
    t = Hmac(md, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
  // For 42 bytes with SHA-256, two rounds give 64, and the last 22 are wiped before the cut.
  if (out.size() > length) {
    OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
  }
  return out;
}

Bytes ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  Bytes info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  // This length counts the prefix: "quic key" gives 6 + 8 = 14. Label and context lengths take one
  // byte each, so neither may exceed 255.
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return Expand(md, secret, info, length);
}

}  // namespace kit::crypto::hkdf
