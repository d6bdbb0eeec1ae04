/*
 * Protects and opens TLS records, and frames unencrypted ones. A RecordProtection holds one AEAD
 * and one sequence counter; New fixes whether it encrypts or decrypts, so each direction of a
 * connection needs its own object. Seal appends a record to the output, while Open decrypts a body
 * where it lies and returns a view into it. Both feed the counter to the AEAD and advance it once
 * that succeeds, so calls must follow the order of records on the wire.
 */
#include "kit/tls/internal/record.h"

#include <cstring>

namespace kit::tls::internal {

Result<std::unique_ptr<RecordProtection>> RecordProtection::New(const SuiteInfo& suite, bool tls13,
                                                                ByteView key, ByteView iv,
                                                                bool encrypt) {
  std::unique_ptr<RecordProtection> p(new RecordProtection());
  KIT_ASSIGN_OR_RETURN(p->aead_, Aead::New(suite, key, iv, encrypt));
  // Only the address is kept, so the suite must outlive this object.
  p->suite_ = &suite;
  p->tls13_ = tls13;
  return p;
}

// TLS 1.3 and ChaCha20: the IV with the sequence number XORed into its last 8 bytes.
// TLS 1.2 GCM: the 4-byte salt and the sequence number as the explicit part.
void RecordProtection::Nonce(uint8_t* nonce) const {
  const Bytes& iv = aead_->iv();
  if (!tls13_ && suite_->explicit_nonce_len) {
    std::memcpy(nonce, iv.data(), 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(nonce, iv.data(), 12);
  // The shifts give big-endian order: with seq_ at 1, only the lowest bit of nonce[11] flips.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

Status RecordProtection::Seal(uint8_t type, ByteView plain, Bytes& out) {
  uint8_t nonce[12];
  Nonce(nonce);
  size_t header_at = out.size();
  if (tls13_) {
    // The header is authenticated as it stands, so its length must already count the type byte and
    // the tag: 100 bytes of plaintext give 101 + kTagLen.
    size_t len = plain.size() + 1 + kTagLen;
    uint8_t header[5] = {kApplicationData, 3, 3, static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(len)};
    out.insert(out.end(), header, header + 5);
    scratch_.assign(plain.begin(), plain.end());
    scratch_.push_back(type);
    KIT_TRY(aead_->Seal({nonce, 12}, {header, 5}, scratch_, out));
  } else {
    size_t explicit_len = suite_->explicit_nonce_len;
    size_t len = explicit_len + plain.size() + kTagLen;
    uint8_t header[5] = {type, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    out.insert(out.end(), header, header + 5);
    if (explicit_len) out.insert(out.end(), nonce + 4, nonce + 12);
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    // The plaintext length, unlike the header's, which also counts the explicit nonce and the tag.
    // Open gets the same value by subtraction.
    aad[11] = static_cast<uint8_t>(plain.size() >> 8);
    aad[12] = static_cast<uint8_t>(plain.size());
    Status st = aead_->Seal({nonce, 12}, {aad, 13}, plain, out);
    if (!st) {
      out.resize(header_at);
      return st;
    }
  }
  ++seq_;
  return Ok();
}

Result<std::pair<uint8_t, std::span<uint8_t>>> RecordProtection::Open(ByteView header,
                                                                      std::span<uint8_t> body) {
  uint8_t nonce[12];
  Nonce(nonce);
  if (tls13_) {
    if (header[0] != kApplicationData) return Fail(Error("tls: unexpected unprotected record"));
    KIT_ASSIGN_OR_RETURN(size_t n, aead_->Open({nonce, 12}, header, body));
    ++seq_;
    // The inner content type is the last non-zero byte; zeros after it are padding.
    while (n > 0 && body[n - 1] == 0) --n;
    if (n == 0) return Fail(Error("tls: record without a content type"));
    // A body decrypted to 'h', 'i', 22, 0, 0 leaves n at 3: the type is 22 and the two bytes
    // before it are the data.
    uint8_t type = body[n - 1];
    if (n - 1 > kMaxPlaintext) return Fail(Error("tls: record overflow"));
    return std::make_pair(type, body.first(n - 1));
  }
  size_t explicit_len = suite_->explicit_nonce_len;
  // Without this check the subtraction for plain_len would wrap around on a short body.
  if (body.size() < explicit_len + kTagLen) return Fail(Error("tls: bad record MAC"));
  // The explicit bytes sent with the record replace those taken from seq_; the counter still
  // enforces the order through the additional data.
  if (explicit_len) std::memcpy(nonce + 4, body.data(), 8);
  std::span<uint8_t> sealed = body.subspan(explicit_len);
  size_t plain_len = sealed.size() - kTagLen;
  uint8_t aad[13];
  for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
  aad[8] = header[0];
  aad[9] = header[1];
  aad[10] = header[2];
  aad[11] = static_cast<uint8_t>(plain_len >> 8);
  aad[12] = static_cast<uint8_t>(plain_len);
  KIT_ASSIGN_OR_RETURN(size_t n, aead_->Open({nonce, 12}, {aad, 13}, sealed));
  ++seq_;
  if (n > kMaxPlaintext) return Fail(Error("tls: record overflow"));
  return std::make_pair(header[0], sealed.first(n));
}

void PlainRecords(uint8_t type, uint16_t version, ByteView data, Bytes& out) {
  size_t off = 0;
  // Runs once even for empty data, which gives a record of length zero. With kMaxPlaintext + 1
  // bytes the second record holds one byte.
  do {
    size_t n = std::min(kMaxPlaintext, data.size() - off);
    uint8_t header[5] = {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), data.begin() + static_cast<long>(off),
               data.begin() + static_cast<long>(off + n));
    off += n;
  } while (off < data.size());
}

}  // namespace kit::tls::internal
