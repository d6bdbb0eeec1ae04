/*
 * Checks the NAT look-up record byte by byte without a packet filter. Each case builds a request,
 * compares it with the expected offsets, then turns a copy into a reply by writing a destination
 * into it and parses that back. A truncated record comes last.
 */
#include "pelorix/common/redir/redir.h"

#include <gtest/gtest.h>

namespace pelorix::common::redir {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
kit::net::Socksaddr Addr(const char* s) { return *kit::net::Socksaddr::Parse(s); }

TEST(NatLookTest, RequestAndReplyFollowTheRecordLayout) {
  // The second case gives IPv4 addresses in mapped form and expects the same four-byte record as
  // the first.
  struct Case {
    const char* remote;
    const char* local;
    uint8_t family;
    size_t addr_len;
  } cases[] = {{"192.0.2.7:50000", "127.0.0.1:1080", 2, 4},
               {"[::ffff:192.0.2.7]:50000", "[::ffff:127.0.0.1]:1080", 2, 4},
               {"[2001:db8::7]:50000", "[::1]:1080", 30, 16}};
  for (const auto& c : cases) {
    auto r = BuildNatLook(Addr(c.remote), Addr(c.local));
    EXPECT_EQ(r[80], c.family) << c.remote;
    EXPECT_EQ(r[81], 6);
    EXPECT_EQ(r[83], 2);
    // 50000 splits into 195 and 80, so swapped bytes would be noticed.
    EXPECT_EQ(r[64], 50000 >> 8);
    EXPECT_EQ(r[65], 50000 & 0xff);
    EXPECT_EQ(r[66], 0);
    EXPECT_EQ(r[68], 1080 >> 8);
    // Only the address bytes of the family are filled.
    for (size_t i = c.addr_len; i < 16; ++i) EXPECT_EQ(r[i], 0) << c.remote << " " << i;
    // A reply carries the original destination in the redirected-destination fields.
    auto reply = r;
    // The mapped case also expects a plain IPv4 destination back.
    kit::net::Socksaddr orig = c.family == 2 ? Addr("198.51.100.9:443") : Addr("[2001:db8::9]:443");
    if (c.family == 2) {
      auto b = orig.Addr().Asio().to_v4().to_bytes();
      std::copy(b.begin(), b.end(), reply.begin() + 48);
    } else {
      auto b = orig.Addr().Asio().to_v6().to_bytes();
      std::copy(b.begin(), b.end(), reply.begin() + 48);
    }
    reply[76] = 443 >> 8;
    reply[77] = 443 & 0xff;
    auto got = ParseNatLook(reply);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, orig) << c.remote;
  }
  // 80 bytes stop just before the family byte at offset 80, so the length check has to refuse the
  // record before that byte is read.
  EXPECT_FALSE(ParseNatLook(std::span<const uint8_t>(BuildNatLook(Addr("1.2.3.4:1"),
                                                                  Addr("1.2.3.4:2")))
                                .first(80)));
}

}  // namespace
}  // namespace pelorix::common::redir
