/*
 * Tests the client subnet option in both directions, its placement in a message, and the OPT
 * record's fields. Tables of cases cover encoding and malformed input; the message tests start
 * from one plain query and also check that the original message is left alone.
 */
#include "kit/dns/edns.h"

#include <gtest/gtest.h>

namespace kit::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Has no OPT record, so each test adds its own or checks that one gets created.
Msg Query() {
  Msg m;
  m.id = 7;
  m.recursion_desired = true;
  m.question.push_back({"example.com.", kTypeA, kClassIN});
  return m;
}

// The final 1 lies outside both IPv6 prefixes in the table, so a missing mask would show up in the
// text form.
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 1};

// Prefix 20 ends inside a byte: three address bytes are sent and the 2 in the third becomes 0.
// Prefix 0 sends no address at all.
TEST(DnsClientSubnet, EncodesWithTruncatedAddress) {
  struct Case {
    Bytes addr;
    uint8_t prefix;
    Bytes wire;
    const char* text;
  } cases[] = {
      {{192, 0, 2, 77}, 24, {0, 1, 24, 0, 192, 0, 2}, "192.0.2.0/24/0"},
      {{192, 0, 2, 77}, 32, {0, 1, 32, 0, 192, 0, 2, 77}, "192.0.2.77/32/0"},
      {{192, 0, 2, 77}, 20, {0, 1, 20, 0, 192, 0, 0}, "192.0.0.0/20/0"},
      {{192, 0, 2, 77}, 0, {0, 1, 0, 0}, "0.0.0.0/0/0"},
      {kV6,
       56,
       {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56},
       "2001:db8:1234:5600::/56/0"},
      {kV6, 30, {0, 2, 30, 0, 0x20, 0x01, 0x0d, 0xb8}, "2001:db8::/30/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = MakeClientSubnet(c.addr, c.prefix);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->ToText(), c.text);
    auto wire = EncodeClientSubnet(*s);
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ(*wire, c.wire);
    auto back = DecodeClientSubnet(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    // Holds because the subnet was masked when it was made; the bytes cut from the wire form come
    // back as zeros.
    EXPECT_EQ(*back, *s);
  }
  // 33 is one bit past a 4-byte address, and 3 bytes fit neither family.
  EXPECT_FALSE(MakeClientSubnet(Bytes{1, 2, 3, 4}, 33));
  EXPECT_FALSE(MakeClientSubnet(Bytes{1, 2, 3}, 8));
}

// Each input breaks one rule, and the message text is matched so that a refusal for another reason
// does not count. In the last case prefix 23 leaves the low bit of the third byte uncovered, and 3
// has it set.
TEST(DnsClientSubnet, DecodeRefusesMalformedOptions) {
  struct Case {
    Bytes wire;
    const char* error;
  } cases[] = {
      {{0, 1, 24}, "short read"},
      {{0, 3, 8, 0, 1}, "unknown address family 3"},
      {{0, 1, 33, 0, 1, 2, 3, 4, 5}, "prefix length beyond the address"},
      {{0, 1, 24, 33, 1, 2, 3}, "prefix length beyond the address"},
      {{0, 1, 24, 0, 1, 2, 3, 4}, "4 address bytes for source prefix length 24"},
      {{0, 1, 24, 0, 1, 2}, "2 address bytes for source prefix length 24"},
      {{0, 1, 23, 0, 1, 2, 3}, "address bits set beyond the prefix"},
  };
  for (const auto& c : cases) {
    auto s = DecodeClientSubnet(c.wire);
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
  }
}

TEST(DnsClientSubnet, SetOnQueryWithoutEdnsAddsOpt) {
  const Msg q = Query();
  auto subnet = MakeClientSubnet(Bytes{198, 51, 100, 9}, 24);
  auto out = SetClientSubnet(q, *subnet);
  ASSERT_TRUE(out) << out.error().Message();
  // The record is added to the returned copy, not to the query.
  EXPECT_TRUE(q.extra.empty());
  ASSERT_EQ(out->extra.size(), 1u);
  const RR& opt = out->extra[0];
  EXPECT_EQ(opt.name, ".");
  EXPECT_EQ(opt.type, kTypeOPT);
  const auto& options = opt.As<RdataOPT>()->options;
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].code, kEdnsClientSubnet);
  EXPECT_EQ(options[0].data, (Bytes{0, 1, 24, 0, 198, 51, 100}));
  // And the message packs and reads back.
  auto back = Msg::Unpack(*out->Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *out);
}

TEST(DnsClientSubnet, SetReplacesExistingOptionInCopy) {
  Msg q = Query();
  RR opt = MakeOpt(4096);
  // The old option is IPv4 with source prefix 16 and scope 12, and the cookie before it shows
  // whether the order of options is kept.
  opt.As<RdataOPT>()->options = {EdnsOption{kEdnsCookie, {1, 2, 3, 4, 5, 6, 7, 8}},
                                 EdnsOption{kEdnsClientSubnet, {0, 1, 16, 12, 10, 1}}};
  q.extra = {opt, RR{"extra.example.", kTypeA, kClassIN, 5, RdataA{{1, 1, 1, 1}}}};
  const Msg before = q;
  // The new subnet is IPv6, so the family changes as well; prefix 48 needs 6 address bytes.
  auto out = SetClientSubnet(q, *MakeClientSubnet(kV6, 48));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(q, before);
  ASSERT_EQ(out->extra.size(), 2u);
  const auto& options = out->Opt()->As<RdataOPT>()->options;
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].code, kEdnsCookie);
  // Family, source length and address replaced; the scope length (12) kept.
  EXPECT_EQ(options[1].data, (Bytes{0, 2, 48, 12, 0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34}));
}

TEST(DnsEdns, OptFieldsAndUdpLimit) {
  Msg q = Query();
  EXPECT_EQ(MaxUdpPayload(q), 512u);
  // 256 is below the 512-byte floor, so the limit does not move.
  RR& opt = SetEdns0(q, 256, true);
  EXPECT_EQ(MaxUdpPayload(q), 512u);
  EXPECT_TRUE(EdnsDnssecOk(opt));
  SetEdnsVersion(opt, 1);
  EXPECT_EQ(EdnsVersion(opt), 1);
  // Leaving out the last argument turns the DNSSEC flag off again, while the version set above
  // must survive the update.
  SetEdns0(q, 4096);
  EXPECT_EQ(q.extra.size(), 1u);
  EXPECT_EQ(MaxUdpPayload(q), 4096u);
  EXPECT_FALSE(EdnsDnssecOk(*q.Opt()));
  EXPECT_EQ(EdnsVersion(*q.Opt()), 1);
  q.Opt()->As<RdataOPT>()->options.push_back({kEdnsPadding, {0, 0}});
  ASSERT_NE(FindEdnsOption(*q.Opt(), kEdnsPadding), nullptr);
  EXPECT_EQ(FindEdnsOption(*q.Opt(), kEdnsCookie), nullptr);
}

}  // namespace
}  // namespace kit::dns
