// Asset files: both list formats read from fixtures written at test time, damaged and truncated
// files, and names that would lead out of the asset folder.
#include "sidecar/assets/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/geo_list_writer.h"
#include "tests/support/temp_dir.h"

namespace sidecar {
namespace {

namespace geo = qv::testing::geolist;

// CN mixes both address families, and two of its networks have host bits set that the reader must
// clear. NOTCN alone sets the reverse flag.
std::string Countries() {
  return geo::WriteAddressLists({
      {"PRIVATE", {"10.0.0.0/8"}},
      {"CN", {"192.0.2.7/24", "2001:db8:1::1/48", "198.51.100.1/32"}},
      {"NOTCN", {"203.0.113.0/24"}, true},
  });
}

// The first list has one name of each type, and only "adword" carries both attributes, so
// filtering by one or by two gives different results.
std::string Sites() {
  return geo::WriteSiteLists({
      {"CATEGORY-ADS",
       {{2, "ads.example", {"ads"}},
        {3, "track.example", {}},
        {0, "adword", {"ads", "cn"}},
        {1, "^ad[0-9]+\\.", {}}}},
      {"GOOGLE", {{2, "google.example", {"cn"}}, {2, "g.example", {}}}},
  });
}

TEST(Assets, AddressLists) {
  struct Case {
    std::string code;
    std::vector<std::string> cidrs;
    bool reverse;
  };
  const std::vector<Case> cases = {
      // Host bits cleared; codes compare without regard to letter case.
      {"cn", {"192.0.2.0/24", "2001:db8:1::/48", "198.51.100.1/32"}, false},
      {"Cn", {"192.0.2.0/24", "2001:db8:1::/48", "198.51.100.1/32"}, false},
      {"private", {"10.0.0.0/8"}, false},
      {"notcn", {"203.0.113.0/24"}, true},
  };
  const std::string file = Countries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto got = ReadAddressList(file, c.code, "geoip.dat");
    // An assertion rather than an expectation, because the lines below read through `got`.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->cidrs, c.cidrs);
    EXPECT_EQ(got->reverse, c.reverse);
  }
  // The file is sound, so the error speaks of a missing list and quotes the code as it was asked
  // for.
  auto absent = ReadAddressList(file, "us", "geoip.dat");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "sidecar: asset file \"geoip.dat\" has no list \"us\"");
}

TEST(Assets, SiteLists) {
  const std::string file = Sites();
  auto ads = ReadSiteList(file, "category-ads", "geosite.dat");
  ASSERT_TRUE(ads) << ads.error().Message();
  EXPECT_EQ(ads->suffix, std::vector<std::string>{"ads.example"});
  EXPECT_EQ(ads->full, std::vector<std::string>{"track.example"});
  EXPECT_EQ(ads->keyword, std::vector<std::string>{"adword"});
  EXPECT_EQ(ads->regex, std::vector<std::string>{"^ad[0-9]+\\."});

  // Attributes keep only the names that carry every one of them.
  auto tagged = ReadSiteList(file, "category-ads@ads@CN", "geosite.dat");
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(tagged->suffix.empty());
  EXPECT_EQ(tagged->keyword, std::vector<std::string>{"adword"});
  auto google = ReadSiteList(file, "google@cn", "geosite.dat");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->suffix, std::vector<std::string>{"google.example"});

  // In this file "cn" is an attribute and not a list code, so it must not be found.
  auto absent = ReadSiteList(file, "cn", "geosite.dat");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "sidecar: asset file \"geosite.dat\" has no list \"cn\"");
}

