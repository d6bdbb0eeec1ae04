// The SSH transport's cryptography on OpenSSL: packet protection (ChaCha20-Poly1305, AES-GCM,
// AES-CTR with encrypt-then-MAC HMAC), the key agreements, the exchange hash's key derivation and
// the check of a host key's signature. Every cipher context is keyed once; per packet only the
// nonce or IV changes, and packets are sealed and opened in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace pelorix::protocol::ssh {

// One direction's packet protection. A packet is its 4 length bytes and what follows them
// (`n` bytes in all), then TagSize() bytes of tag.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // The padded part is a multiple of this.
  virtual size_t BlockSize() const = 0;
  virtual size_t TagSize() const = 0;
  // True when the length field is left out of the padded part (AEAD and encrypt-then-MAC modes,
  // where it is authenticated but not encrypted with the rest).
  virtual bool LengthApart() const = 0;
  // The packet length from the first 4 bytes as they arrived (they are left as they are).
  virtual uint32_t Length(uint32_t seq, const uint8_t* first4) = 0;
  // Seals the packet in place and writes its tag after it.
  virtual void Seal(uint32_t seq, uint8_t* packet, size_t n) = 0;
  // Checks the tag after the packet and opens the packet in place; false when it does not match.
  // The length bytes may stay as they arrived.
  bool Open(uint32_t seq, uint8_t* packet, size_t n) {
    return Begin(seq, packet, n) && Step(packet + 4, packet + 4, n - 4) && Finish();
  }
  // Open in steps, for a caller that wants parts of the packet elsewhere than in place: Begin,
  // then Step over the bytes after the length field in order (each part opened from `in` into
  // `out`, which may be `in` or any other place), then Finish. The packet is authentic only once
  // both Begin and Finish returned true (ciphers that check the tag first do it in Begin, GCM in
  // Finish): what Step wrote must not be used before.
  virtual bool Begin(uint32_t seq, uint8_t* packet, size_t n) = 0;
  virtual bool Step(const uint8_t* in, uint8_t* out, size_t len) = 0;
  virtual bool Finish() = 0;
};

// No protection: the state before the first key exchange ends.
std::unique_ptr<PacketCipher> NewPlainCipher();

// Cipher and MAC names in our order of preference. AES-GCM is first (AES instructions make it the
// cheapest per byte on the machines we run on), ChaCha20-Poly1305 for servers without it, then
// the CTR modes, which need one of the encrypt-then-MAC HMACs.
inline constexpr std::string_view kCipherNames =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes256-ctr";
inline constexpr std::string_view kMacNames =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com";

struct CipherSizes {
  size_t key = 0;
  size_t iv = 0;
  bool aead = false;  // no MAC of its own
};
CipherSizes SizesOf(std::string_view cipher);
// The key length of a MAC (0 for an unknown name).
size_t MacKeySize(std::string_view mac);

// A keyed packet cipher for a negotiated cipher (and MAC unless the cipher is an AEAD).
kit::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher,
                                                           std::string_view mac,
                                                           std::string_view key,
                                                           std::string_view iv,
                                                           std::string_view mac_key, bool seal);

// Key agreement names in our order of preference, each as stock OpenSSH offers it.
inline constexpr std::string_view kKexNames =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
    "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";

// One key agreement: our ephemeral key, our public value, and the shared secret from the
// server's value.
class KeyAgreement {
 public:
  virtual ~KeyAgreement() = default;
  // The client's value as the INIT message and the exchange hash carry it (a string for the
  // elliptic curves, an mpint for finite-field Diffie-Hellman), already encoded.
  virtual const std::string& ClientValue() const = 0;
  // True for finite-field Diffie-Hellman, whose server value is an mpint.
  virtual bool Mpints() const = 0;
  // The shared secret's magnitude (big-endian) from the server's value.
  virtual kit::Result<std::string> Agree(std::string_view server_value) = 0;
  // The exchange hash's digest: "SHA256" or "SHA512".
  virtual const char* Digest() const = 0;
};
kit::Result<std::unique_ptr<KeyAgreement>> NewKeyAgreement(std::string_view name);

std::string Hash(const char* digest, std::string_view data);

// RFC 4253 7.2: `size` bytes of key material for `letter` from the encoded shared secret (an
// mpint), the exchange hash and the session identifier.
std::string DeriveKey(const char* digest, std::string_view k_mpint, std::string_view h, char letter,
                      std::string_view session_id, size_t size);

// Host key algorithms in our order of preference.
inline constexpr std::string_view kHostKeyNames =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";

// The key type a host key algorithm uses ("rsa-sha2-512" -> "ssh-rsa").
std::string_view KeyTypeOf(std::string_view algorithm);

// Checks `signature` (the wire form: algorithm name and signature) over `data` by the host key
// `key_blob` (its wire encoding) for the negotiated `algorithm`.
kit::Status VerifySignature(std::string_view algorithm, std::string_view key_blob,
                            std::string_view signature, std::string_view data);

// Cryptographically random bytes.
void RandomBytes(void* out, size_t n);

}  // namespace pelorix::protocol::ssh
