/*
 * Protects and opens QUIC packets with OpenSSL. A traffic secret becomes a PacketKeys object
 * holding the AEAD and header keys with contexts that are reused from packet to packet. When
 * sending, the payload is sealed first and the header masked afterwards, because the mask is
 * computed from a sample of the ciphertext. Receiving runs the other way: unmask the header,
 * recover the full packet number, then open the payload. The reused contexts carry state from call
 * to call, so one PacketKeys must not be used from two threads at once.
 */
#include "kit/quic/protection.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "kit/crypto/aead_nonce.h"
#include "kit/crypto/hkdf.h"

namespace kit::quic {

namespace {

struct SuiteParams {
  const EVP_CIPHER* aead;
  const EVP_CIPHER* hp;  // ECB for AES, raw ChaCha20
  const EVP_MD* md;
  size_t key_len;
};

// Maps a TLS cipher suite number to its algorithms and key length; an unknown suite returns false
// and leaves p unset.
bool Params(uint16_t suite, SuiteParams& p) {
  switch (suite) {
    case 0x1301:
      p = {EVP_aes_128_gcm(), EVP_aes_128_ecb(), EVP_sha256(), 16};
      return true;
    case 0x1302:
      p = {EVP_aes_256_gcm(), EVP_aes_256_ecb(), EVP_sha384(), 32};
      return true;
    case 0x1303:
      p = {EVP_chacha20_poly1305(), EVP_chacha20(), EVP_sha256(), 32};
      return true;
    default:
      return false;
  }
}

constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Plain clearing would leave the bytes in memory, and a compiler may drop an ordinary memset of a
// buffer that is no longer read.
void Wipe(Bytes& b) {
  OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

// Derives the key, IV and header key from the secret, each under its own label, and loads the keys
// into the contexts without a nonce, which SetNonce supplies for each packet. An early return
// destroys k, which frees its contexts and wipes its keys.
Result<std::unique_ptr<PacketKeys>> PacketKeys::FromSecret(uint16_t cipher_suite, ByteView secret) {
  SuiteParams p;
  if (!Params(cipher_suite, p)) return Fail(Error("quic: unsupported cipher suite"));
  std::unique_ptr<PacketKeys> k(new PacketKeys());
  k->suite_ = cipher_suite;
  k->gcm_ = cipher_suite != 0x1303;
  k->secret_.assign(secret.begin(), secret.end());
  k->key_ = crypto::hkdf::ExpandLabel(p.md, secret, "quic key", {}, p.key_len);
  k->iv_ = crypto::hkdf::ExpandLabel(p.md, secret, "quic iv", {}, 12);
  k->hp_ = crypto::hkdf::ExpandLabel(p.md, secret, "quic hp", {}, p.key_len);
  k->seal_ = EVP_CIPHER_CTX_new();
  k->open_ = EVP_CIPHER_CTX_new();
  k->hp_ctx_ = EVP_CIPHER_CTX_new();
  if (!k->seal_ || !k->open_ || !k->hp_ctx_ ||
      EVP_EncryptInit_ex(k->seal_, p.aead, nullptr, k->key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(k->open_, p.aead, nullptr, k->key_.data(), nullptr) != 1) {
    return Fail(Error("quic: cannot set up packet protection"));
  }
  // The ChaCha20 header context is left without a key here, since Mask initialises it afresh with
  // every sample.
  if (p.hp != EVP_chacha20() &&
      (EVP_EncryptInit_ex(k->hp_ctx_, p.hp, nullptr, k->hp_.data(), nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(k->hp_ctx_, 0) != 1)) {
    return Fail(Error("quic: cannot set up header protection"));
  }
  return k;
}

PacketKeys::~PacketKeys() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  EVP_CIPHER_CTX_free(hp_ctx_);
  Wipe(secret_);
  Wipe(key_);
  Wipe(iv_);
  Wipe(hp_);
}

// Builds the keys of the following phase from this phase's secret and leaves this object
// unchanged, so both can be held at the same time.
Result<std::unique_ptr<PacketKeys>> PacketKeys::Next() const {
  SuiteParams p;
  // The result can be ignored: suite_ is set only after FromSecret has accepted it.
  Params(suite_, p);
  Bytes next = crypto::hkdf::ExpandLabel(p.md, secret_, "quic ku", {}, secret_.size());
  KIT_ASSIGN_OR_RETURN(auto k, FromSecret(suite_, next));
  Wipe(next);
  // The header protection key does not change with the key phase.
  k->hp_ = hp_;
  // FromSecret loaded the context with a header key derived from the new secret, so the AES
  // context must be keyed again with the old one. For ChaCha20 replacing hp_ is enough, because
  // Mask reads it on each call.
  if (p.hp != EVP_chacha20() &&
      EVP_EncryptInit_ex(k->hp_ctx_, p.hp, nullptr, k->hp_.data(), nullptr) != 1) {
    return Fail(Error("quic: cannot set up header protection"));
  }
  return k;
}

void PacketKeys::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The packet number is XORed big-endian into the last eight of the twelve bytes: 0x0102 changes
  // out[10] by 0x01 and out[11] by 0x02. A number must not repeat under one key, as that would
  // repeat the nonce.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(pn >> (56 - 8 * i));
}

Status PacketKeys::Seal(uint64_t packet_number, Bytes& packet, size_t header_len) {
  // Makes room for the tag, so packet must hold just the header and payload on entry.
  packet.resize(packet.size() + kAeadTagLen);
  return SealInPlace(packet_number, packet, header_len);
}

// Per packet only the nonce changes: the contexts keep their cipher and key from FromSecret.
// With AES-GCM the nonce goes in as the whole "fixed" IV and the tag moves through one
// parameter each, which spares the full cipher initialisation (and its parameter queries) that
// EVP_EncryptInit_ex runs on every call, and the control call's translation into parameters.
bool PacketKeys::SetNonce(EVP_CIPHER_CTX* ctx, bool seal, const uint8_t nonce[12], uint8_t* tag) {
  // The tag is handed over only when opening, where it is the expected value; sealing produces it
  // at the end.
  if (!gcm_) return crypto::ResetAeadNonce(ctx, seal, nonce, seal ? nullptr : tag);
  return crypto::SetAeadNonce(ctx, crypto::AeadKind::kAesGcm, nonce, seal ? nullptr : tag);
}

// The packet must already include room for the tag at its end. The header is authenticated but
// left readable. After a failure part of the payload may already be encrypted, so the buffer
// cannot simply be sealed again.
Status PacketKeys::SealInPlace(uint64_t packet_number, std::span<uint8_t> packet, size_t header_len,
                               std::span<const SealPiece> pieces) {
  if (packet.size() < header_len + kAeadTagLen) return Fail(Error("quic: packet sealing failed"));
  uint8_t nonce[12];
  Nonce(packet_number, nonce);
  int n = 0;
  const size_t end = packet.size() - kAeadTagLen;
  uint8_t* const p = packet.data();
  uint8_t* tag = p + end;
  bool ok = SetNonce(seal_, true, nonce, nullptr) &&
            EVP_EncryptUpdate(seal_, nullptr, &n, p, static_cast<int>(header_len)) == 1;
  // The payload in order: what lies in the packet in place, each piece from where it lies.
  size_t pos = header_len;
  // Pieces must be in ascending order without overlap; one that starts before pos fails the seal.
  // With a 20-byte header, end at 100 and one piece of 50 bytes at 30, bytes 20 to 29 are
  // encrypted in place, 30 to 79 come from the piece, and 80 to 99 are done after the loop.
  for (const SealPiece& piece : pieces) {
    if (!ok || piece.at < pos || piece.len > end - piece.at) {
      ok = false;
      break;
    }
    ok = (piece.at == pos ||
          EVP_EncryptUpdate(seal_, p + pos, &n, p + pos, static_cast<int>(piece.at - pos)) == 1) &&
         EVP_EncryptUpdate(seal_, p + piece.at, &n, piece.from, static_cast<int>(piece.len)) == 1;
    pos = piece.at + piece.len;
  }
  ok = ok &&
       (pos == end ||
        EVP_EncryptUpdate(seal_, p + pos, &n, p + pos, static_cast<int>(end - pos)) == 1) &&
       EVP_EncryptFinal_ex(seal_, tag, &n) == 1;
  if (ok && gcm_) {
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagLen),
        OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_get_params(seal_, params) == 1;
  } else if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag) == 1;
  }
  if (!ok) return Fail(Error("quic: packet sealing failed"));
  ++uses_;
  return Ok();
}

