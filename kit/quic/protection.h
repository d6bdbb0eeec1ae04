// QUIC packet protection (RFC 9001 5): the AEAD over a packet's payload with the header as
// associated data, header protection over the first byte and the packet number, Initial secrets
// for version 1, and the key update's next generation. Suites: AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305, the ones the TLS engine negotiates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kit::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kHeaderSampleLen = 16;

// Plaintext that is not yet in the packet: `len` bytes at `from`, to be sealed into the packet
// at offset `at` (the room for them is there).
struct SealPiece {
  size_t at;
  const uint8_t* from;
  size_t len;
};

// One direction's keys at one level (and key phase).
class PacketKeys {
 public:
  // From a traffic secret: "quic key", "quic iv" and "quic hp" (RFC 9001 5.1).
  static Result<std::unique_ptr<PacketKeys>> FromSecret(uint16_t cipher_suite, ByteView secret);
  ~PacketKeys();
  PacketKeys(const PacketKeys&) = delete;
  PacketKeys& operator=(const PacketKeys&) = delete;

  // The keys of the next key phase: the secret through "quic ku", same header protection key.
  Result<std::unique_ptr<PacketKeys>> Next() const;

  // Seals `plain` after `header` (both already in `packet`, header first, plain right after it)
  // in place: the payload becomes ciphertext and the tag is appended.
  Status Seal(uint64_t packet_number, Bytes& packet, size_t header_len);
  // The same within `packet`, whose last kAeadTagLen bytes are the room for the tag. The
  // `pieces` (in order, within the payload) are sealed from where they lie into their room,
  // which spares copying them in first.
  Status SealInPlace(uint64_t packet_number, std::span<uint8_t> packet, size_t header_len,
                     std::span<const SealPiece> pieces = {});
  // Opens `sealed` (ciphertext and tag) in place with `header` as associated data; returns the
  // plaintext length.
  Result<size_t> Open(uint64_t packet_number, ByteView header, std::span<uint8_t> sealed);
  // The five mask bytes for a sample of the ciphertext.
  Status Mask(const uint8_t* sample, uint8_t mask[5]);

  uint16_t cipher_suite() const { return suite_; }
  // Packets sealed or opened (AEAD limits, RFC 9001 6.6).
  uint64_t uses() const { return uses_; }

  // For tests: the derived key, IV and header protection key.
  const Bytes& key() const { return key_; }
  const Bytes& iv() const { return iv_; }
  const Bytes& hp() const { return hp_; }

 private:
  PacketKeys() = default;
  void Nonce(uint64_t pn, uint8_t out[12]) const;
  // Sets the next packet's nonce (and, to open, the tag it must carry) on `ctx`.
  bool SetNonce(EVP_CIPHER_CTX* ctx, bool seal, const uint8_t nonce[12], uint8_t* tag);
  uint16_t suite_ = 0;
  bool gcm_ = false;  // AES-GCM (else ChaCha20-Poly1305)
  Bytes secret_, key_, iv_, hp_;
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  EVP_CIPHER_CTX* hp_ctx_ = nullptr;
  uint64_t uses_ = 0;
};

// The Initial secrets of QUIC version 1 for a client's first destination connection id.
struct InitialSecrets {
  Bytes client;
  Bytes server;
};
InitialSecrets DeriveInitialSecrets(ByteView client_dcid);
// Initial packets use AES-128-GCM with SHA-256.
inline constexpr uint16_t kInitialSuite = 0x1301;

// Header protection on a packet whose packet number starts at `pn_offset` and is `pn_len`
// bytes long (the payload follows it): the sample starts 4 bytes after `pn_offset`.
Status ProtectHeader(PacketKeys& keys, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len);
// Removes header protection: unmasks the first byte, reads the packet number length from it
// and unmasks the packet number. Returns the packet number length.
Result<size_t> UnprotectHeader(PacketKeys& keys, std::span<uint8_t> packet, size_t pn_offset);

// Checks the integrity tag of a Retry packet (its last 16 bytes) for a client whose first
// destination connection id was `original_dcid` (RFC 9001 5.8).
bool VerifyRetryTag(ByteView original_dcid, ByteView retry_packet);
// The tag a server appends to a Retry packet.
Result<std::array<uint8_t, 16>> RetryTag(ByteView original_dcid, ByteView retry_without_tag);

// The full packet number nearest to the one after `largest_pn` (-1: none yet) (RFC 9000 A.3).
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t pn_len);

}  // namespace kit::quic
