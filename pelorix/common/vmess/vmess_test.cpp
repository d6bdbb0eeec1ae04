// Exact bytes of the VMess AEAD header and the VLESS request; the expected values come from an
// independent implementation of the published definitions (Python's hmac, hashlib and
// cryptography).
#include "pelorix/common/vmess/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kit/async/runtime.h"
#include "pelorix/common/vmess/packetaddr.h"
#include "pelorix/common/vmess/vless.h"
#include "pelorix/common/vmess/xudp.h"
#include "tests/support/mem_conn.h"

namespace pelorix::common::vmess {
namespace {

using qv::testing::MemConn;
using qv::testing::Unhex;

// Every test that needs a user id parses this one; its 16 bytes show up in text order, b8 31 38 1d
// and on, inside the expected VLESS requests below.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Two lowercase digits per byte with no separators, so a failed comparison prints readable text
// instead of raw bytes.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Runs a coroutine to its end and hands back its result, which lets a plain TEST body call the
// Task-returning methods. The lambdas passed in capture locals by reference, so those locals must
// outlive the call.
template <class Fn>
auto Await(Fn fn) {
  return kit::async::RunSync(kit::async::Context::Background(), std::move(fn));
}

TEST(VMessCrypto, KeysMatchTheDefinition) {
  EXPECT_EQ(Hex(CmdKey(UserID(kUUID))), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(Hex(KDF(Span("key"), {Span("a"), Span("bc")})),
            "fbd9423b8aef7fe4596aed50393d6305e5a2618e24b6ed37ef513d2d025a59bc");
  // Text that is no UUID becomes the name-based UUID of the text.
  EXPECT_EQ(Hex(UserID("hello")), "b7502f40115259f2ba1069aeed522cdf");
  // Upper case without dashes parses to the same 16 bytes as kUUID, so the spelling of an id does
  // not change the keys made from it.
  EXPECT_EQ(Hex(UserID("B831381D63244D53AD4F8CDA48B30811")), "b831381d63244d53ad4f8cda48b30811");
}

TEST(VMessHeader, SealedRequestHeaderBytes) {
  std::vector<uint8_t> header(40);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i);
  // Fixed random bytes, nonce and time make the sealed output repeatable; with fresh randomness
  // there would be no constant to compare against.
  const std::array<uint8_t, 4> random{1, 2, 3, 4};
  const std::array<uint8_t, 8> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  std::string sealed =
      SealAEADHeader(CmdKey(UserID(kUUID)), header, 1700000000, random, nonce);
  // 98 bytes in all: 16 of auth id, 18 of sealed length (2 plus a 16-byte tag), the 8-byte nonce
  // in the clear, then 56 of sealed header (40 plus a tag). The first string ends with the nonce,
  // 01 to 08.
  EXPECT_EQ(Hex(Span(sealed)),
            "4774fe5cc901ea4f81f2159909767a36f8b8d0297e46945eff4d05aa18b43e9315680102030405060708"
            "623074059f3b4f55baea7495bde422d2f8e2b8382e165216ddfbee74f84ad8c24f8cdfbe988e5a499812"
            "3514305860f0d5a84965963e4877");
}

TEST(VMessHeader, OpensSealedResponseAndRefusesTampering) {
  Bytes16 key, iv;
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    iv[i] = static_cast<uint8_t>(16 + i);
  }
  // The gap in the text marks the border: 18 bytes of sealed length, then 20 bytes of sealed
  // header, which are 4 bytes of plaintext and a 16-byte tag.
  std::string sealed = Unhex(
      "346163066b96b2a0c250fde58f1c9f8d59f1 d656380cabae8afea0053760752f5892c5f094e2");
  auto len = OpenAEADResponseLength(key, iv, Span(sealed).first(18));
  ASSERT_TRUE(len) << len.error().Message();
  EXPECT_EQ(*len, Unhex("0004"));
  auto header = OpenAEADResponseHeader(key, iv, Span(sealed).subspan(18));
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(*header, Unhex("42000000"));
  // Byte 20 is the third byte of the sealed header, since the header starts at 18. One flipped bit
  // must fail the tag check and give an error, not altered plaintext.
  sealed[20] ^= 1;
  EXPECT_FALSE(OpenAEADResponseHeader(key, iv, Span(sealed).subspan(18)));
}

// The stream is SHAKE128 of the seed: the same bytes as OpenSSL's one-shot output, across
// many permutations and for seeds shorter and longer than one block.
TEST(VMessCrypto, Shake128StreamMatchesOpenSSL) {
  // A SHAKE128 block is 168 bytes. 167 leaves a single byte for the padding, 168 fills the block
  // so the padding needs another one, and 400 spans two full blocks and 64 bytes of a third.
  for (size_t seed_size : {size_t{0}, size_t{16}, size_t{167}, size_t{168}, size_t{400}}) {
    std::vector<uint8_t> seed(seed_size);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> want(5000);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(c, EVP_shake128(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(c, seed.data(), seed.size()), 1);
    ASSERT_EQ(EVP_DigestFinalXOF(c, want.data(), want.size()), 1);
    EVP_MD_CTX_free(c);
    Shake128Stream stream(seed);
    std::vector<uint8_t> got(want.size());
    // Three bytes first put the stream at an odd offset, so the 16-bit reads that follow straddle
    // block borders: the pair at 167 and 168 takes one byte from each block.
    stream.Read(got.data(), 3);
    // The last round starts at 997 and fills 997 and 998, which is why the closing Read continues
    // at 999.
    for (size_t i = 3; i + 2 <= 1000; i += 2) {
      // Next16 is big-endian: the byte that comes first in the stream is the high half, and the
      // split below restores stream order.
      const uint16_t v = stream.Next16();
      got[i] = static_cast<uint8_t>(v >> 8);
      got[i + 1] = static_cast<uint8_t>(v);
    }
    stream.Read(got.data() + 999, got.size() - 999);
    EXPECT_EQ(got, want) << seed_size;
  }
}

TEST(VMessSecurity, Names) {
  EXPECT_EQ(*ParseSecurity("aes-128-gcm"), Security::kAES128GCM);
  EXPECT_EQ(*ParseSecurity("chacha20-poly1305"), Security::kChaCha20Poly1305);
  // Both words name the same payload security, so the two results are compared with each other.
  EXPECT_EQ(*ParseSecurity("zero"), *ParseSecurity("none"));
  EXPECT_EQ(ParseSecurity("rc4").error().Message(), "vmess: unsupported security type: rc4");
}

// Each tail is command, big-endian port, address type and address. Port 443 is 01bb; type 01 is
// IPv4, 02 a name with a length byte in front (04 for "a.bc"), 03 IPv6.
TEST(VLESS, RequestBytes) {
  struct Case {
    uint8_t command;
    Socksaddr destination;
    std::string tail;
  };
  const Case cases[] = {
      {kCommandTCP, Socksaddr(kit::net::IpAddr::V4(1, 2, 3, 4), 443), "01 01bb 01 01020304"},
      {kCommandUDP, Socksaddr::FromFqdn("a.bc", 53), "02 0035 02 04 612e6263"},
      {kCommandTCP, Socksaddr(*kit::net::IpAddr::Parse("2001:db8::1"), 80),
       "01 0050 03 20010db8000000000000000000000001"},
  };
  for (const auto& c : cases) {
    auto got = EncodeVLESSRequest(UserID(kUUID), c.command, c.destination);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Unhex("00 b831381d63244d53ad4f8cda48b30811 00") + Unhex(c.tail));
  }
  // A default Socksaddr holds neither an address nor a name, so there is nothing to encode and the
  // call fails.
  EXPECT_EQ(EncodeVLESSRequest(UserID(kUUID), kCommandTCP, Socksaddr()).error().Message(),
            "unsupported address");
}

TEST(VLESS, StreamSendsRequestWithFirstWriteAndSkipsResponseHeader) {
  auto mem = std::make_shared<MemConn>();
  // Version 00, then an addons length of 2 and the two bytes aabb to be skipped. The payload
  // follows in the same feed, so bytes behind the header must not be lost.
  mem->Feed(Unhex("00 02 aabb") + "reply");
  auto conn = NewVLESSConn(mem, UserID(kUUID), Socksaddr::FromFqdn("a.bc", 80));
  EXPECT_TRUE(conn->Caps().needs_client_first_write);
  const std::string hello = "hello";
  ASSERT_TRUE(Await([&]() { return conn->Write(std::as_bytes(std::span(hello))); }));
  // Request and payload have to arrive as one write; two writes would leave only the request at
  // index 0.
  EXPECT_EQ(mem->Writes().at(0),
            Unhex("00 b831381d63244d53ad4f8cda48b30811 00 01 0050 02 04 612e6263") + "hello");
  std::vector<std::byte> buf(16);
  auto n = Await([&]() { return conn->Read(buf); });
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "reply");
}

