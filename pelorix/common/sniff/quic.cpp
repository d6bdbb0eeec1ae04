// The QUIC ClientHello sniffer: removes the header protection of an Initial packet, decrypts
// it with the Initial keys derived from the destination connection ID (RFC 9001, RFC 9369 and
// draft 29), collects the CRYPTO frames and reads the ClientHello they carry, across packets.
#include "pelorix/common/sniff/quic.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "kit/crypto/hkdf.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/ja3/ja3.h"
#include "pelorix/common/sniff/internal.h"
#include "pelorix/common/sniff/sniff.h"

namespace pelorix::common::sniff {

namespace {

using Buf = std::vector<uint8_t>;

using internal::NotThis;

// Raised in two places: while one packet's frames are read, and again after the fragments of
// earlier packets have been merged in.
kit::Error ErrTooManyFragments() { return kit::Error("quic: too many CRYPTO frames"); }

// What the key derivation takes from a version: the salt goes into HKDF-Extract, the labels into
// ExpandLabel for the header-protection key, the packet key and the IV.
struct Version {
  uint32_t number;
  std::array<uint8_t, 20> salt;
  const char* hp_label;
  const char* key_label;
  const char* iv_label;
  uint8_t initial_type;
};

// The salts and labels are fixed by the specifications. One wrong byte derives other keys, and
// every packet of that version then fails authentication. Draft 29 is numbered 0xFF00001D, 0x1D
// being 29.
constexpr Version kVersions[] = {
    {0x00000001,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic hp",
     "quic key",
     "quic iv",
     0},
    {0x6B3343CF,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2 hp",
     "quicv2 key",
     "quicv2 iv",
     1},
    {0xFF00001D,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic hp",
     "quic key",
     "quic iv",
     0},
};

// Reads fields off a packet or payload; a read past the end is the end-of-data error.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t Pos() const { return pos_; }
  bool Done() const { return pos_ >= b_.size(); }
  kit::Result<uint8_t> Byte() {
    if (pos_ >= b_.size()) return kit::Fail(kit::ErrEOF);
    return b_[pos_++];
  }
  kit::Result<std::span<const uint8_t>> Take(uint64_t n) {
    // Compares with what is left instead of adding to pos_, because n may be a 62-bit value from
    // the packet and the sum could wrap. pos_ never passes the size, so the subtraction cannot. A
    // failed read moves to the end, which makes Done() true.
    if (n > b_.size() - pos_) {
      pos_ = b_.size();
      return kit::Fail(kit::ErrEOF);
    }
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A variable-length integer (RFC 9000 section 16): the top two bits of the first byte give
  // its length.
  kit::Result<uint64_t> Uvarint() {
    KIT_ASSIGN_OR_RETURN(uint8_t first, Byte());
    // The two top bits give 1, 2, 4 or 8 bytes. For 0x44 0x9E they are 01, so len is 2, v starts
    // at 4 and ends as 4 * 256 + 158 = 1182.
    size_t len = size_t{1} << (first >> 6);
    uint64_t v = first & 0x3F;
    for (size_t i = 1; i < len; ++i) {
      KIT_ASSIGN_OR_RETURN(uint8_t b, Byte());
      v = v << 8 | b;
    }
    return v;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// AES-128 of one block under `key`: the header-protection mask.
kit::Status AesBlock(std::span<const uint8_t> key, std::span<const uint8_t> in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  int n = 0;
  // ECB over a single block is the bare AES function that header protection asks for. A full block
  // comes out of the update call, so n must be 16 and no final call is needed.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_EncryptUpdate(c.get(), out, &n, in.data(), 16) != 1 || n != 16) {
    return kit::Fail("quic: header protection failed");
  }
  return kit::Ok();
}

// Opens `text` (ciphertext and 16-byte tag) in place; the plaintext is text minus the tag.
kit::Status OpenGcm(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                    std::span<const uint8_t> aad, std::span<uint8_t> text) {
  constexpr size_t kTag = 16;
  // Without this check the subtraction below would wrap for a text shorter than its tag.
  if (text.size() < kTag) return kit::Fail("cipher: message authentication failed");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  size_t body = text.size() - kTag;
  int n = 0;
  // The order matters: the nonce length is set before the nonce is given, the additional data goes
  // in (null output) before the ciphertext, and the tag is set before the final call that verifies
  // it. The plaintext is already written over the text by then, so after a failure the buffer must
  // not be used.
  bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), text.data(), &n, text.data(), static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, text.data() + body) == 1 &&
      EVP_DecryptFinal_ex(c.get(), text.data() + n, &n) == 1;
  if (!ok) return kit::Fail("cipher: message authentication failed");
  return kit::Ok();
}

constexpr uint8_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckEcn = 0x03, kCrypto = 0x06,
                  kConnectionClose = 0x1C;

// GREASE values have the low nibble A in both bytes, as in 0x3A3A.
bool IsGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A; }

