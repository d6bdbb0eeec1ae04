// The SOCKS wire forms: requests parsed from partial and malformed input, replies and UDP
// headers encoded and read back.
#include "pelorix/common/socks/socks.h"

#include <gtest/gtest.h>

#include "pelorix/common/socks/server.h"

namespace pelorix::common::socks {
namespace {

using proxyservice::LogSafe;

// Views the string without copying it; a temporary passed in lives until the end of the full
// expression, which covers the parser call.
std::span<const std::byte> B(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}


TEST(SocksCodec, Socks4Requests) {
  struct Case {
    std::string wire;
    size_t want;  // 0: need more
    std::string dest, user;
  };
  const std::string v4 = std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8);
  const std::string v4a = std::string("\x04\x01\x01\xbb\x00\x00\x00\x09", 8);
  // The lengths add up from the 8 fixed bytes: 8 + 3 + 1 = 12 for "bob", and 8 + 1 + 11 + 1 = 21
  // for an empty user ID followed by "example.com".
  const std::vector<Case> cases = {
      {v4 + std::string("bob\0", 4), 12, "127.0.0.1:80", "bob"},
      {v4 + std::string("\0", 1), 9, "127.0.0.1:80", ""},
      {v4 + "bo", 0, "", ""},
      {v4a + std::string("\0example.com\0", 13), 21, "example.com:443", ""},
      {v4a + std::string("u\0exam", 6), 0, "", ""},
      {v4.substr(0, 5), 0, "", ""},
  };
  for (const auto& c : cases) {
    Socks4Request r;
    auto n = ParseSocks4Request(B(c.wire), r);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want);
    // An unfinished request may already have set some fields, so they are compared only when the
    // message is complete.
    if (c.want) {
      EXPECT_EQ(r.destination.ToString(), c.dest);
      EXPECT_EQ(r.user_id, c.user);
      EXPECT_EQ(r.command, kCommandConnect);
    }
  }
  Socks4Request r;
  // Long enough to be a full request, so the version byte 5 alone causes the refusal.
  EXPECT_FALSE(ParseSocks4Request(B(std::string("\x05\x01\x00\x50\x7f\x00\x00\x01\x00", 9)), r));
  // A user ID without end is refused once it exceeds the limit.
  EXPECT_FALSE(ParseSocks4Request(B(v4 + std::string(300, 'a')), r));
}

// A name with a control character would reach log lines and upstream requests as it is.
TEST(SocksCodec, HostNamesWithControlCharactersAreRefused) {
  for (const std::string& bad : {std::string("a\rb.example"), std::string("a\nINFO x"),
                                std::string("a\0b", 3), std::string("\x1b[2Jx"),
                                std::string("a\tb"), std::string("a\x7f")}) {
    // Escaped, so a failing case does not print raw control characters into the test output.
    SCOPED_TRACE(LogSafe(bad));
    std::string v5("\x05\x01\x00\x03", 4);
    // The length byte comes from the string's size, so the name with a NUL inside is sent with all
    // 3 of its bytes.
    v5 += static_cast<char>(bad.size());
    v5 += bad + std::string("\x00\x50", 2);
    Socks5Request r5;
    auto n5 = ParseSocks5Request(B(v5), r5);
    ASSERT_FALSE(n5);
    EXPECT_TRUE(kit::Is(n5.error(), ErrInvalidHost)) << n5.error().Message();
    // UDP datagrams name hosts the same way.
    Socksaddr dest;
    // Dropping the version, command and reserved byte leaves the address part, which follows three
    // zero bytes in a datagram.
    EXPECT_TRUE(kit::Is(ParseUDPHeader(B(std::string(3, '\0') + v5.substr(3)), dest).error(),
                        ErrInvalidHost));
    if (bad.find('\0') != std::string::npos) continue;  // SOCKS4a names end at NUL
    // The ninth byte is the NUL of an empty user ID, so the name starts at index 9.
    std::string v4 = std::string("\x04\x01\x00\x50\x00\x00\x00\x09\0", 9) + bad + '\0';
    Socks4Request r4;
    auto n4 = ParseSocks4Request(B(v4), r4);
    ASSERT_FALSE(n4);
    EXPECT_TRUE(kit::Is(n4.error(), ErrInvalidHost)) << n4.error().Message();
  }
  // Everything else a name may hold still passes.
  Socks5Request r;
  // 0x0e is the name's length, 14 with its trailing dot; 5 + 14 + 2 gives the 21 bytes. The dot is
  // kept in the destination.
  std::string ok("\x05\x01\x00\x03\x0ex_y-1.example.\x00\x50", 21);
  ASSERT_TRUE(ParseSocks5Request(B(ok), r));
  EXPECT_EQ(r.destination.ToString(), "x_y-1.example.:80");

  // What a client names goes into log lines with its control characters escaped.
  EXPECT_EQ(LogSafe(std::string("bob\r\nERROR forged\0\x1b", 19)),
            "bob\\r\\nERROR forged\\x00\\x1b");
  EXPECT_EQ(LogSafe("plain name"), "plain name");
}