// Every cut of a file either still reads or names the file as damaged; a cut inside the last
// entry is always damage.
TEST(Assets, TruncatedFilesAreDamaged) {
  // Both readers get both formats, so each also meets well-formed fields that mean something else
  // to it.
  for (const std::string& file : {Countries(), Sites()}) {
    for (size_t n = 1; n < file.size(); ++n) {
      const std::string cut = file.substr(0, n);
      auto a = ReadAddressList(cut, "notcn", "x.dat");
      auto s = ReadSiteList(cut, "google", "x.dat");
      // A null pointer stands for a reader that succeeded. Damage and a missing list are both
      // accepted, as long as the message names the file.
      for (const kit::Error* e : {a ? nullptr : &a.error(), s ? nullptr : &s.error()}) {
        if (!e) continue;
        EXPECT_EQ(e->Message().rfind("sidecar: asset file \"x.dat\" ", 0), 0u) << e->Message();
      }
    }
  }
  const std::string sites = Sites();
  // The wanted list lies whole before the cut, yet the read must fail because the file is checked
  // to its end. The last entry's length now exceeds what is left.
  auto cut = ReadSiteList(sites.substr(0, sites.size() - 3), "category-ads", "geosite.dat");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "sidecar: asset file \"geosite.dat\" is damaged: a field runs past the end");

  struct Case {
    std::string name, bytes, want;
  };
  // The single byte 0x0b is 11: field 11 >> 3 = 1 with encoding 11 & 7 = 3. Twelve 0xff bytes
  // outlast the ten a varint may take, so the length limit stops that case and not the end of the
  // input.
  const std::vector<Case> cases = {
      {"group encoding", std::string("\x0b", 1), "unknown field encoding 3"},
      {"five-byte address",
       [] {
         // Built from the inside out: the network goes into the entry and the entry into the file.
         // Five bytes fit neither address family.
         std::string cidr, entry, file;
         geo::Bytes(cidr, 1, "12345");
         geo::Bytes(entry, 1, "CN");
         geo::Bytes(entry, 2, cidr);
         geo::Bytes(file, 1, entry);
         return file;
       }(),
       "an address of 5 bytes"},
      {"prefix too long",
       [] {
         std::string cidr, entry, file;
         geo::Bytes(cidr, 1, "1234");
         // A four-byte address allows at most 32, so 33 is the smallest prefix refused.
         geo::Number(cidr, 2, 33);
         geo::Bytes(entry, 1, "CN");
         geo::Bytes(entry, 2, cidr);
         geo::Bytes(file, 1, entry);
         return file;
       }(),
       "prefix length 33"},
      {"endless varint", std::string(12, '\xff'), "a field key runs past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAddressList(c.bytes, "cn", "geoip.dat");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "sidecar: asset file \"geoip.dat\" is damaged: " + c.want);
  }
}

TEST(Assets, FilesStayInsideTheFolder) {
  auto dir = qv::testing::TempDir::Create("sidecar-assets");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile("assets/geoip.dat", Countries()));
  ASSERT_TRUE(dir->WriteFile("assets/sub/custom.dat", Sites()));
  // This file holds a valid "google" list, so a read that escaped the folder would succeed and
  // fail the test.
  ASSERT_TRUE(dir->WriteFile("outside.dat", Sites()));
  const std::string assets_dir = *dir / "assets";
  // The name "link.dat" looks harmless; only comparing resolved paths catches it.
  std::filesystem::create_symlink(*dir / "outside.dat", assets_dir + "/link.dat");
  // A file past the size limit, without writing its bytes.
  {
    const std::string big = assets_dir + "/big.dat";
    ASSERT_TRUE(dir->WriteFile("assets/big.dat", ""));
    // One byte over is the smallest size refused, since the limit itself is allowed.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxAssetFileSize + 1)), 0);
  }

  Assets assets(assets_dir);
  auto ok = assets.Sites("sub/custom.dat", "google");
  ASSERT_TRUE(ok) << ok.error().Message();
  // Without attributes both names of the list are kept.
  EXPECT_EQ(ok->suffix.size(), 2u);
  ASSERT_TRUE(assets.Addresses("geoip.dat", "cn"));

  struct Case {
    std::string file, want;
  };
  // The first five are stopped by the name alone. The link fails on its resolved path, the missing
  // file when it is resolved, the folder on its type once opened, and the large file on its size
  // before any byte is read.
  const std::vector<Case> cases = {
      {"../outside.dat", "is not a name inside the asset folder"},
      {"sub/../../outside.dat", "is not a name inside the asset folder"},
      {*dir / "outside.dat", "is not a name inside the asset folder"},
      {"..\\outside.dat", "is not a name inside the asset folder"},
      {"", "is not a name inside the asset folder"},
      {"link.dat", "leads out of the asset folder"},
      {"missing.dat", "No such file or directory"},
      {"sub", "not a regular file"},
      {"big.dat", "larger than 256 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = assets.Sites(c.file, "google");
    ASSERT_FALSE(got);
    // Only a part is compared, because messages for resolved names include the temporary folder's
    // path.
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().rfind("sidecar: asset file \"", 0), 0u);
  }
}

// Works on the real process environment, so the setting is cleared at the start and again at the
// end to keep other tests unaffected.
TEST(Assets, Location) {
  ::unsetenv(kAssetLocationVariable);
  EXPECT_EQ(AssetDir(), ".");
  SetAssetLocation("");
  EXPECT_EQ(AssetDir(), ".");
  // The argument ends in slash, backslash, slash; all three are removed in one pass.
  SetAssetLocation("/data/geo/\\/");
  EXPECT_EQ(AssetDir(), "/data/geo");
  SetAssetLocation("//");
  EXPECT_EQ(AssetDir(), "/");
  ::unsetenv(kAssetLocationVariable);
}

}  // namespace
}  // namespace sidecar