// The client software, from the frame layout of the packet that completed the ClientHello and
// from traits of the hello.
std::string ClientName(const std::vector<uint8_t>& frames, const ja3::ClientHello& hello) {
  const size_t k = frames.size();
  // Must stay the first test: for a lone CRYPTO frame the padding ranges below are empty, so they
  // would count as all padding and the later layouts would match too.
  if (k == 1) return "firefox";
  auto all_padding = [&](size_t from, size_t to) {
    return std::all_of(frames.begin() + from, frames.begin() + to,
                       [](uint8_t f) { return f == kPadding; });
  };
  // This layout alone decides nothing. If neither set of hello traits below matches, control falls
  // through, and one CRYPTO frame followed by padding ends as "unknown".
  if (k > 0 && frames.front() == kCrypto && all_padding(1, k)) {
    const auto& versions = hello.SupportedVersions;
    const auto& groups = hello.SupportedGroups;
    if (versions.size() == 2 && IsGrease(versions[0]) && groups.size() == 5 &&
        IsGrease(groups[0])) {
      return "safari";
    }
    // These are whole-list comparisons: one more cipher suite, group or signature algorithm and
    // the hello no longer matches.
    if (hello.CipherSuites == std::vector<uint16_t>{0x1302} &&
        groups == std::vector<uint16_t>{0x001D} &&
        hello.SignatureAlgorithms == std::vector<uint16_t>{0x0403}) {
      return "safari";
    }
  }
  if (k > 0 && frames.back() == kCrypto && all_padding(0, k - 1)) return "quic-go";
  size_t crypto = std::count(frames.begin(), frames.end(), kCrypto);
  size_t ping = std::count(frames.begin(), frames.end(), kPing);
  // Several CRYPTO frames or a PING leave two candidates, and the hello decides: group 0x11EC or
  // extension 0xFF01 means quic-go, neither means chromium.
  if (crypto > 1 || ping > 0) {
    bool quic_go = std::find(hello.SupportedGroups.begin(), hello.SupportedGroups.end(), 0x11EC) !=
                       hello.SupportedGroups.end() ||
                   std::find(hello.Extensions.begin(), hello.Extensions.end(), 0xFF01) !=
                       hello.Extensions.end();
    return quic_go ? "quic-go" : "chromium";
  }
  return "unknown";
}

}  // namespace

