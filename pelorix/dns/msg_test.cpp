/*
 * Checks the DNS message helpers against tables and hand-built messages: question formatting, the
 * mapping between response codes and errors, truncation to the requester's size, and the client
 * subnet option. Request builds the query and Reply extends it with TXT answers whose number sets
 * the packed size. The truncation and subnet tests also confirm that the messages passed in stay
 * unchanged.
 */
#include "pelorix/dns/msg.h"

#include <gtest/gtest.h>

#include "kit/dns/edns.h"
#include "kit/dns/types.h"

namespace pelorix::dns {
namespace {

using kit::dns::Msg;
using kit::dns::Question;
using kit::dns::RR;

TEST(FormatQuestion, CompactsLibraryText) {
  Question q{"example.com.", kit::dns::kTypeA, kit::dns::kClassIN};
  EXPECT_EQ(FormatQuestion(q.ToText()), "example.com. IN A");
  struct Case {
    std::string in, want;
  } cases[] = {
      {";;a\t\tb", "a b"},
      {"  x;; y; z\n", "x y z"},
      {"", ""},
      {";;;", ""},
  };
  // Semicolons vanish and runs of whitespace shrink to one space, with none left at the ends, so
  // input made of semicolons alone gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(FormatQuestion(c.in), c.want) << c.in;
}

TEST(RcodeError, TextsAndCode) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "NOERROR"},  {1, "FORMERR"},   {2, "SERVFAIL"},  {3, "NXDOMAIN"},
               {4, "NOTIMP"},   {5, "REFUSED"},   {9, "NOTAUTH"},   {11, "DSOTYPENI"},
               {16, "BADSIG"},  {23, "BADCOOKIE"}, {12, ""},        {99, ""}};
  for (const auto& c : cases) {
    kit::Error e = RcodeError(c.code);
    EXPECT_EQ(e.Message(), c.text) << c.code;
    // The code must survive wrapping, and codes without a text, such as 12 and 99, must still come
    // back as numbers.
    EXPECT_EQ(RcodeOf(kit::Error::Wrap(e, "outer")), c.code);
  }
  EXPECT_EQ(RcodeOf(kit::Error("plain")), std::nullopt);
}

Msg Request(std::optional<uint16_t> udp_size) {
  Msg m;
  m.id = 1;
  m.question.push_back(Question{"big.example.", kit::dns::kTypeTXT, kit::dns::kClassIN});
  if (udp_size) kit::dns::SetEdns0(m, *udp_size);
  return m;
}

Msg Reply(size_t records) {
  Msg m = Request(std::nullopt);
  m.response = true;
  for (size_t i = 0; i < records; ++i) {
    // Each record holds 90 bytes of text, so ten exceed 512 bytes on text alone while two or four
    // stay below it.
    m.answer.push_back(RR{"big.example.", kit::dns::kTypeTXT, kit::dns::kClassIN, 60,
                          kit::dns::RdataTXT{{std::string(90, char('a' + i % 26))}}});
  }
  return m;
}

TEST(TruncateDNSMessage, FitsTheRequestSize) {
  // max_len is 512 without EDNS and also when the request advertises less, as with 100; a larger
  // advertised size such as 4096 counts as given.
  struct Case {
    const char* name;
    std::optional<uint16_t> udp_size;
    size_t records;
    bool truncated;
    size_t max_len;
  } cases[] = {
      {"small reply, no edns", std::nullopt, 2, false, 512},
      {"1000 bytes, no edns", std::nullopt, 10, true, 512},
      {"1000 bytes, edns 4096", 4096, 10, false, 4096},
      {"below 512 advertised", 100, 4, false, 512},
      {"below 512 advertised, too big", 100, 10, true, 512},
  };
  for (const auto& c : cases) {
    Msg request = Request(c.udp_size);
    Msg reply = Reply(c.records);
    if (c.udp_size) kit::dns::SetEdns0(reply, *c.udp_size);
    // This copy is compared at the end to show that truncation leaves the caller's reply whole.
    Msg before = reply;
    auto buf = TruncateDNSMessage(request, reply, 1024);
    ASSERT_TRUE(buf) << c.name;
    EXPECT_EQ(buf->Headroom(), 1024u) << c.name;
    EXPECT_LE(buf->Len(), c.max_len) << c.name;
    auto back = Msg::Unpack(buf->Bytes());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->truncated, c.truncated) << c.name;
    if (!c.truncated) {
      EXPECT_EQ(back->answer.size(), c.records) << c.name;
    }
    EXPECT_EQ(reply, before) << c.name;
  }
}

TEST(SetClientSubnet, AddsOrReplacesWithoutChangingInput) {
  auto v4 = *kit::net::Prefix::Parse("1.2.3.0/24");
  auto v6 = *kit::net::Prefix::Parse("2001:db8::/56");

  Msg plain = Request(std::nullopt);
  auto out = SetClientSubnet(plain, v4);
  ASSERT_TRUE(out);
  EXPECT_EQ(plain.Opt(), nullptr);
  ASSERT_NE(out->Opt(), nullptr);
  const auto* opt = out->Opt()->As<kit::dns::RdataOPT>();
  ASSERT_EQ(opt->options.size(), 1u);
  auto ecs = kit::dns::DecodeClientSubnet(opt->options[0].data);
  ASSERT_TRUE(ecs);
  EXPECT_EQ(ecs->family, 1);
  EXPECT_EQ(ecs->source_prefix, 24);

  auto again = SetClientSubnet(*out, v6);
  ASSERT_TRUE(again);
  auto ecs6 = kit::dns::DecodeClientSubnet(again->Opt()->As<kit::dns::RdataOPT>()->options[0].data);
  EXPECT_EQ(ecs6->family, 2);
  EXPECT_EQ(ecs6->source_prefix, 56);
  // The pointer still refers to the first result, which must keep its IPv4 subnet after the second
  // call replaced it in a new message.
  EXPECT_EQ(kit::dns::DecodeClientSubnet(opt->options[0].data)->family, 1);

  // The OPT record is not the last extra record here, so it has to be found by type; otherwise the
  // result would carry two.
  Msg opt_then_other = Request(1232);
  opt_then_other.extra.push_back(RR{"x.example.", kit::dns::kTypeA, kit::dns::kClassIN, 1,
                                    kit::dns::RdataA{{1, 1, 1, 1}}});
  auto third = SetClientSubnet(opt_then_other, v4);
  ASSERT_TRUE(third);
  int opts = 0;
  for (const auto& rr : third->extra) opts += rr.type == kit::dns::kTypeOPT;
  EXPECT_EQ(opts, 1);
}

}  // namespace
}  // namespace pelorix::dns
