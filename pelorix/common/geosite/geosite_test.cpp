#include "pelorix/common/geosite/geosite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/geosite_writer.h"
#include "tests/support/temp_dir.h"

namespace pelorix::common::geosite {
namespace {

namespace w = qv::testing::geosite;
using namespace std::string_literals;

kit::Result<Opened> FromBytes(std::string data) { return NewReader(MemorySource(std::move(data))); }

std::vector<Item> Items(const std::vector<w::Item>& in) {
  std::vector<Item> out;
  for (const auto& i : in) out.push_back({i.type, i.value});
  return out;
}

// Assembled by hand from the format: version 0, two codes; "cn" has two items at offset 0,
// "ads" one item at offset 12 (after cn's "\x00\x07cn.test" and "\x01\x01x").
// clang-format off
const std::string kHandMade =
    "\x00" "\x02"s +                                    // version, two codes
    "\x02" "cn" "\x00" "\x02"s +                        // "cn": offset 0, two items
    "\x03" "ads" "\x0c" "\x01"s +                       // "ads": offset 12, one item
    "\x00" "\x07" "cn.test" "\x01" "\x01" "x"s +         // cn's items
    "\x02" "\x03" "ad."s;                               // ads's item
// clang-format on

TEST(Geosite, HandMadeFileAndWriterAgree) {
  auto opened = FromBytes(kHandMade);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->codes, (std::vector<std::string>{"ads", "cn"}));
  const std::vector<Item> cn = {{0, "cn.test"}, {1, "x"}};
  const std::vector<Item> ads = {{2, "ad."}};
  EXPECT_EQ(*opened->reader->Read("cn"), cn);
  EXPECT_EQ(*opened->reader->Read("ads"), ads);
  EXPECT_EQ(*opened->reader->Read("cn"), cn);  // again, after another code

  auto written = FromBytes(w::Write({{"cn", {{0, "cn.test"}, {1, "x"}}}, {"ads", {{2, "ad."}}}}));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written->reader->Read("cn"), cn);
  EXPECT_EQ(*written->reader->Read("ads"), ads);
}

TEST(Geosite, LookupsAndEdges) {
  std::vector<w::Item> many;
  for (int i = 0; i < 3000; ++i) many.push_back({0, "host" + std::to_string(i) + ".test"});
  auto opened = FromBytes(w::Write({{"cn", {{0, "a.cn"}}},
                                    {"empty", {}},
                                    {"big", many},
                                    {"blank", {{0, ""}}},
                                    {"cn", {{1, "later.cn"}}}}));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& r = *opened->reader;
  // The later entry of a code wins; codes are compared exactly.
  EXPECT_EQ(*r.Read("cn"), (std::vector<Item>{{1, "later.cn"}}));
  auto upper = r.Read("CN");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "code CN not exists!");
  EXPECT_TRUE(r.Read("empty")->empty());
  // A list longer than the read buffer.
  EXPECT_EQ(*r.Read("big"), Items(many));
  EXPECT_EQ(*r.Read("blank"), (std::vector<Item>{{0, ""}}));
  auto none = FromBytes(std::string("\x00\x00", 2));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reader->Read("cn").error().Message(), "code cn not exists!");
}

TEST(Geosite, BrokenFiles) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const std::string good = w::Write({{"cn", {{0, "a.cn"}, {1, "b.cn"}}}});
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"version 1", std::string("\x01\x00", 2), "unknown version"},
      {"huge code count", std::string("\x00\xff\xff\xff\xff\x0f", 6), "EOF"},
      {"huge text length", std::string("\x00\x01\xff\xff\xff\xff\x0f", 7), "EOF"},
      {"varint too long", "\x00"s + std::string(11, '\xff'), "varint"},
      {"index cut", good.substr(0, 4), "EOF"},
  };
  for (const auto& c : cases) {
    auto opened = FromBytes(c.data);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(opened.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << opened.error().Message();
  }
  // Items cut short: the index reads, the request fails and names the record; the reader
  // still serves other codes. The writer puts the first code's items at the end of the file.
  std::string cut = w::Write({{"cut", {{0, "a.cn"}, {1, "b.cn"}}}, {"ok", {{0, "fine.test"}}}});
  cut.resize(cut.size() - 2);
  auto opened = FromBytes(cut);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto bad = opened->reader->Read("cut");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read item 1 value: EOF");
  EXPECT_EQ(*opened->reader->Read("ok"), (std::vector<Item>{{0, "fine.test"}}));
}

TEST(Geosite, Compile) {
  auto rule = Compile({{0, "a"}, {1, "b"}, {0, "c"}, {3, "d"}, {7, "e"}});
  EXPECT_EQ(rule.raw.domain, (option::Listable<std::string>{"a", "c"}));
  EXPECT_EQ(rule.raw.domain_suffix, (option::Listable<std::string>{"b"}));
  EXPECT_TRUE(rule.raw.domain_keyword.empty());
  EXPECT_EQ(rule.raw.domain_regex, (option::Listable<std::string>{"d"}));
  auto none = Compile({});
  EXPECT_TRUE(none.raw.domain.empty() && none.raw.domain_suffix.empty());
}

TEST(Geosite, OpenFile) {
  auto dir = qv::testing::TempDir::Create("geosite");
  ASSERT_TRUE(dir);
  std::string path = *dir / "geosite.db";
  std::ofstream(path, std::ios::binary) << w::Write({{"cn", {{0, "a.cn"}}}});
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened->reader->Read("cn"), (std::vector<Item>{{0, "a.cn"}}));
  EXPECT_FALSE(Open(*dir / "absent.db"));
}

}  // namespace
}  // namespace pelorix::common::geosite
