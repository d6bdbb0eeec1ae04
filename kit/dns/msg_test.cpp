/*
 * Checks packing, parsing and truncation of DNS messages against hand-written wire bytes, round
 * trips and tables of bad input. Query builds the base message that the tests and BigReply extend,
 * while Header and Cat assemble raw bytes for the parser's failure cases. Those cases look for
 * part of the error text, so changing the wording of an error can break them. Fixed bytes stand
 * beside the round trips because a mistake made alike in Pack and Unpack would cancel out.
 */
#include "kit/dns/msg.h"

#include <gtest/gtest.h>

#include "kit/dns/edns.h"
#include "kit/dns/samples_test.h"

namespace kit::dns {
namespace {

using testing::Rec;
using testing::SampleRecords;
using Bytes = std::vector<uint8_t>;

Msg Query(std::string name, uint16_t type) {
  Msg m;
  m.id = 0x1234;
  m.recursion_desired = true;
  m.question.push_back({std::move(name), type, kClassIN});
  return m;
}

// A query for example.com/A with id 0x1234 and RD, byte by byte (RFC 1035, section 4.1).
const Bytes kQueryWire = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                          3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};

// Both directions are compared with fixed bytes: 12 of header, 13 for the name and 4 for type and
// class, 29 in all.
TEST(DnsMsg, PacksAndUnpacksKnownQuery) {
  auto wire = Query("example.com.", kTypeA).Pack();
  ASSERT_TRUE(wire) << wire.error().Message();
  EXPECT_EQ(*wire, kQueryWire);
  auto m = Msg::Unpack(kQueryWire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, Query("example.com.", kTypeA));
}

TEST(DnsMsg, HeaderFlagsRoundTrip) {
  Msg m = Query("example.com.", kTypeAAAA);
  m.response = m.authoritative = m.truncated = m.recursion_available = true;
  m.zero = m.authenticated_data = m.checking_disabled = true;
  m.opcode = kOpcodeUpdate;
  m.rcode = kRcodeRefused;
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  // The opcode 5 is shifted by 3 because this byte is the upper half of the flags: 0x80 | 0x28 |
  // 0x07 gives 0xAF. The next byte comes to 0xF5.
  EXPECT_EQ((*wire)[2], 0x80 | (5 << 3) | 0x04 | 0x02 | 0x01);
  EXPECT_EQ((*wire)[3], 0x80 | 0x40 | 0x20 | 0x10 | 0x05);
  EXPECT_EQ(*Msg::Unpack(*wire), m);
}

TEST(DnsMsg, EveryRecordTypeRoundTrips) {
  for (bool compress : {true, false}) {
    for (const RR& rr : SampleRecords()) {
      SCOPED_TRACE(TypeName(rr.type) + (compress ? " compressed" : ""));
      Msg m = Query(rr.name, rr.type);
      m.response = true;
      // The record appears four times, so with compression on, later copies can point to names in
      // earlier ones, including names inside the rdata.
      m.answer = {rr, rr};
      m.ns = {rr};
      m.extra = {rr, MakeOpt(1232)};
      auto wire = m.Pack(compress);
      ASSERT_TRUE(wire) << wire.error().Message();
      auto back = Msg::Unpack(*wire);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, m);

      auto one = PackRecord(rr);
      ASSERT_TRUE(one) << one.error().Message();
      auto rr_back = UnpackRecord(*one);
      ASSERT_TRUE(rr_back) << rr_back.error().Message();
      EXPECT_EQ(*rr_back, rr);
    }
  }
}

TEST(DnsMsg, CompressionSharesSuffixes) {
  Msg m = Query("example.com.", kTypeA);
  m.answer.push_back(Rec("www.example.com.", kTypeCNAME, 60, RdataName{"web.example.com."}));
  m.answer.push_back(Rec("web.example.com.", kTypeMX, 60, RdataMX{1, "mx.web.example.com."}));
  auto small = m.Pack(true);
  auto big = m.Pack(false);
  ASSERT_TRUE(small && big);
  // Pointing each name to its longest earlier suffix saves 11 bytes on the first owner and on the
  // CNAME target, and 15 on the second owner and on the MX name, 52 in all. The last two depend on
  // the CNAME target being recorded as a compression target.
  EXPECT_LT(small->size() + 30, big->size());
  // The second owner name is "www" and a pointer to the question name at offset 12.
  const Bytes www_ptr = {3, 'w', 'w', 'w', 0xC0, 12};
  EXPECT_NE(std::search(small->begin(), small->end(), www_ptr.begin(), www_ptr.end()),
            small->end());
  EXPECT_EQ(*Msg::Unpack(*small), m);
  EXPECT_EQ(*Msg::Unpack(*big), m);
  EXPECT_EQ(*m.PackedLen(), small->size());
}

