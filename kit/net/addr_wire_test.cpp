/*
 * Checks the address functions against hand-written bytes in both layouts, then their refusals and
 * the treatment of literal names. Each round trip appends an address, compares the bytes, parses
 * them back and compares the text forms. It all happens in memory, with no stream or loop.
 */
#include "kit/net/addr_wire.h"

#include <gtest/gtest.h>

namespace kit::net {
namespace {

// Takes ints so that values above 127, such as 0xbb, and characters mix in one list; push_back
// keeps the zero bytes, where a C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(AddrWireTest, BothFormsWriteAndParseBack) {
  struct Case {
    Socksaddr address;
    std::string socks;  // type, address, port
    std::string vmess;  // port, type, address
  };
  const Case cases[] = {
      {Socksaddr(IpAddr::V4(1, 2, 3, 4), 443), Bytes({1, 1, 2, 3, 4, 1, 0xbb}),
       Bytes({1, 0xbb, 1, 1, 2, 3, 4})},
      // An IPv4-mapped address takes the IPv4 form.
      {Socksaddr(*IpAddr::Parse("::ffff:1.2.3.4"), 80), Bytes({1, 1, 2, 3, 4, 0, 80}),
       Bytes({0, 80, 1, 1, 2, 3, 4})},
      {Socksaddr(*IpAddr::Parse("2001:db8::1"), 53),
       Bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
       Bytes({0, 53, 3, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {Socksaddr::FromFqdn("a.bc", 80), Bytes({3, 4, 'a', '.', 'b', 'c', 0, 80}),
       Bytes({0, 80, 2, 4, 'a', '.', 'b', 'c'})},
  };
  for (const auto& c : cases) {
    for (const auto* f : {&kSocksAddress, &kVMessAddress}) {
      const std::string& want = f == &kSocksAddress ? c.socks : c.vmess;
      std::string out;
      ASSERT_TRUE(AppendAddress(out, c.address, *f));
      EXPECT_EQ(out, want) << c.address.ToString();
      Socksaddr back;
      // Short input asks for more; the whole input parses back.
      EXPECT_EQ(*ParseAddress(std::as_bytes(std::span(want)).first(want.size() - 1), *f, back), 0u);
      ASSERT_EQ(*ParseAddress(std::as_bytes(std::span(want)), *f, back), want.size());
      EXPECT_EQ(back.ToString(), Socksaddr(c.address.IsIp() ? Socksaddr(c.address.Addr().Unmap(),
                                                                        c.address.Port())
                                                             : c.address)
                                     .ToString());
    }
  }
}

TEST(AddrWireTest, RefusalsAndLiteralNames) {
  std::string out;
  // One character more than a length byte can count.
  EXPECT_EQ(AppendAddress(out, Socksaddr::FromFqdn(std::string(256, 'a'), 1), kSocksAddress)
                .error()
                .Message(),
            "fqdn too long");
  EXPECT_EQ(AppendAddress(out, Socksaddr(), kSocksAddress).error().Message(),
            "unsupported address");
  // Covers both refusals above, as they share `out`.
  EXPECT_TRUE(out.empty());
  Socksaddr a;
  // The unknown family is refused once the two leading bytes are present, not reported as short
  // input.
  const std::string bad = Bytes({9, 1, 2, 3});
  EXPECT_EQ(ParseAddress(std::as_bytes(std::span(bad)), kSocksAddress, a).error().Message(),
            "unknown address family: 9");
  // A name that is an IP literal becomes that address.
  const std::string literal = Bytes({3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 1});
  // The count is of wire bytes as a name, 1 + (1 + 7) + 2 = 11, not the 7 of the IPv4 form.
  ASSERT_EQ(*ParseAddress(std::as_bytes(std::span(literal)), kSocksAddress, a), literal.size());
  EXPECT_TRUE(a.IsIp());
  EXPECT_EQ(a.ToString(), "1.2.3.4:1");
}

}  // namespace
}  // namespace kit::net