TEST(VLESS, ResponseWithOtherVersionFails) {
  auto mem = std::make_shared<MemConn>();
  mem->Feed(Unhex("01 00"));
  auto conn = NewVLESSConn(mem, UserID(kUUID), Socksaddr::FromFqdn("a.bc", 80));
  std::vector<std::byte> buf(16);
  auto n = Await([&]() { return conn->Read(buf); });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "read response: unexpected response version: 1");
}

TEST(VLESS, PacketsCarryLengthsAndPacketAddrPrefixes) {
  auto mem = std::make_shared<MemConn>();
  mem->Feed(Unhex("00 00  0009 01 05060708 0035 6869"));
  const Socksaddr magic = Socksaddr::FromFqdn(std::string(kPacketAddrName), 0);
  auto pc = NewPacketAddrConn(NewVLESSPacketConn(mem, UserID(kUUID), magic));
  const std::string q = "q";
  const Socksaddr dns(kit::net::IpAddr::V4(1, 2, 3, 4), 53);
  ASSERT_TRUE(Await([&]() { return pc->WriteTo(std::as_bytes(std::span(q)), dns); }));
  auto req = EncodeVLESSRequest(UserID(kUUID), kCommandUDP, magic);
  // The request names the magic destination, while the real one travels in front of the datagram:
  // 7 bytes of prefix and 1 of payload give the length 0008.
  EXPECT_EQ(mem->Writes().at(0), *req + Unhex("0008 01 01020304 0035") + "q");
  std::vector<std::byte> buf(16);
  auto p = Await([&]() { return pc->ReadFrom(buf); });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->from, Socksaddr(kit::net::IpAddr::V4(5, 6, 7, 8), 53));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), p->size), "hi");
  const Socksaddr name = Socksaddr::FromFqdn("x.y", 1);
  auto bad = Await([&]() { return pc->WriteTo(std::as_bytes(std::span(q)), name); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "packetaddr: fqdn unsupported: x.y");
}

