// Packet protection against the test vectors of RFC 9001 Appendix A: the Initial secrets and
// keys for version 1, the header protection masks of the sample packets, and the whole
// ChaCha20-Poly1305 short-header packet; then sealing and opening round trips for every suite,
// with the key update's next generation.
#include "kit/quic/protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kit::quic {
namespace {

// Takes two digits at a time, so "4200bff401" gives five bytes; an odd last digit is dropped and
// an empty string gives no bytes.
Bytes Unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// Writes lowercase digits, high nibble first. The tests compare text, so the expected strings have
// to be lowercase too.
std::string Hex(ByteView b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

TEST(ProtectionTest, InitialKeysMatchTheRfc) {
  InitialSecrets s = DeriveInitialSecrets(Unhex("83987db708c8b0e3"));
  EXPECT_EQ(Hex(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(Hex(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  struct Case {
    Bytes secret;
    const char* key;
    const char* iv;
    const char* hp;
    const char* sample;
    const char* mask;
  };
  // Each row starts from a secret derived above, so a failure here with the two secrets matching
  // points at the key, IV or mask derivation.
  for (const Case& c : {
           Case{s.client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
                "9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b",
                "437b9aec36"},
           Case{s.server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
                "c206b8d9b9f0f37644430b490eeaa314", "2cd0991cd25b0aac406a5816b6394100",
                "2ec0d8356a"},
       }) {
    auto k = PacketKeys::FromSecret(kInitialSuite, c.secret);
    ASSERT_TRUE(k);
    EXPECT_EQ(Hex((*k)->key()), c.key);
    EXPECT_EQ(Hex((*k)->iv()), c.iv);
    EXPECT_EQ(Hex((*k)->hp()), c.hp);
    uint8_t mask[5];
    // The bytes from Unhex are a temporary that lives until the end of this full expression, long
    // enough for Mask to read them through the pointer.
    ASSERT_TRUE((*k)->Mask(Unhex(c.sample).data(), mask));
    EXPECT_EQ(Hex(ByteView(mask, 5)), c.mask);
  }
}

TEST(ProtectionTest, ChaChaShortHeaderPacket) {
  const Bytes secret =
      Unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  auto k = PacketKeys::FromSecret(0x1303, secret);
  ASSERT_TRUE(k);
  EXPECT_EQ(Hex((*k)->key()), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(Hex((*k)->iv()), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(Hex((*k)->hp()), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // 654360564 is 0x2700bff4. The header carries only its low three bytes, 00 bf f4, but Seal takes
  // the whole number because the nonce is made from it.
  const uint64_t pn = 654360564;
  Bytes packet = Unhex("4200bff401");
  // The first byte 0x42 has 2 in its low two bits, which means a three-byte packet number. The
  // header is therefore 1 + 3 = 4 bytes and the payload is the single byte 0x01.
  ASSERT_TRUE((*k)->Seal(pn, packet, 4));
  // The sealed packet is 4 + 1 + 16 = 21 bytes. The sample starts 4 bytes after offset 1 and takes
  // bytes 5 to 20, so it just fits; sealing has to come first because the sample is ciphertext.
  ASSERT_TRUE(ProtectHeader(**k, packet, 1, 3));
  EXPECT_EQ(Hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  // And back: the receiver has seen packets up to just before this one.
  auto r = PacketKeys::FromSecret(0x1303, secret);
  ASSERT_TRUE(r);
  auto pn_len = UnprotectHeader(**r, packet, 1);
  ASSERT_TRUE(pn_len);
  ASSERT_EQ(*pn_len, 3u);
  uint64_t truncated = uint64_t{packet[1]} << 16 | uint64_t{packet[2]} << 8 | packet[3];
  EXPECT_EQ(DecodePacketNumber(654360563, truncated, 3), pn);
  // The associated data is the header with its protection removed, so UnprotectHeader must have
  // run on the packet before this.
  auto n = (*r)->Open(pn, ByteView(packet).first(4), std::span(packet).subspan(4));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(packet[4], 0x01);
  auto next = (*k)->Next();
  ASSERT_TRUE(next);
  // A key update keeps the header protection key, which lets a receiver unmask the key phase bit
  // before it knows which generation sealed the packet.
  EXPECT_EQ(Hex((*next)->hp()), Hex((*k)->hp()));
  EXPECT_NE(Hex((*next)->key()), Hex((*k)->key()));
}

TEST(ProtectionTest, RoundTripsAndTampering) {
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(suite);
    // The secret is as long as the suite's hash output: 48 bytes of SHA-384 for 0x1302, 32 bytes
    // of SHA-256 for the others.
    Bytes secret(suite == 0x1302 ? 48 : 32, 0x42);
    auto a = PacketKeys::FromSecret(suite, secret);
    auto b = PacketKeys::FromSecret(suite, secret);
    ASSERT_TRUE(a && b);
    // Each side derives its next generation on its own; the second pair below opens only if both
    // arrive at the same keys.
    auto a2 = (*a)->Next();
    auto b2 = (*b)->Next();
    ASSERT_TRUE(a2 && b2);
    for (const auto& pair : {std::array<PacketKeys*, 2>{a->get(), b->get()},
                             std::array<PacketKeys*, 2>{a2->get(), b2->get()}}) {
      // The low bits of 0x41 give a two-byte packet number. It lies at offset 3 as 00 07, which is
      // the 7 passed to Seal and Open.
      Bytes packet = {0x41, 0xaa, 0xbb, 0x00, 0x07};
      Bytes payload(100, 0x5a);
      packet.insert(packet.end(), payload.begin(), payload.end());
      ASSERT_TRUE(pair[0]->Seal(7, packet, 5));
      ASSERT_TRUE(ProtectHeader(*pair[0], packet, 3, 2));
      Bytes tampered = packet;
      // This flips a bit in the tag's last byte, at offset 120. The header sample covers bytes 7
      // to 22, so unmasking still succeeds and only Open fails.
      tampered.back() ^= 1;
      ASSERT_TRUE(UnprotectHeader(*pair[1], packet, 3));
      EXPECT_EQ(packet[0], 0x41);
      auto n = pair[1]->Open(7, ByteView(packet).first(5), std::span(packet).subspan(5));
      ASSERT_TRUE(n);
      EXPECT_EQ(Bytes(packet.begin() + 5, packet.begin() + 5 + 100), payload);
      ASSERT_TRUE(UnprotectHeader(*pair[1], tampered, 3));
      EXPECT_FALSE(pair[1]->Open(7, ByteView(tampered).first(5), std::span(tampered).subspan(5)));
    }
  }
}

// Sealing pieces of the payload from elsewhere gives the packet that sealing them in place
// does, wherever the pieces fall (block-aligned or not, adjacent, at either end); pieces out
// of order or past the payload are refused.
TEST(ProtectionTest, SealsPiecesFromWhereTheyLie) {
  struct Case {
    std::vector<std::pair<size_t, size_t>> pieces;  // offset in the payload, length
    bool ok;
  };
  // With a payload of 1200 bytes, {3, 16} and {19, 5} touch, {7, 1193} ends exactly at the end,
  // {100, 10} before {50, 10} is out of order, and {1190, 20} would end at 1210.
  const Case cases[] = {
      {{}, true},
      {{{0, 300}}, true},
      {{{13, 1000}}, true},
      {{{3, 16}, {19, 5}, {100, 900}}, true},
      {{{7, 1193}}, true},
      {{{0, 1200}}, true},
      {{{100, 10}, {50, 10}}, false},
      {{{1190, 20}}, false},
  };
  constexpr size_t kHeader = 9;
  Bytes payload(1200);
  // Consecutive bytes differ and the pattern repeats only after 256 bytes, so a piece sealed at
  // the wrong offset changes the ciphertext.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    Bytes secret(suite == 0x1302 ? 48 : 32, 0x42);
    auto a = PacketKeys::FromSecret(suite, secret);
    auto b = PacketKeys::FromSecret(suite, secret);
    ASSERT_TRUE(a && b);
    for (size_t c = 0; c < std::size(cases); ++c) {
      SCOPED_TRACE(testing::Message() << "suite " << suite << ", case " << c);
      Bytes want = {0x41, 1, 2, 3, 4, 0, 0, 0, 9};
      want.insert(want.end(), payload.begin(), payload.end());
      // Seal appends the tag, so `want` grows to 9 + 1200 + 16 = 1225 bytes. `got` takes its size
      // afterwards and so has the room for the tag that SealInPlace needs.
      ASSERT_TRUE((*a)->Seal(9, want, kHeader));
      // The pieces' room holds other bytes: the sealing must not read it.
      Bytes got(want.size(), 0xee);
      std::copy(want.begin(), want.begin() + kHeader, got.begin());
      std::copy(payload.begin(), payload.end(), got.begin() + kHeader);
      std::vector<SealPiece> pieces;
      for (auto [at, len] : cases[c].pieces) {
        // Offsets in the table count from the payload, while SealPiece::at counts from the start
        // of the packet, hence the added header length.
        pieces.push_back({kHeader + at, payload.data() + at, len});
        if (at + len <= payload.size()) std::fill_n(got.begin() + kHeader + at, len, 0xee);
      }
      // `b` has the same secret and packet number as `a`, so the key and nonce are equal and the
      // two packets must match byte for byte.
      const auto sealed = (*b)->SealInPlace(9, got, kHeader, pieces);
      ASSERT_EQ(static_cast<bool>(sealed), cases[c].ok);
      if (cases[c].ok) {
        EXPECT_EQ(Hex(got), Hex(want));
      }
    }
  }
}

TEST(ProtectionTest, RetryIntegrityTag) {
  // RFC 9001 A.4: the Retry for the client's first id 8394c8f03e515708.
  const Bytes retry = Unhex(
      "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  const Bytes odcid = Unhex("83987db708c8b0e3");
  EXPECT_TRUE(VerifyRetryTag(odcid, retry));
  Bytes other = retry;
  // Byte 10 lies inside the Retry's source connection id, so the tag no longer fits the packet.
  other[10] ^= 1;
  EXPECT_FALSE(VerifyRetryTag(odcid, other));
  // The original id is not in the packet but goes into the tag, so a different last byte is enough
  // to fail.
  EXPECT_FALSE(VerifyRetryTag(Unhex("8394c8f03e515709"), retry));
}

TEST(ProtectionTest, PacketNumberDecoding) {
  struct Case {
    int64_t largest;
    uint64_t truncated;
    size_t len;
    uint64_t want;
  } cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // RFC 9000 A.3
      {-1, 0, 1, 0},
      {255, 0x00, 1, 256},
      {300, 0xff, 1, 255},
  };
  // In the last row 301 is expected next. The candidate 256 + 255 = 511 is more than half a window
  // (128) above it, so one window of 256 is taken off and 255 remains.
  for (const Case& c : cases) EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want);
}

}  // namespace
}  // namespace kit::quic