// Decrypts in place and returns the plaintext length, which is sealed without its trailing tag.
// The header must be passed with its protection already removed, since those are the bytes that
// were authenticated.
Result<size_t> PacketKeys::Open(uint64_t packet_number, ByteView header,
                                std::span<uint8_t> sealed) {
  if (sealed.size() < kAeadTagLen) return Fail(Error("quic: packet too short"));
  uint8_t nonce[12];
  Nonce(packet_number, nonce);
  const size_t len = sealed.size() - kAeadTagLen;
  int n = 0;
  // Counted before the attempt, so failed packets use up the key's allowance too, whereas sealing
  // counts successes only.
  ++uses_;
  // The tag is checked in the final step, after the plaintext has been written over the input, so
  // on failure the contents of sealed must be discarded.
  if (!SetNonce(open_, false, nonce, sealed.data() + len) ||
      EVP_DecryptUpdate(open_, nullptr, &n, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(open_, sealed.data(), &n, sealed.data(), static_cast<int>(len)) != 1 ||
      EVP_DecryptFinal_ex(open_, sealed.data() + n, &n) != 1) {
    return Fail(Error("quic: packet authentication failed"));
  }
  return len;
}

Status PacketKeys::Mask(const uint8_t* sample, uint8_t mask[5]) {
  if (suite_ == 0x1303) {
    // ChaCha20: the sample is the block counter (4 bytes) and the nonce (12 bytes).
    static const uint8_t kZeros[5] = {};
    int n = 0;
    if (EVP_EncryptInit_ex(hp_ctx_, EVP_chacha20(), nullptr, hp_.data(), sample) != 1 ||
        EVP_EncryptUpdate(hp_ctx_, mask, &n, kZeros, 5) != 1) {
      return Fail(Error("quic: header protection failed"));
    }
    return Ok();
  }
  uint8_t block[16];
  int n = 0;
  // ECB over a single block keeps nothing between calls, so the context serves packet after
  // packet. Five of the sixteen bytes are used: one for the first header byte and up to four for
  // the packet number.
  if (EVP_EncryptUpdate(hp_ctx_, block, &n, sample, 16) != 1 || n != 16) {
    return Fail(Error("quic: header protection failed"));
  }
  std::memcpy(mask, block, 5);
  return Ok();
}

InitialSecrets DeriveInitialSecrets(ByteView client_dcid) {
  const EVP_MD* md = EVP_sha256();
  Bytes initial = crypto::hkdf::Extract(md, kInitialSaltV1, client_dcid);
  InitialSecrets s;
  s.client = crypto::hkdf::ExpandLabel(md, initial, "client in", {}, 32);
  s.server = crypto::hkdf::ExpandLabel(md, initial, "server in", {}, 32);
  Wipe(initial);
  return s;
}

// Call this after sealing, as the sample has to be final ciphertext.
Status ProtectHeader(PacketKeys& keys, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len) {
  if (packet.size() < pn_offset + 4 + kHeaderSampleLen) {
    return Fail(Error("quic: packet too short to sample"));
  }
  uint8_t mask[5];
  // The sample starts four bytes after the packet number's offset whatever its real length,
  // because the receiver does not know that length yet. With pn_offset 18 it begins at byte 22.
  KIT_TRY(keys.Mask(packet.data() + pn_offset + 4, mask));
  // The top bit marks a long header, where the low four bits are masked; a short header has five
  // masked bits. The top bit itself is never masked, so the receiver can make the same choice.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return Ok();
}

Result<size_t> UnprotectHeader(PacketKeys& keys, std::span<uint8_t> packet, size_t pn_offset) {
  if (packet.size() < pn_offset + 4 + kHeaderSampleLen) {
    return Fail(Error("quic: packet too short to sample"));
  }
  uint8_t mask[5];
  KIT_TRY(keys.Mask(packet.data() + pn_offset + 4, mask));
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  // The length is readable only after the first byte is unmasked: low bits 01 mean a two-byte
  // packet number.
  const size_t pn_len = (packet[0] & 0x03) + 1u;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return pn_len;
}

Result<std::array<uint8_t, 16>> RetryTag(ByteView original_dcid, ByteView retry_without_tag) {
  static constexpr uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                       0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static constexpr uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                         0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  // The length is written as a single byte in front of the id.
  if (original_dcid.size() > 255) return Fail(Error("quic: connection id too long"));
  Bytes pseudo;
  pseudo.push_back(static_cast<uint8_t>(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  std::array<uint8_t, 16> tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // There is no plaintext: the whole pseudo-packet goes in as associated data and the tag is the
  // only output.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, kNonce) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &n, pseudo.data(), static_cast<int>(pseudo.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, tag.data(), &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Error("quic: Retry tag failed"));
  return tag;
}

bool VerifyRetryTag(ByteView original_dcid, ByteView retry_packet) {
  // Also keeps the subtraction below from wrapping around.
  if (retry_packet.size() < 16) return false;
  auto tag = RetryTag(original_dcid, retry_packet.first(retry_packet.size() - 16));
  return tag && CRYPTO_memcmp(tag->data(), retry_packet.data() + retry_packet.size() - 16, 16) == 0;
}

// Restores the full number from its low pn_len bytes by picking the value closest to the one
// expected next. A largest_pn of -1, for nothing received, gives an expected number of 0.
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t pn_len) {
  const uint64_t expected = static_cast<uint64_t>(largest_pn + 1);
  const uint64_t win = uint64_t{1} << (pn_len * 8);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated;
  // One byte, largest 510: expected is 511 and a truncated 3 gives candidate 259, more than half a
  // window of 256 behind, so the result is 515. The second condition keeps the result below 2^62.
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) {
    return candidate + win;
  }
  // The opposite case: largest 511 and a truncated 254 give candidate 766, too far above 512, so
  // the result is 510. The check against win prevents going below zero.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace kit::quic