// Encodes one IPv4, one domain and one IPv6 destination, and expects the parser to consume exactly
// what the encoder wrote.
TEST(SocksCodec, Socks4RoundTrip) {
  for (const auto& dest : {Socksaddr::FromHost("10.1.2.3", 8080),
                           Socksaddr::FromHost("example.org", 443),
                           Socksaddr::FromHost("2001:db8::1", 53)}) {
    Socks4Request in{kCommandConnect, dest, "user"};
    Socks4Request out;
    std::string wire = EncodeSocks4Request(in);
    auto n = ParseSocks4Request(B(wire), out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, wire.size());
    // Anything but IPv4 travels in the 4a form (0.0.0.1, then the name as text); an address
    // written as text reads back as that address.
    const bool v4 = dest.IsIp() && dest.Addr().Is4();
    EXPECT_EQ(wire.substr(4, 4), v4 ? wire.substr(4, 4) : std::string("\0\0\0\x01", 4));
    if (!v4) {
      // The name starts at 13: 8 fixed bytes, the 4 of "user" and its NUL.
      EXPECT_EQ(wire.substr(13), dest.Host() + std::string("\0", 1));
    }
    EXPECT_EQ(out.destination, dest);
    EXPECT_EQ(out.user_id, "user");
  }
  // Port 258 is 0x0102, whose two bytes differ, so a swapped byte order would show; 0x5a is the
  // granted code 90.
  EXPECT_EQ(EncodeSocks4Reply(kSocks4Granted, Socksaddr::FromHost("1.2.3.4", 258)),
            std::string("\x00\x5a\x01\x02\x01\x02\x03\x04", 8));
}