// The layout of RFC 1035, section 4.1.4: F.ISI.ARPA, then FOO.F.ISI.ARPA as "FOO" and a
// pointer to it, then ARPA as a pointer into its middle.
TEST(DnsMsg, DecodesPointersIntoEarlierNames) {
  // Offset 12 starts "F", 14 "ISI" and 18 "ARPA", so the final pointer 0xC0, 18 lands on a label
  // inside the question name. The TTL 0x0E10 is 3600.
  const Bytes wire = {0x00, 0x07, 0x84, 0x00, 0,    1,    0,   1,   0,    0,   0,   0,
                      1,    'F',  3,    'I',  'S',  'I',  4,   'A', 'R',  'P', 'A', 0,
                      0,    2,    0,    1,    3,    'F',  'O', 'O', 0xC0, 12,  0,   2,
                      0,    1,    0,    0,    0x0E, 0x10, 0,   2,   0xC0, 18};
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->question[0].name, "F.ISI.ARPA.");
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(m->answer[0].name, "FOO.F.ISI.ARPA.");
  EXPECT_EQ(m->answer[0].ttl, 3600u);
  EXPECT_EQ(m->answer[0].As<RdataName>()->target, "ARPA.");
  EXPECT_TRUE(m->response && m->authoritative);
  // Packing again has to choose the same pointers, including the one into the middle of a name.
  EXPECT_EQ(*m->Pack(), wire);
}

// If the writer matched suffixes without regard to case, the answer's owner would become a pointer
// to the question name and come back as "Example.COM.".
TEST(DnsMsg, CompressionKeepsLetterCase) {
  Msg m = Query("Example.COM.", kTypeA);
  m.answer.push_back(Rec("example.com.", kTypeA, 1, RdataA{{1, 1, 1, 1}}));
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->question[0].name, "Example.COM.");
  EXPECT_EQ(back->answer[0].name, "example.com.");
}

// The counts go into the low byte of their fields, so they must stay below 256.
Bytes Header(uint16_t qd, uint16_t an) {
  return {0, 1, 0x81, 0x80, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DnsMsg, MalformedInputsFail) {
  // 26 labels of 10 bytes plus the closing zero make 261 bytes, while each label stays within its
  // own limit of 63.
  Bytes long_name;
  for (int i = 0; i < 26; ++i)
    long_name = Cat(long_name, {9, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'});
  long_name.push_back(0);
  // It directly follows the 12-byte header, so the answers below can give their owner as 0xC0, 12.
  const Bytes q = {1, 'a', 0, 0, 1, 0, 1};  // "a." A IN
  // In the CNAME case the rdlength is 2 but the name {1, 'x', 0} needs 3 bytes. The closing zero
  // is present in the message, so the failure shows that names are held to the end of the rdata.
  struct Case {
    const char* what;
    Bytes wire;
    const char* error;
  } cases[] = {
      {"empty", {}, "unpack header: 0 of 12 bytes: short read"},
      {"truncated header", {0, 1, 0x01, 0x00, 0}, "short read"},
      {"question count beyond data", Cat(Header(2, 0), q), "unpack question 1: short read"},
      {"truncated question name", Cat(Header(1, 0), {5, 'a', 'b'}), "short read"},
      {"pointer out of range", Cat(Header(1, 0), {0xC0, 0xFF, 0, 1, 0, 1}), "out of range"},
      {"pointer to itself", Cat(Header(1, 0), {0xC0, 12, 0, 1, 0, 1}), "compression pointer loop"},
      {"forward pointer", Cat(Header(1, 0), {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}),
       "compression pointer loop"},
      {"two pointers in a loop",
       Cat(Header(2, 0), {1, 'a', 0xC0, 18, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1}),
       "compression pointer loop"},
      {"label of 64 bytes", Cat(Header(1, 0), {0x40}), "bad label length byte 0x40"},
      {"reserved label type", Cat(Header(1, 0), {0x80, 1}), "bad label length byte 0x80"},
      {"name over 255 bytes", Cat(Cat(Header(1, 0), long_name), {0, 1, 0, 1}),
       "domain name longer than 255 bytes"},
      {"rdlength overrun",
       Cat(Cat(Header(1, 1), q), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4}),
       "unpack answer record 0: rdlength 9 of A record overruns the message (4 bytes left)"},
      {"A record of 3 bytes",
       Cat(Cat(Header(1, 1), q), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}),
       "A record: short read"},
      {"A record of 5 bytes",
       Cat(Cat(Header(1, 1), q), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}),
       "A record: 1 bytes of rdata left over"},
      {"name in rdata past rdlength",
       Cat(Cat(Header(1, 1), q), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'x', 0}),
       "CNAME record: short read"},
      {"answer missing", Cat(Header(1, 1), q), "unpack answer record 0: short read"},
      {"svcb keys out of order",
       Cat(Cat(Header(1, 1), q), {0xC0, 12, 0, 65, 0, 1, 0,  0, 0, 1, 0, 16, 0,   1,
                                  0,    0,  3, 0,  2, 0, 53, 0, 1, 0, 3, 2,  'h', '2'}),
       "svcb keys not in strictly increasing order: alpn after port"},
      {"CAA with empty tag",
       Cat(Cat(Header(1, 1), q), {0xC0, 12, 1, 1, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0}),
       "CAA tag is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Msg::Unpack(c.wire);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << m.error().Message();
  }
  // The sentinel has to be recognised beneath the context that Wrapf adds.
  EXPECT_TRUE(Is(Msg::Unpack(Bytes{1, 2}).error(), ErrShortRead));
}

