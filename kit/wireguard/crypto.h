// The primitives of the WireGuard handshake and transport: BLAKE2s hashing and keyed MACs
// (libcrypto), HMAC-BLAKE2s and the chained key derivation, X25519, ChaCha20-Poly1305 with a
// 64-bit counter nonce and XChaCha20-Poly1305 for cookies (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kit::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;
constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the concatenated parts.
Key Hash(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC over BLAKE2s-256.
Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The chained derivation: up to three 32-byte outputs from a chaining key and an input.
void Kdf(const Key& key, std::span<const uint8_t> input, Key* out1, Key* out2 = nullptr,
         Key* out3 = nullptr);

// A fresh private key with its bits clamped as X25519 expects.
Key GeneratePrivateKey();
Key PublicKeyOf(const Key& private_key);
// X25519; false when the result is all zeros (a low-order public key).
bool Dh(const Key& private_key, const Key& public_key, Key* shared);

// ChaCha20-Poly1305 with the nonce 4 zero bytes || counter (little endian). `out` holds
// plain.size() + 16 bytes; Open writes sealed.size() - 16 bytes and fails on a bad tag.
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain,
          std::span<const uint8_t> ad, uint8_t* out);
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad, uint8_t* out);
void XSeal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> ad, uint8_t* out);
bool XOpen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
           std::span<const uint8_t> ad, uint8_t* out);

void RandomBytes(std::span<uint8_t> out);
void Wipe(std::span<uint8_t> bytes);
// Compares without a timing side channel.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kit::wireguard