TEST(XUDP, FramesOpenThenKeepTheSession) {
  const std::array<uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  const std::string q = "q";
  const Socksaddr dns(kit::net::IpAddr::V4(1, 2, 3, 4), 53);
  auto first = EncodeXUDPFrame(true, dns, std::as_bytes(std::span(q)), id);
  ASSERT_TRUE(first);
  // Metadata of 0x14 = 20 bytes: session 2, status, option and network 1 each, port 2, address
  // type 1, address 4, global id 8. The Keep frame below has no id, and its 5-byte name makes 0x0d
  // = 13.
  EXPECT_EQ(*first, Unhex("0014 0000 01 01 02 0035 01 01020304 0102030405060708 0001") + "q");
  auto later = EncodeXUDPFrame(false, Socksaddr::FromFqdn("a.bc", 80), std::as_bytes(std::span(q)), id);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, Unhex("000d 0000 02 01 02 0050 02 04 612e6263 0001") + "q");
  // Reading: a keep-alive is skipped, a Keep frame names its source, End ends the session.
  auto mem = std::make_shared<MemConn>();
  // The keep-alive has option 00, so no data length follows it; a reader that expected one would
  // take the next frame's first bytes for it.
  mem->Feed(Unhex("0004 0000 04 00  000c 0000 02 01 02 0035 01 05060708 0002") + "hi" +
            Unhex("0004 0000 03 00"));
  auto pc = NewXUDPConn(mem);
  std::vector<std::byte> buf(16);
  auto p = Await([&]() { return pc->ReadFrom(buf); });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->from, Socksaddr(kit::net::IpAddr::V4(5, 6, 7, 8), 53));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), p->size), "hi");
  p = Await([&]() { return pc->ReadFrom(buf); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "EOF");
}

TEST(VLESS, MultiplexRequestNamesNoDestination) {
  auto got = EncodeVLESSRequest(UserID(kUUID), kCommandMux, Socksaddr::FromFqdn("v1.mux.cool", 0));
  ASSERT_TRUE(got);
  // The bytes stop at command 03: the name passed in is left out, with no port or address type in
  // its place.
  EXPECT_EQ(*got, Unhex("00 b831381d63244d53ad4f8cda48b30811 00 03"));
}

}  // namespace
}  // namespace pelorix::common::vmess