TEST(DnsMsg, PackRefusesBadRecords) {
  struct Case {
    const char* what;
    RR rr;
    const char* error;
  } cases[] = {
      {"relative owner", Rec("example.com", kTypeA, 1, RdataA{}), "not fully qualified"},
      {"label over 63", Rec(std::string(64, 'a') + ".", kTypeA, 1, RdataA{}),
       "label longer than 63 bytes"},
      {"rdata of another type", Rec("a.", kTypeAAAA, 1, RdataA{}),
       "rdata does not fit record type AAAA"},
      {"TXT string over 255", Rec("a.", kTypeTXT, 1, RdataTXT{{std::string(256, 'x')}}),
       "TXT string longer than 255 bytes"},
      {"unsorted svcb",
       Rec("a.", kTypeHTTPS, 1, RdataSVCB{1, ".", {MakePort(1), MakeAlpn({"h2"})}}),
       "not in strictly increasing order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Msg m = Query("a.", kTypeA);
    m.answer.push_back(c.rr);
    auto wire = m.Pack();
    ASSERT_FALSE(wire);
    EXPECT_NE(wire.error().Message().find(c.error), std::string::npos) << wire.error().Message();
  }
  Msg huge = Query("a.", kTypeTXT);
  // Each TXT rdata takes 251 bytes, so 300 of them need 75300 before owner names and fixed fields,
  // and compression cannot shrink them.
  for (int i = 0; i < 300; ++i) {
    huge.answer.push_back(Rec("a.", kTypeTXT, 1, RdataTXT{{std::string(250, 'x')}}));
  }
  EXPECT_TRUE(Is(huge.Pack().error(), ErrMessageTooLarge));
}

// 23 is 0x17: the header takes 7 and the top byte of the OPT TTL takes 1. Without an OPT record
// the 1 has no place, so the first Pack fails.
TEST(DnsMsg, ExtendedRcodeTravelsInOpt) {
  Msg m = Query("a.", kTypeA);
  m.response = true;
  m.rcode = 23;  // BADCOOKIE
  EXPECT_FALSE(m.Pack());
  m.extra.push_back(MakeOpt(4096));
  auto wire = m.Pack();
  ASSERT_TRUE(wire) << wire.error().Message();
  EXPECT_EQ((*wire)[3] & 0xF, 23 & 0xF);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rcode, 23);
  EXPECT_EQ(back->Opt()->ttl >> 24, 1u);
}

