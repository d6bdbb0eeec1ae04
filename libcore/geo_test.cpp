// The geo hooks over databases made at test time: country databases by Debian's MaxMind DB
// writer, site databases by the test writer.
#include "libcore/geo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/command.h"
#include "tests/support/geosite_writer.h"
#include "tests/support/temp_dir.h"

namespace libcore {
namespace {

using Strings = std::vector<std::string>;

// The folder is an ordinary member, so each test gets a new one and file names may repeat between
// tests.
class GeoTest : public ::testing::Test {
 protected:
  qv::testing::TempDir dir = *qv::testing::TempDir::Create("geo");

  // A country database of `version` 4 or 6 with records of `kind` "string" or "map".
  std::string Country(const std::string& name, int version, const std::string& kind,
                      const std::string& networks) {
    std::string list = dir / (name + ".txt");
    // The temporary stream is closed at the end of this statement, so the list is complete on disk
    // before the script reads it.
    std::ofstream(list) << networks;
    std::string out = dir / name;
    auto r = qv::testing::RunChecked(
        {QV_FIXTURES "/geoip/write_geoip.pl", out, std::to_string(version), kind, list});
    // EXPECT is used because ASSERT needs a function returning void. After a failure the path is
    // still returned, and the test goes on to fail at opening it.
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  }
};

const char* kNetworks =
    "198.51.100.0/24 cn\n"
    "203.0.113.0/25 CN\n"
    "2001:db8::/32 cn\n"
    "192.0.2.0/24 us\n"
    "10.0.0.0/8 cn\n";

TEST_F(GeoTest, CountryNetworksInOrder) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    std::string db = Country("c" + std::to_string(version), version, "string",
                             version == 4 ? "198.51.100.0/24 cn\n203.0.113.0/25 CN\n"
                                            "192.0.2.0/24 us\n10.0.0.0/8 cn\n"
                                          : kNetworks);
    // Small letters are looked up whatever the request's case; capitals stored stay apart.
    auto rules = GeoIPRules(db, "CN");
    ASSERT_TRUE(rules) << rules.error().Message();
    ASSERT_EQ(rules->size(), 1u);
    const auto& r = (*rules)[0];
    EXPECT_EQ(r.type, "default");
    // The IPv6 database aliases its IPv4 part twice; each network comes out once, as IPv4.
    Strings want = {"10.0.0.0/8", "198.51.100.0/24"};
    if (version == 6) want.push_back("2001:db8::/32");
    EXPECT_EQ(Strings(r.default_options.ip_cidr.begin(), r.default_options.ip_cidr.end()), want);
    EXPECT_TRUE(r.default_options.domain.empty());
    auto us = GeoIPRules(db, "us");
    ASSERT_TRUE(us);
    EXPECT_EQ((*us)[0].default_options.ip_cidr.size(), 1u);
  }
}

TEST_F(GeoTest, CountryFailures) {
  std::string db = Country("c.mmdb", 6, "string", kNetworks);
  auto none = GeoIPRules(db, "de");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no networks found for country code: de");
  // An empty code is no wildcard: it matches no record, and the message simply ends after the
  // colon and space.
  auto empty = GeoIPRules(db, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no networks found for country code: ");
  // The record is a map, so reading it fails before there is a text to compare with "cn".
  auto maps = GeoIPRules(Country("m.mmdb", 4, "map", "198.51.100.0/24 cn\n"), "cn");
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().Message().rfind("failed to get network: ", 0), 0u)
      << maps.error().Message();
  EXPECT_FALSE(GeoIPRules(dir / "absent.db", "cn"));
  std::ofstream(dir / "junk.db") << "not a database";
  EXPECT_FALSE(GeoIPRules(dir / "junk.db", "cn"));
}

TEST_F(GeoTest, SiteCategories) {
  namespace w = qv::testing::geosite;
  std::string db = dir / "geosite.db";
  // The number before each text selects the list it ends up in: 0 is a full domain, 1 a suffix, 2
  // a keyword and 3 a regular expression. The item numbered 9 must vanish without an error.
  std::ofstream(db, std::ios::binary)
      << w::Write({{"cn", {{0, "a.cn"}, {1, "cn"}, {2, "baidu"}, {3, "^x\\.cn$"}, {9, "dropped"}}},
                   {"kw", {{2, "ads"}, {2, "track"}}}});
  auto cn = GeositeRules(db, "cn");
  ASSERT_TRUE(cn) << cn.error().Message();
  ASSERT_EQ(cn->size(), 1u);
  const auto& o = (*cn)[0].default_options;
  EXPECT_EQ((*cn)[0].type, "default");
  EXPECT_EQ(Strings(o.domain.begin(), o.domain.end()), Strings{"a.cn"});
  EXPECT_EQ(Strings(o.domain_suffix.begin(), o.domain_suffix.end()), Strings{"cn"});
  EXPECT_EQ(Strings(o.domain_keyword.begin(), o.domain_keyword.end()), Strings{"baidu"});
  EXPECT_EQ(Strings(o.domain_regex.begin(), o.domain_regex.end()), Strings{"^x\\.cn$"});

  auto kw = GeositeRules(db, "kw");
  ASSERT_TRUE(kw);
  EXPECT_TRUE((*kw)[0].default_options.domain.empty());
  EXPECT_EQ((*kw)[0].default_options.domain_keyword.size(), 2u);

  struct Case {
    std::string code, error;
  };
  // Unlike country codes, categories are compared as written, so "CN" is not found although "cn"
  // exists. The empty code leaves two spaces in each half of the message.
  for (const auto& c : {Case{"CN", "failed to read geosite code CN :code CN not exists!"},
                        Case{"", "failed to read geosite code  :code  not exists!"}}) {
    auto r = GeositeRules(db, c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_FALSE(GeositeRules(dir / "absent.db", "cn"));
}

}  // namespace
}  // namespace libcore