kit::Result<InitialPayload> DecryptInitial(std::span<const uint8_t> packet) {
  Reader r(packet);
  KIT_ASSIGN_OR_RETURN(uint8_t type_byte, r.Byte());
  if (!(type_byte & 0x40)) return kit::Fail("bad type byte");
  uint32_t number = 0;
  for (int i = 0; i < 4; ++i) {
    KIT_ASSIGN_OR_RETURN(uint8_t b, r.Byte());
    number = number << 8 | b;
  }
  const Version* version = nullptr;
  for (const Version& v : kVersions) {
    if (v.number == number) version = &v;
  }
  if (!version) return kit::Fail("bad version");
  uint8_t packet_type = (type_byte >> 4) & 0x03;
  bool v2 = version->number == 0x6B3343CF;
  // Version 2 renumbers the long-header types. Initial and 0-RTT are 0 and 1 in the other versions
  // but 1 and 2 in version 2, so the two remaining values to refuse differ. For example, 0xE1
  // gives type 2, which is a Handshake packet in version 1.
  if (packet_type == 3 || (v2 && packet_type == 0) || (!v2 && packet_type == 2)) {
    return kit::Fail("bad packet type");
  }
  KIT_ASSIGN_OR_RETURN(uint8_t dcid_len, r.Byte());
  if (dcid_len == 0 || dcid_len > 20) return kit::Fail("bad destination connection id length");
  KIT_ASSIGN_OR_RETURN(auto dcid, r.Take(dcid_len));
  KIT_ASSIGN_OR_RETURN(uint8_t scid_len, r.Byte());
  KIT_TRY(r.Take(scid_len));
  KIT_ASSIGN_OR_RETURN(uint64_t token_len, r.Uvarint());
  KIT_TRY(r.Take(token_len));
  KIT_ASSIGN_OR_RETURN(uint64_t length, r.Uvarint());
  const size_t h = r.Pos();
  // `length` covers the packet number, the payload and the tag, starting at h. The first
  // comparison keeps the subtraction in the second from wrapping; together they ensure that h +
  // length stays inside the packet.
  if (length > packet.size() || packet.size() - length < h) return NotThis();
  // The sample starts four bytes after h whatever the real packet number length, which is still
  // masked here. The two reads also prove that h + 20 bytes exist, which the indexing of copy[h +
  // i] below relies on.
  KIT_TRY(r.Take(4));
  KIT_ASSIGN_OR_RETURN(auto sample, r.Take(16));

  namespace hkdf = kit::crypto::hkdf;
  // The secrets form a chain: salt and destination connection ID give the initial secret, that
  // gives the client's secret, and from this come the header-protection key, the packet key and
  // the IV. Only the client's direction is derived.
  const Buf initial = hkdf::Extract(EVP_sha256(), version->salt, dcid);
  const Buf client = hkdf::ExpandLabel(EVP_sha256(), initial, "client in", {}, 32);
  const Buf hp = hkdf::ExpandLabel(EVP_sha256(), client, version->hp_label, {}, 16);
  std::array<uint8_t, 16> mask{};
  KIT_TRY(AesBlock(hp, sample, mask.data()));

  Buf copy(packet.begin(), packet.end());
  // A long header has just its low four bits masked. This must be undone before the packet number
  // length is read from the two lowest.
  copy[0] ^= mask[0] & 0x0F;
  for (size_t i = 0; i < 4; ++i) copy[h + i] ^= mask[1 + i];
  const size_t pn_len = (copy[0] & 0x03) + 1;
  // Keeps length - pn_len below from wrapping.
  if (length < pn_len) return NotThis();
  uint32_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | copy[h + i];
  // Four bytes were unmasked above, but those past the packet number are ciphertext and get their
  // received values back. With pn_len 2, these are copy[h + 2] and copy[h + 3].
  for (size_t i = pn_len; i < 4; ++i) copy[h + i] = packet[h + i];

  const Buf key = hkdf::ExpandLabel(EVP_sha256(), client, version->key_label, {}, 16);
  Buf iv = hkdf::ExpandLabel(EVP_sha256(), client, version->iv_label, {}, 12);
  // The nonce is the IV with the packet number XORed into its end, big-endian. Packet number 2
  // changes iv[11] alone.
  for (int i = 0; i < 4; ++i) iv[8 + i] ^= static_cast<uint8_t>(pn >> (24 - 8 * i));
  std::span<uint8_t> text(copy.data() + h + pn_len, length - pn_len);
  // The additional data is the header as the sender had it before masking, packet number included,
  // so it must come from `copy` and not from `packet`.
  KIT_TRY(OpenGcm(key, iv, std::span(copy.data(), h + pn_len), text));
  InitialPayload out;
  // Drops the tag. OpenGcm has refused texts under 16 bytes, so the iterator stays in range.
  out.plaintext.assign(text.begin(), text.end() - 16);
  return out;
}

kit::Status ReadFrames(std::span<const uint8_t> payload, std::vector<uint8_t>& frames,
                       std::vector<CryptoFragment>& fragments) {
  Reader r(payload);
  while (!r.Done()) {
    // One byte is enough for the type: the types handled here are below 0x40, where a
    // variable-length integer is a single byte.
    KIT_ASSIGN_OR_RETURN(uint8_t type, r.Byte());
    frames.push_back(type);
    switch (type) {
      case kPadding:
      case kPing:
        break;
      case kAck:
      case kAckEcn: {
        KIT_TRY(r.Uvarint());  // largest acknowledged
        KIT_TRY(r.Uvarint());  // delay
        KIT_ASSIGN_OR_RETURN(uint64_t ranges, r.Uvarint());
        KIT_TRY(r.Uvarint());  // first range
        // The count comes from the packet and may be huge, but each pass consumes at least two
        // bytes, so the end of the data stops the loop.
        for (uint64_t i = 0; i < ranges; ++i) {
          KIT_TRY(r.Uvarint());  // gap
          KIT_TRY(r.Uvarint());  // range length
        }
        if (type == kAckEcn) {
          for (int i = 0; i < 3; ++i) KIT_TRY(r.Uvarint());
        }
        break;
      }
      case kCrypto: {
        KIT_ASSIGN_OR_RETURN(uint64_t offset, r.Uvarint());
        KIT_ASSIGN_OR_RETURN(uint64_t length, r.Uvarint());
        KIT_ASSIGN_OR_RETURN(auto data, r.Take(length));
        // Counts what the caller's vector already holds: the 64th fragment is accepted and the
        // 65th fails.
        if (fragments.size() >= kMaxCryptoFragments) return kit::Fail(ErrTooManyFragments());
        // The data is copied because fragments may wait in the metadata after the decrypted
        // payload is gone.
        fragments.push_back({offset, length, Buf(data.begin(), data.end())});
        break;
      }
      // Error code, type of the frame that caused it, and a reason phrase preceded by its length.
      case kConnectionClose: {
        KIT_TRY(r.Uvarint());
        KIT_TRY(r.Uvarint());
        KIT_ASSIGN_OR_RETURN(uint64_t reason, r.Uvarint());
        KIT_TRY(r.Take(reason));
        break;
      }
      default:
        return NotThis();
    }
  }
  return kit::Ok();
}

