// The import corpus: every file under tests/fixtures/subscriptions/ goes through the dispatcher
// and the profiles (or the error) are compared, as JSON, with <file>.golden.json beside it.
// Identifiers are fresh on every import and left out; sidecar documents are compared parsed.
//
// After an intended change, rewrite the golden files with QV_UPDATE_GOLDEN=1 set, e.g.
//   QV_UPDATE_GOLDEN=1 build/dev/app/app_core_test --gtest_filter='ImportGolden.*'
// and review the diff before committing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/test_util.h"
#include "app/import/import.h"
#include "kit/text/base64.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The comparable form of an import's result: the list of profiles, and, when entries were
// skipped, a last element {"skipped": N}.
Json resultJson(const kit::Result<Imported>& r) {
  if (!r) return Json{{"error", r.error().Message()}};
  Json out = Json::array();
  for (const auto& p : r->profiles) {
    Json j = Json::parse(ToJson(p).dump());
    EXPECT_FALSE(p.id.empty());
    j.erase("id");
    if (!p.xrayJson.empty()) j["xrayJson"] = Json::parse(p.xrayJson);
    out.push_back(std::move(j));
  }
  if (r->skipped != 0) out.push_back({{"skipped", r->skipped}});
  return out;
}

TEST(ImportGolden, Corpus) {
  const fs::path dir = findFixtures("subscriptions");
  ASSERT_FALSE(dir.empty()) << "tests/fixtures/subscriptions not found";
  const bool update =
      std::getenv("QV_UPDATE_GOLDEN") && std::string_view(std::getenv("QV_UPDATE_GOLDEN")) == "1";
  int cases = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".golden.json")) continue;
    ++cases;
    SCOPED_TRACE(name);
    const Json got = resultJson(parseRawDepth(readFile(e.path()), 0));
    const fs::path golden = dir / (name + ".golden.json");
    if (update) {
      std::ofstream(golden, std::ios::binary | std::ios::trunc) << got.dump(2) << "\n";
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(got, Json::parse(readFile(golden))) << got.dump(2);
  }
  EXPECT_GE(cases, 10);
}

// Four layers of base64 around a link list still import; a fifth is one too many.
TEST(ImportGolden, Base64Layers) {
  const std::string links =
      "vless://11111111-2222-3333-4444-555555555555@a.example.net:443#A\n"
      "trojan://pw@b.example.net:443#B\n";
  std::string text = links;
  for (int layer = 1; layer <= 5; ++layer) {
    text = kit::text::base64::Std.Encode(text);
    auto r = parseRawDepth(text, 0);
    SCOPED_TRACE(layer);
    if (layer <= 4) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->profiles.size(), 2u);
      EXPECT_EQ(r->profiles[1].name, "B");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), kErrUnparsable);
    }
  }
}

// Texts built to make a careless scan quadratic or a recursion deep finish quickly.
TEST(ImportGolden, HostileShapes) {
  std::string colons;
  for (int i = 0; i < 100000; ++i) colons += "a://";
  EXPECT_FALSE(parseRawDepth(colons, 0));
  std::string nested = "{\"outbounds\":[{\"type\":\"socks\",\"server\":\"s\",\"x\":";
  nested += std::string(9000, '[') + std::string(9000, ']') + "}]}";
  EXPECT_FALSE(parseRawDepth(nested, 0));
  // Too deep for the JSON step; the link scan still finds the link.
  auto deep =
      parseRawDepth(std::string(5000, '[') + "\"trojan://pw@h:1\"" + std::string(5000, ']'), 0);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->profiles.size(), 1u);
  std::string links;
  for (int i = 0; i < 2000; ++i) links += "vless://";
  auto r = parseRawDepth(links + "u@h:1", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profiles.size(), 1u);
  // Deep enough to pass the JSON step but too deep for the state file: never imported.
  std::string xray =
      R"({"outbounds":[{"protocol":"vless","tag":"v","settings":{"vnext":[{"address":"h",)"
      R"("port":443,"users":[{"id":"27e3a3a2-4d3b-4a7e-9d2c-3f5e0b6c9a11"}]}]},)"
      R"("streamSettings":{"network":"tcp","x":)" +
      std::string(55, '[') + std::string(55, ']') + "}}]}";
  auto too_deep = parseRawDepth(xray, 0);
  ASSERT_FALSE(too_deep) << "the deep profile was imported";
  EXPECT_NE(too_deep.error().Message().find("nested deeper than"), std::string::npos)
      << too_deep.error().Message();
}

TEST(ImportGolden, DispatcherErrors) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kErrEmptyBody},
      {"  \n\t \r\n", kErrEmptyBody},
      {"\xEF\xBB\xBF   ", kErrEmptyBody},
      {"<html><body>nothing here; QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=</body></html>",
       kErrHTMLPage},
      {"just some words", kErrUnparsable},
      {"{\"outbounds\":[{\"type\":\"direct\"}]}", kErrUnparsable},
      {"type: vless\nname: x\n", kErrUnparsable},
      {"[1, 2, null]", kErrUnparsable},
  };
  for (const auto& c : cases) {
    auto r = parseRawDepth(c.text, 0);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace app