TEST(DnsMsg, OptStaysInPlaceAndUnknownTypesStayRaw) {
  Msg m = Query("a.", kTypeA);
  // The OPT record sits in the middle, so moving it to either end while packing or parsing would
  // show up.
  m.extra = {Rec("ns1.a.", kTypeA, 5, RdataA{{9, 9, 9, 9}}), MakeOpt(1232, true),
             Rec("a.", 65534, 5, RdataRaw{{1, 2, 3}})};
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->extra.size(), 3u);
  EXPECT_EQ(back->extra[1].type, kTypeOPT);
  EXPECT_EQ(back->Opt(), &back->extra[1]);
  EXPECT_EQ(back->extra[2].As<RdataRaw>()->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(*back, m);
}

TEST(DnsMsg, EmptyRdataIsKeptRaw) {
  // A dynamic-update deletion: type A, class ANY, no rdata.
  Msg m = Query("a.", kTypeSOA);
  m.opcode = kOpcodeUpdate;
  // RdataRaw fits any type. On reading, the zero length must not be taken for an address, which
  // would need 4 bytes.
  m.ns.push_back(RR{"host.a.", kTypeA, kClassANY, 0, RdataRaw{}});
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
}

TEST(DnsMsg, CopyIsDeep) {
  Msg m = Query("a.", kTypeTXT);
  m.answer.push_back(Rec("a.", kTypeTXT, 1, RdataTXT{{"one"}}));
  Msg c = m.Copy();
  // The edit reaches into the variant and its vector, where shared storage would show through in
  // m.
  c.answer[0].As<RdataTXT>()->strings[0] = "two";
  c.question[0].name = "b.";
  EXPECT_EQ(m.answer[0].As<RdataTXT>()->strings[0], "one");
  EXPECT_EQ(m.question[0].name, "a.");
}

// Header and question take 33 bytes. A compressed answer takes 103: 2 for the owner pointer, 10 of
// fixed fields and 91 of text. The NS record adds 17 and each address record 16.
Msg BigReply(int answers, int extras) {
  Msg m = Query("big.example.com.", kTypeTXT);
  m.response = true;
  for (int i = 0; i < answers; ++i) {
    m.answer.push_back(Rec("big.example.com.", kTypeTXT, 60, RdataTXT{{std::string(90, 'a' + i)}}));
  }
  m.ns.push_back(Rec("example.com.", kTypeNS, 60, RdataName{"ns.example.com."}));
  for (int i = 0; i < extras; ++i) {
    m.extra.push_back(Rec("ns.example.com.", kTypeA, 60, RdataA{{10, 0, 0, uint8_t(i)}}));
  }
  return m;
}

// Within 512 bytes four answers reach 445 and a fifth would make 548. In the last case the NS
// record brings four answers to 462 and three addresses to 510; the other 27 go without setting
// the flag.
TEST(DnsMsg, TruncateFitsAndSetsTc) {
  struct Case {
    const char* what;
    Msg msg;
    size_t size;
    bool tc;
    size_t answers;
  } cases[] = {
      {"fits already", BigReply(3, 1), 512, false, 3},
      {"answers dropped", BigReply(10, 1), 512, true, 4},
      {"answers dropped, OPT kept",
       [] {
         Msg m = BigReply(10, 2);
         // The OPT record goes between two address records and must stay although both of them are
         // dropped.
         m.extra.insert(m.extra.begin() + 1, MakeOpt(512));
         return m;
       }(),
       512, true, 4},
      {"large limit keeps all", BigReply(10, 1), 4096, false, 10},
      {"only additional dropped", BigReply(4, 30), 512, false, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Msg m = c.msg;
    ASSERT_TRUE(m.Truncate(c.size));
    auto wire = m.Pack();
    ASSERT_TRUE(wire);
    EXPECT_LE(wire->size(), c.size);
    EXPECT_EQ(m.truncated, c.tc);
    EXPECT_EQ(m.answer.size(), c.answers);
    EXPECT_EQ(m.Opt() != nullptr, c.msg.Opt() != nullptr);
    if (c.tc) {
      // Authority records are tried after the answers, so once an answer is dropped none of them
      // is kept.
      EXPECT_TRUE(m.ns.empty());
    }
    // Kept records are a prefix of the original ones.
    for (size_t i = 0; i < m.answer.size(); ++i) EXPECT_EQ(m.answer[i], c.msg.answer[i]);
  }
  Msg m = BigReply(3, 0);
  // Header and question alone need 33 bytes.
  EXPECT_FALSE(m.Truncate(20));
}

}  // namespace
}  // namespace kit::dns