TEST(SocksCodec, Socks5Messages) {
  std::vector<uint8_t> methods;
  EXPECT_EQ(*ParseSocks5Greeting(B(std::string("\x05\x02\x00\x02", 4)), methods), 4u);
  EXPECT_EQ(methods, (std::vector<uint8_t>{0, 2}));
  // The count promises two methods but only one is there, so the parser asks for more.
  EXPECT_EQ(*ParseSocks5Greeting(B(std::string("\x05\x02\x00", 3)), methods), 0u);
  EXPECT_FALSE(ParseSocks5Greeting(B(std::string("\x04\x01\x00", 3)), methods));

  std::string u, p;
  // The literal is split after \x03 because "b" is a hex digit and would be taken into the escape.
  EXPECT_EQ(*ParseSocks5UserPass(B(std::string("\x01\x03" "bob\x02" "pw", 8)), u, p), 8u);
  EXPECT_EQ(u, "bob");
  EXPECT_EQ(p, "pw");
  EXPECT_EQ(*ParseSocks5UserPass(B(std::string("\x01\x03" "bob\x02" "p", 7)), u, p), 0u);

  // One destination per address type, with ports at both ends of the range. Every shorter prefix,
  // the empty one included, must ask for more bytes and not fail.
  for (const auto& dest : {Socksaddr::FromHost("192.0.2.1", 1), Socksaddr::FromHost("::1", 65535),
                           Socksaddr::FromHost("sp.v2.udp-over-tcp.arpa", 0)}) {
    Socks5Request in{kCommandUDPAssociate, dest}, out;
    std::string wire = EncodeSocks5Request(in);
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      EXPECT_EQ(*ParseSocks5Request(B(wire.substr(0, cut)), out), 0u) << cut;
    }
    EXPECT_EQ(*ParseSocks5Request(B(wire), out), wire.size());
    EXPECT_EQ(out.destination, dest);
    EXPECT_EQ(out.command, kCommandUDPAssociate);
  }
  Socks5Request out;
  // An unknown address type fails at once, without waiting for the missing bytes; the next line
  // does the same for a zero-length name.
  EXPECT_FALSE(ParseSocks5Request(B(std::string("\x05\x01\x00\x09\x00", 5)), out));
  EXPECT_FALSE(ParseSocks5Request(B(std::string("\x05\x01\x00\x03\x00\x00\x50", 7)), out));

  // An IPv4-mapped bound address is written as IPv4.
  uint8_t code = 9;
  Socksaddr bound;
  std::string reply = EncodeSocks5Reply(kReplySuccess, Socksaddr::FromHost("::ffff:1.2.3.4", 80));
  EXPECT_EQ(reply, std::string("\x05\x00\x00\x01\x01\x02\x03\x04\x00\x50", 10));
  EXPECT_EQ(*ParseSocks5Reply(B(reply), code, bound), reply.size());
  // The variable started at 9, so 0 shows that the parser wrote it.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(bound.ToString(), "1.2.3.4:80");
}

TEST(SocksCodec, UDPHeader) {
  Socksaddr dest;
  // The header is 3 + 7 = 10 bytes for an IPv4 address, so the payload starts at index 10.
  std::string wire = EncodeUDPHeader(Socksaddr::FromHost("8.8.8.8", 53)) + "payload";
  auto n = ParseUDPHeader(B(wire), dest);
  ASSERT_TRUE(n);
  EXPECT_EQ(wire.substr(*n), "payload");
  EXPECT_EQ(dest.ToString(), "8.8.8.8:53");
  EXPECT_FALSE(ParseUDPHeader(B(std::string("\x00\x00", 2)), dest));
  // The address is complete and valid; only the fragment byte 1 makes this fail. The last case
  // cuts the address short, which is an error for a datagram.
  EXPECT_FALSE(ParseUDPHeader(B(std::string("\x00\x00\x01\x01\x01\x02\x03\x04\x00\x35", 10)), dest));
  EXPECT_FALSE(ParseUDPHeader(B(std::string("\x00\x00\x00\x01\x01\x02", 6)), dest));
}

TEST(SocksCodec, Versions) {
  EXPECT_EQ(*ParseVersion("4"), Version::kSocks4);
  EXPECT_EQ(*ParseVersion("4a"), Version::kSocks4A);
  EXPECT_EQ(*ParseVersion("5"), Version::kSocks5);
  // The match is exact: letter case, a leading space and empty text each fail, and the message
  // repeats the text as given.
  for (const char* bad : {"6", "4A", " 5", ""}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), std::string("unknown socks version: ") + bad);
  }
  EXPECT_EQ(VersionString(Version::kSocks4A), "4a");
  // The enum has a fixed underlying type, so casting 7 is well defined though no enumerator has
  // that value.
  EXPECT_EQ(VersionString(static_cast<Version>(7)), "unknown");
}

}  // namespace
}  // namespace pelorix::common::socks
