// The update check: version comparison, the offer a manifest makes, and the check against nginx
// on loopback (no update, a newer version, a failing first address, errors, an over-size
// manifest).
#include "app/update/update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/app.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace app {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The parts compare as numbers, so "0.10.0" is above "0.9.0". "0.2.3rc1" is below "0.2.3"
  // because its last part has letters between digits and counts as 0, while the trailing "-beta"
  // is stripped and compares equal.
  const Case cases[] = {
      {"0.2.4", "0.2.3", 1},  {"v0.2.4", "0.2.3", 1},     {"0.2.3", "0.2.3", 0},
      {"v0.2.3", "0.2.3", 0}, {"0.2.3.1", "0.2.3", 1},    {"0.3", "0.2.3", 1},
      {"0.2", "0.2.3", -1},   {"0.2.3-beta", "0.2.3", 0}, {"0.2.3rc1", "0.2.3", -1},
      {" 1.0 ", "0.9.9", 1},  {"V1.0", "0.1", 1},         {"", "0.0.0", 0},
      {"0.10.0", "0.9.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The digest
// has blanks and capitals so that a test can see both removed.
std::string manifest(const std::string& version, const std::string& download,
                     const std::string& key = updatePackageKey()) {
  return R"({"version":")" + version + R"(","publishedAt":"2026-12-01","changes":["a","b"],)" +
         R"("websiteUrl":"https://quorvanta.example/","downloads":{")" + key + R"(":")" + download +
         R"("},"sha256":{")" + key + R"(":" ABCDEF "}})";
}

TEST(OfferFromManifest, NewerVersionWithDownload) {
  auto offer = offerFromManifest(manifest("0.2.4", "https://quorvanta.example/q.deb"), "0.2.3",
                                 updatePackageKey());
  // Two layers are checked before the double dereference below: the result, which may hold an
  // error, and the optional inside it, which may hold no offer.
  ASSERT_TRUE(offer) << offer.error().Message();
  ASSERT_TRUE(offer->has_value());
  const UpdateInfo& u = **offer;
  EXPECT_EQ(u.version, "0.2.4");
  EXPECT_EQ(u.changes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u.downloadUrl, "https://quorvanta.example/q.deb");
  EXPECT_EQ(u.package, updatePackageKey());
  EXPECT_EQ(u.sha256, "abcdef");
  EXPECT_FALSE(u.inApp);
  // Comparing the whole text pins the key order and shows that the digest is not written.
  EXPECT_EQ(kit::json::Write(toJson(u)),
            R"({"version":"0.2.4","publishedAt":"2026-12-01","changes":["a","b"],)"
            R"("downloadUrl":"https://quorvanta.example/q.deb",)"
            R"("websiteUrl":"https://quorvanta.example/","package":")" +
                updatePackageKey() + R"(","inApp":false})");
}

TEST(OfferFromManifest, NothingOfferedOrRefused) {
  // Not newer, another platform only, no downloads: a successful check without an offer.
  for (const auto& text :
       {manifest("0.2.3", "https://x.example/q"), manifest("0.2", "https://x.example/q"),
        manifest("0.9", "https://x.example/q", "macos-arm64"),
        std::string(R"({"version":"9.9"})")}) {
    // "0.2" is older than "0.2.3" because the missing part counts as 0. The bare "9.9" is newer,
    // but has no download for the key.
    auto offer = offerFromManifest(text, "0.2.3", updatePackageKey());
    ASSERT_TRUE(offer) << text;
    EXPECT_FALSE(offer->has_value()) << text;
  }
  // Links other than https are not offered to the user.
  auto plain =
      offerFromManifest(manifest("1.0", "http://x.example/q"), "0.2.3", updatePackageKey());
  // The offer itself must still be there; the link alone is blank.
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_EQ((*plain)->downloadUrl, "");
  // Not a manifest.
  for (const char* bad : {"[]", "{", R"({"version":1})", R"({"changes":"x"})",
                          R"({"downloads":{"a":1}})", R"({"version":"1"} trailing)"}) {
    // The inputs cover a wrong top-level type, a cut object, wrong types in single fields and in a
    // map, and text after the closing brace.
    EXPECT_FALSE(offerFromManifest(bad, "0.2.3", updatePackageKey())) << bad;
  }
}

// Starts an nginx of its own for each test. The helpers go through peer_, so they can be used once
// SetUp has succeeded.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::NginxSite site;
    site.http = "  default_type application/json;\n";
    // The two exact-match locations give fixed error statuses, so a failing address needs no file
    // behind it.
    site.server =
        "    root {dir}/www;\n"
        "    location = /gone { return 404; }\n"
        "    location = /broken { return 500; }\n";
    auto options = qv::testing::NginxPeer(site);
    auto p = qv::testing::Peer::Start(options);
    // A fatal failure here leaves peer_ empty, and GoogleTest then does not run the test body.
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
  }
  // Readable by nginx's worker, which may run as another user.
  void put(const std::string& name, const std::string& body) {
    // A failed assertion leaves this helper but not the calling test, which goes on to its next
    // line.
    ASSERT_TRUE(peer_->Dir().WriteFile("www/" + name, body));
    namespace fs = std::filesystem;
    const fs::path dir = peer_->Dir().Path();
    // A directory needs the execute bit to be passed through, so both levels above the file get
    // it; read access on the file alone would not be enough.
    for (const fs::path& p : {dir, dir / "www"}) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(dir / "www" / name, fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  }
  // The path is given without a leading slash, as the slash is added here.
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/" + path;
  }
  std::unique_ptr<qv::testing::Peer> peer_;
};

TEST_F(UpdateCheckTest, AgainstNginx) {
  // Carries the build's own version, so it stays "not newer" when kVersion changes.
  put("same.json", manifest(std::string(kVersion), "https://x.example/q"));
  // This counts as newer as long as kVersion is below 0.3.0; raising the program to that version
  // means raising this number too.
  put("newer.json", manifest("0.3.0", "https://x.example/q"));
  put("junk.json", "not json");
  // The padding alone fills the limit, so the text around it takes the body past it. The JSON is
  // well formed and the version is newer, which leaves the size as the one reason to refuse it.
  put("huge.json", R"({"version":"9.9","pad":")" + std::string(kManifestMaxBytes, 'x') + "\"}");

  auto none = checkUpdate({url("same.json")}, fetchManifest);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The 404 from the first address must not end the check; the offer comes from the second.
  auto newer = checkUpdate({url("gone"), url("newer.json")}, fetchManifest);
  ASSERT_TRUE(newer) << newer.error().Message();
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "0.3.0");

  // The first manifest read decides; the second address is not asked.
  auto first = checkUpdate({url("same.json"), url("newer.json")}, fetchManifest);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());

  // With both addresses failing, the error of the last one tried is returned, here its HTTP
  // status.
  auto broken = checkUpdate({url("broken"), url("broken")}, fetchManifest);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "HTTP 500");

  // The status is 200 here, so the failure comes from reading the body.
  EXPECT_FALSE(checkUpdate({url("junk.json")}, fetchManifest));
  auto huge = checkUpdate({url("huge.json")}, fetchManifest);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Message().find("1 MiB"), std::string::npos) << huge.error().Message();

  // Nothing listens: the transport error comes back.
  EXPECT_FALSE(checkUpdate({"http://127.0.0.1:1/update.json"}, fetchManifest));
}

}  // namespace
}  // namespace app
