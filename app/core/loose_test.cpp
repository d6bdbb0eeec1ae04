/*
 * Pins down the lenient JSON conversions with tables of literal inputs and the results expected
 * for them. A case is usually parsed with parse and handed to the helper under test, so it reads
 * as JSON in, plain value out. Null input and values of the wrong kind are expected to yield an
 * empty string, nullptr, the caller's default or an empty optional, not an error.
 */
#include "app/core/loose.h"

#include <gtest/gtest.h>

#include "app/core/test_util.h"

namespace app {
namespace {

// An array stands for its first element, at any depth, so [[7]] gives "7", while an empty array or
// an object gives "". 1e21 is beyond int64_t and must still come out in full digits.
TEST(Loose, AsString) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"false", "false"},
      {R"(["a","b"])", "a"},
      {"[]", ""},
      {"{}", ""},
      {"null", ""},
      {"443.0", "443"},
      {"0.5", "0.5"},
      {"-2", "-2"},
      {"1e21", "1000000000000000000000"},
      {"[[7]]", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(asString(parse(c.json)), c.want);
  }
  EXPECT_EQ(asString(nullptr), "");
  EXPECT_EQ(asString(Json(443)), "443");
  // Numbers kept as their literal text come out as written.
  auto raw = kit::json::Read(R"({"n": 1e2})", {.keep_numbers = true});
  ASSERT_TRUE(raw);
  EXPECT_EQ(asString((*raw)["n"]), "1e2");
}

TEST(Loose, MapStrAndFirstStringIn) {
  Json both = parse(R"({"Host": "a", "host": "b"})");
  EXPECT_EQ(mapStr(both, {"host"}), "b");
  Json upper = parse(R"({"HOST": "c"})");
  EXPECT_EQ(mapStr(upper, {"host"}), "c");
  // An empty exact match does not end the search, which goes on to the key in another case.
  Json emptyExact = parse(R"({"host": "", "HOST": "d"})");
  EXPECT_EQ(mapStr(emptyExact, {"host"}), "d");
  EXPECT_EQ(mapStr(nullptr, {"host"}), "");
  EXPECT_EQ(mapStr(parse("[1]"), {"host"}), "");

  // A later key's exact match beats an earlier key's case-insensitive match in mapStr only.
  Json mixed = parse(R"({"SNI": "fold", "host": "exact"})");
  EXPECT_EQ(mapStr(mixed, {"sni", "host"}), "exact");
  EXPECT_EQ(firstStringIn(mixed, {"sni", "host"}), "fold");
  EXPECT_EQ(firstStringIn(mixed, {"missing"}), "");
}

TEST(Loose, MapsAndSlices) {
  Json obj = parse(R"({"a": 1})");
  Json list = parse(R"([{"b": 2}, 3])");
  // firstMapIn looks at element 0 only: the object at index 1 is not found.
  Json scalars = parse(R"([3, {"b": 2}])");
  EXPECT_EQ(asMap(&obj), &obj);
  EXPECT_EQ(asMap(&list), nullptr);
  EXPECT_EQ(asSlice(&list), &list);
  EXPECT_EQ(asSlice(&obj), nullptr);
  EXPECT_EQ(firstMapIn(&obj), &obj);
  EXPECT_EQ(firstMapIn(&list), &list[0]);
  EXPECT_EQ(firstMapIn(&scalars), nullptr);
  EXPECT_EQ(firstMapIn(nullptr), nullptr);
}

TEST(Loose, First) {
  // Values are trimmed first, and one that is then exactly "<nil>" counts as empty.
  EXPECT_EQ(first({"  <nil> ", " x "}), "x");
  EXPECT_EQ(first({" ", ""}), "");
  EXPECT_EQ(first({"<nil>x", "y"}), "<nil>x");
  EXPECT_EQ(first(std::vector<std::string>{"", "z"}), "z");
}

TEST(Loose, AsInt) {
  // Fractions are cut toward zero (-7.9 gives -7). A string must be a number from its first
  // character to its last, so "44x" and " 5" give the default.
  struct {
    const char* json;
    int64_t want;
  } cases[] = {
      {"443.0", 443}, {R"("443")", 443}, {"443", 443},  {R"("44x")", -1}, {"-7.9", -7},
      {"true", -1},   {"null", -1},      {R"("")", -1}, {R"("+5")", 5},   {R"(" 5")", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(asInt(parse(c.json), -1), c.want);
  }
  EXPECT_EQ(asInt(nullptr, 9), 9);
}

TEST(Loose, CloneMapIsDeep) {
  Json src = parse(R"({"list": [1, 2], "o": {"k": "v"}})");
  auto copy = cloneMap(&src);
  ASSERT_TRUE(copy);
  (*copy)["list"].push_back(3);
  (*copy)["o"]["k"] = "w";
  EXPECT_EQ(src["list"].size(), 2u);
  EXPECT_EQ(src["o"]["k"], "v");
  EXPECT_FALSE(cloneMap(nullptr));
  Json list = parse("[1]");
  EXPECT_FALSE(cloneMap(&list));
}

TEST(Loose, HttpsURL) {
  EXPECT_EQ(httpsURL("  https://example.com/sub \n"), "https://example.com/sub");
  EXPECT_EQ(httpsURL("http://example.com"), "http://example.com");
  EXPECT_EQ(httpsURL("HTTPS://example.com"), "");
  EXPECT_EQ(httpsURL("ftp://example.com"), "");
  EXPECT_EQ(httpsURL(""), "");
}

}  // namespace
}  // namespace app