std::vector<uint8_t> AssembleRecord(const std::vector<CryptoFragment>& fragments) {
  uint64_t total = 0;
  for (const auto& f : fragments) total += f.length;
  // A handshake record header (type 22, version 3.3) with a big-endian length. The total includes
  // fragments beyond a gap, so an incomplete hello gives a record shorter than its header says.
  Buf record = {22, 3, 3, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
  const size_t capacity = 5 + total;
  // In order of offset (the first of equal offsets first): each fragment that starts where the
  // record has got to is appended, up to the first gap.
  std::vector<size_t> order(fragments.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fragments[a].offset < fragments[b].offset; });
  uint64_t expected = 0;
  for (size_t i : order) {
    const auto& f = fragments[i];
    // A start before `expected` is a repeat or an overlap and is skipped whole. A zero-length
    // fragment at `expected` adds nothing and leaves it unchanged.
    if (f.offset < expected) continue;
    if (f.offset > expected) break;
    // Caps the copy so that the record never outgrows its header and the announced total, even if
    // a payload is longer than its `length`.
    size_t room = capacity - record.size();
    record.insert(record.end(), f.payload.begin(),
                  f.payload.begin() + static_cast<ptrdiff_t>(std::min(room, f.payload.size())));
    expected = f.offset + f.length;
  }
  return record;
}

kit::Status QUICClientHello(const Ctx&, Metadata& metadata, Bytes packet) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  if (bytes.empty()) return kit::Fail(kit::ErrEOF);
  KIT_ASSIGN_OR_RETURN(InitialPayload initial, DecryptInitial(bytes));
  std::vector<uint8_t> frames;
  std::vector<CryptoFragment> fragments;
  KIT_TRY(ReadFrames(initial.plaintext, frames, fragments));

  // Fragments of earlier packets of the flow follow this packet's; a fragment that arrives
  // again (same offset and length) is taken once.
  if (auto earlier =
          std::static_pointer_cast<std::vector<CryptoFragment>>(metadata.sniff_context)) {
    for (auto& f : *earlier) {
      bool seen = std::any_of(fragments.begin(), fragments.end(), [&](const CryptoFragment& g) {
        return g.offset == f.offset && g.length == f.length;
      });
      if (!seen) fragments.push_back(std::move(f));
    }
    // The fragments have been moved out, so the old list is dropped here. If the hello is still
    // incomplete, the merged list is stored anew below.
    metadata.sniff_context.reset();
  }
  // ReadFrames bounds one packet's fragments; merging the waiting ones can pass the limit again.
  if (fragments.size() > kMaxCryptoFragments) return kit::Fail(ErrTooManyFragments());
  Buf record = AssembleRecord(fragments);
  // Set before the hello is complete, so a caller told to wait for more data already sees the
  // protocol.
  metadata.protocol = "quic";
  auto hello = ja3::Compute(record);
  // A record that does not parse is taken as unfinished: the fragments wait in the metadata for
  // the flow's next packet. The frame types are not kept.
  if (!hello) {
    metadata.sniff_context = std::make_shared<std::vector<CryptoFragment>>(std::move(fragments));
    return kit::Fail(ErrNeedMoreData);
  }
  if (HasControl(hello->ServerName)) return kit::Fail("tls: invalid server name");
  metadata.domain = hello->ServerName;
  // A client name set earlier is kept.
  if (metadata.client.empty()) metadata.client = ClientName(frames, *hello);
  return kit::Ok();
}

}  // namespace pelorix::common::sniff
