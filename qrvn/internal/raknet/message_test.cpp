/*
 * Pins the RakNet message encodings to exact bytes and sizes and checks that decoding reverses
 * them. A changed field order or width therefore fails here. Marshal puts the identifier byte
 * first while Unmarshal takes the bytes after it, which is why the round trips drop one byte in
 * between. Short input has to come back as an error, and a pong has to carry the time bytes of its
 * ping.
 */
#include "qrvn/internal/raknet/message.h"

#include <gtest/gtest.h>

#include "kit/text/hex.h"

namespace qrvn::raknet {
namespace {

std::string Hex(const Bytes& b) {
  return kit::text::hex::Encode(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Addr x;
  x.ip = {a, b, c, d};
  x.port = port;
  return x;
}

TEST(RaknetMessage, AddressesAsWritten) {
  // IPv4 address bytes go out inverted and the port big-endian: 127 becomes 80, 1 becomes fe and
  // 19132 becomes 4a bc. With the leading 04 that makes 7 bytes.
  struct Case {
    Addr addr;
    std::string hex;
  } cases[] = {
      {Addr{}, "04ffffffff0000"},
      {V4(127, 0, 0, 1, 19132), "0480fffffe4abc"},
  };
  for (const auto& c : cases) {
    Bytes out;
    PutAddr(out, c.addr);
    EXPECT_EQ(Hex(out), c.hex);
    size_t n = 0;
    auto back = ReadAddr(out, n);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.addr);
    EXPECT_EQ(n, 7u);
  }
  Addr v6;
  v6.v6 = true;
  v6.ip[15] = 1;
  v6.port = 443;
  Bytes out;
  PutAddr(out, v6);
  // Unlike the IPv4 form, the 16 address bytes are not inverted. The size is 1 + 2 + 2 + 4 + 16 +
  // 4 = 29.
  EXPECT_EQ(Hex(out), "06170001bb00000000" + std::string(30, '0') + "01" + "00000000");
  size_t n = 0;
  EXPECT_EQ(*ReadAddr(out, n), v6);
  EXPECT_EQ(n, 29u);
  EXPECT_FALSE(ReadAddr(std::span(out).first(28), n));
}

TEST(RaknetMessage, FixedLayouts) {
  EXPECT_EQ(Hex(ConnectedPing{0x0102030405060708}.Marshal()), "000102030405060708");
  EXPECT_EQ((ConnectedPong{1, 2}.Marshal().size()), 17u);
  const ConnectionRequest req{-2, 5, false};
  // Integers are big-endian two's complement, so -2 is seven ff bytes and an fe; 5 follows in 8
  // bytes, then one byte for the flag.
  EXPECT_EQ(Hex(req.Marshal()), "09fffffffffffffffe000000000000000500");
  OpenConnectionRequest1 r1;
  r1.mtu = 576;
  // The message is padded to the MTU less 28, the size of an IPv4 header (20) plus a UDP header
  // (8): 576 gives 548 and 1200 gives 1172.
  EXPECT_EQ(r1.Marshal().size(), 548u);
  r1.mtu = 1200;
  const auto& b = r1.Marshal();
  ASSERT_EQ(b.size(), 1172u);
  EXPECT_EQ(Hex(Bytes(b.begin(), b.begin() + 19)),
            "0500ffff00fefefefefdfdfdfd1234567"
            "80b00");
  EXPECT_EQ(&r1.Marshal(), &b);  // kept per MTU
  NewIncomingConnection nic;
  nic.server_address = V4(127, 0, 0, 1, 19132);
  EXPECT_EQ(nic.Marshal().size(), 164u);
  EXPECT_EQ(UnconnectedPing(1, 2).size(), 33u);
}

TEST(RaknetMessage, AcceptedTakesAnyNumberOfSystemAddresses) {
  for (size_t count : {0u, 10u, 20u}) {
    for (size_t extra : {0u, 4u}) {
      // Four inputs run: 0, 10 and 20 addresses with nothing after the times, and 20 addresses
      // with 4 trailing bytes that the parser has to ignore.
      if (extra && count != 20) continue;
      Bytes in;
      PutAddr(in, V4(10, 0, 0, 2, 5000));
      in.push_back(0);
      in.push_back(7);
      for (size_t i = 0; i < count; ++i) PutAddr(in, V4(10, 0, 0, static_cast<uint8_t>(i), 1));
      // Bytes 0 to 15 form two big-endian times, so a swapped or shifted field shows in the
      // digits.
      for (int i = 0; i < 16; ++i) in.push_back(static_cast<uint8_t>(i));
      in.resize(in.size() + extra, 0xEE);
      ConnectionRequestAccepted a;
      ASSERT_TRUE(a.Unmarshal(in)) << count;
      EXPECT_EQ(a.system_addresses.size(), count);
      EXPECT_EQ(a.system_index, 7);
      EXPECT_EQ(a.client_address, V4(10, 0, 0, 2, 5000));
      EXPECT_EQ(a.request_time, 0x0001020304050607);
      EXPECT_EQ(a.accepted_time, 0x08090a0b0c0d0e0f);
    }
  }
  // Round trip of our own encoding.
  ConnectionRequestAccepted a;
  a.client_address = V4(1, 2, 3, 4, 5);
  a.request_time = 9;
  a.accepted_time = 10;
  auto enc = a.Marshal();
  ConnectionRequestAccepted back;
  ASSERT_TRUE(back.Unmarshal(std::span(enc).subspan(1)));
  EXPECT_EQ(back.system_addresses.size(), 20u);
  EXPECT_EQ(back.accepted_time, 10);
}

TEST(RaknetMessage, ShortMessagesAreUnexpectedEnds) {
  const Bytes zeros(64, 0);
  auto shorter = [&](size_t n) { return std::span<const uint8_t>(zeros).first(n); };
  EXPECT_FALSE(ConnectedPing{}.Unmarshal(shorter(7)));
  EXPECT_FALSE(ConnectedPong{}.Unmarshal(shorter(15)));
  EXPECT_FALSE(OpenConnectionReply1{}.Unmarshal(shorter(26)));
  EXPECT_FALSE(OpenConnectionReply2{}.Unmarshal(shorter(23)));
  EXPECT_FALSE(IncompatibleProtocolVersion{}.Unmarshal(shorter(24)));
  EXPECT_FALSE(ConnectionRequestAccepted{}.Unmarshal(shorter(8)));
  // Reply 1 with the security flag needs its cookie.
  Bytes r1(27, 0);
  // The flag sits at offset 24, after 16 fixed bytes and the 8-byte GUID. Once it is set, 27 bytes
  // no longer suffice.
  r1[24] = 1;
  auto st = OpenConnectionReply1{}.Unmarshal(r1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrUnexpectedEnd));
  OpenConnectionReply1 rep{
      .server_guid = 7, .server_has_security = true, .cookie = 0xAABBCCDD, .mtu = 1200};
  auto enc = rep.Marshal();
  OpenConnectionReply1 back;
  ASSERT_TRUE(back.Unmarshal(std::span(enc).subspan(1)));
  EXPECT_EQ(back.cookie, 0xAABBCCDDu);
  EXPECT_EQ(back.mtu, 1200);
}

TEST(RaknetMessage, PongMatching) {
  const auto ping = UnconnectedPing(0x1122334455667788, 1);
  // A view into `ping`, which must outlive it.
  const auto time = std::span(ping).subspan(1, 8);
  const std::string text = "MCPE;x";
  auto pong = UnconnectedPong(
      0x1122334455667788, 3, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(IsPongTo(pong, time));
  // The match covers the whole length, so one byte after the text is enough to break it.
  pong.push_back(0);
  EXPECT_FALSE(IsPongTo(pong, time));
  EXPECT_FALSE(IsPongTo(UnconnectedPong(5, 3, {}), time));
}

}  // namespace
}  // namespace qrvn::raknet
