/*
 * Pins the exact text and values that the JSON functions give, by comparing them with literals
 * written out by hand. Documents are either built in memory and written, or read from text and
 * then written again, so one expected string checks reading, key order, number form and escaping
 * together. Comment stripping and nesting depth work on plain text and are driven by tables of
 * input and expected result. The tests share no state and can run in any order.
 */
#include "kit/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kit::json {
namespace {

TEST(JsonWrite, Compact) {
  Json doc = {{"b", 1},
              {"B", 2.5},
              {"a", {true, nullptr, "x"}},
              {"o", Json::object()},
              {"e", Json::array()}};
  // Byte order puts "B" (0x42) before "a" (0x61), so the upper-case key comes first.
  EXPECT_EQ(Write(doc), R"({"B":2.5,"a":[true,null,"x"],"b":1,"e":[],"o":{}})");

  // Replacement goes byte by byte: ED A0 80, an encoded surrogate, gives three U+FFFD and not one.
  // The literal "a\xff" "b\xc3" is split because "\xffb" would be taken as a single hex escape.
  // Plain notation runs up to 1e20 and down to 1e-6; 1e21 and 1e-7 are the first values past each
  // end. A binary value without the raw number subtype has no JSON form and becomes null.
  const std::pair<Json, std::string> cases[] = {
      {Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {Json(std::string("a\xff"
                        "b\xc3")),
       R"("a\ufffdb\ufffd")"},
      {Json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
      {Json("\u2028\u2029"), R"("\u2028\u2029")"},
      {Json(std::string("q\"\\\n\r\t\b\f\x01\x7f/")), "\"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f/\""},
      {Json("Привет €𝄞"), "\"Привет €𝄞\""},
      {Json(100.0), "100"},
      {Json(443.0), "443"},
      {Json(-0.0), "-0"},
      {Json(0.5), "0.5"},
      {Json(0.1), "0.1"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(1e-6), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json(123456789.0), "123456789"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json::binary({1, 2}), "null"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(Write(value), want);

  // Keys are sorted by bytes and escaped like values.
  Json keys = {{"\xff", 1}, {"<", 2}};
  EXPECT_EQ(Write(keys), R"({"\u003c":2,"\ufffd":1})");
}

TEST(JsonWrite, IndentedKeepsDeclaredOrder) {
  OrderedJson doc;
  doc["z"] = 1;
  // Indexing the null at "a" turns it into an object, and the braced list becomes an array because
  // its elements are not key and value pairs.
  doc["a"]["k"] = {1, "<"};
  doc["e"] = OrderedJson::array();
  doc["o"] = OrderedJson::object();
  EXPECT_EQ(WriteIndented(doc),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      \"\\u003c\"\n"
            "    ]\n"
            "  },\n"
            "  \"e\": [],\n"
            "  \"o\": {}\n"
            "}");
  EXPECT_EQ(Write(doc), R"({"z":1,"a":{"k":[1,"\u003c"]},"e":[],"o":{}})");
  EXPECT_EQ(WriteIndented(Json::parse(R"({"b":1,"a":2})")), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(JsonRead, GenericDocuments) {
  auto doc = Read(R"({"a":1,"b":[2,3.5,-0],"a":7,"s":"x\u00e9\ud83d\ude00","t":true,"n":null})");
  // ASSERT leaves the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_TRUE((*doc)["a"].is_number_float());
  EXPECT_EQ((*doc)["a"].get<double>(), 7.0);  // duplicate key: the last value
  EXPECT_EQ((*doc)["b"][1].get<double>(), 3.5);
  EXPECT_EQ((*doc)["s"].get<std::string>(), "xé😀");
  EXPECT_EQ(Write(*doc), R"({"a":7,"b":[2,3.5,-0],"n":null,"s":"xé😀","t":true})");

  // Invalid UTF-8 is replaced before parsing.
  auto bad = Read(std::string("{\"k\":\"a\xff\"}"));
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ((*bad)["k"].get<std::string>(), "a\xEF\xBF\xBD");

  // Escaped surrogates outside a high-low pair read as U+FFFD.
  auto halves = Read(R"(["\ud800","\udc00x","\ud83d\ude00","\ud800\ud83d\ude00","a\\ud800"])");
  ASSERT_TRUE(halves) << halves.error().Message();
  // In the fourth string only the first, unpaired half is replaced, and the pair after it still
  // forms one character. The last string holds an escaped backslash followed by the plain letters
  // "ud800", so it must come through untouched.
  EXPECT_EQ(Write(*halves), R"(["�","�x","😀","�😀","a\\ud800"])");

  // Only the first value is read; the strict form refuses what follows.
  const std::string trailing[] = {R"({"a":1} {"b":2})", "[1] xyz", "1 2", "true false"};
  for (const auto& t : trailing) {
    EXPECT_TRUE(Read(t)) << t;
    EXPECT_FALSE(ReadStrict(t)) << t;
  }
  EXPECT_EQ(Write(Read(R"({"a":1} {"b":2})").value()), R"({"a":1})");
  EXPECT_TRUE(ReadStrict(" {\"a\":1} \n\t "));

  auto ordered = ReadOrdered(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered);
  // The repeated "z" takes the last value, 3, but stays at the place where it first appeared.
  EXPECT_EQ(Write(*ordered), R"({"z":3,"a":2})");
}

TEST(JsonRead, Errors) {
  const std::string cases[] = {"",      "   ",    "{",         R"({"a":})",
                               "[1,]",  "nul",    R"("\x")",   "{\"a\":\"\x01\"}",
                               "1e400", "-1e400", R"({"a" 1})"};
  for (const auto& c : cases) {
    auto r = Read(c);
    ASSERT_FALSE(r) << c;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(r.error().Message().rfind("json: ", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(Read("1e400").error().Message(),
            "json: cannot unmarshal number 1e400 into a value of type float64");
  // Underflow is accepted and rounds to zero, whereas overflow, as in 1e400 above, is an error.
  EXPECT_EQ(Read("[1e-400]").value()[0].get<double>(), 0.0);
  EXPECT_EQ(Read("[1,]").error().Message(),
            "json: parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected ']'; expected '[', '{', or a literal");

  // These brackets are never closed, so the message also shows that the depth limit is met before
  // the end of the text is. The limit lies somewhere from 5000 up to below 20000.
  std::string deep(20000, '[');
  EXPECT_EQ(Read(deep).error().Message(), "json: exceeded max depth");
  std::string ok_depth = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(Read(ok_depth));
}

TEST(JsonRead, KeepNumbers) {
  const std::string text =
      R"({"a":1e2,"b":-0,"c":[1.50,12345678901234567890123,0,-7,1E+2],"d":1e400,"e":0.1})";
  auto doc = Read(text, {.keep_numbers = true});
  ASSERT_TRUE(doc) << doc.error().Message();
  // Trailing zeros, the exponent's case and sign, and digits beyond a double's precision all
  // survive. 1e400, refused by a plain read, is accepted here because it is not converted.
  EXPECT_EQ(Write(*doc),
            R"({"a":1e2,"b":-0,"c":[1.50,12345678901234567890123,0,-7,1E+2],"d":1e400,"e":0.1})");
  EXPECT_TRUE(IsRawNumber((*doc)["a"]));
  EXPECT_FALSE((*doc)["a"].is_number());
  EXPECT_TRUE(IsNumber((*doc)["a"]));
  EXPECT_EQ(NumberValue((*doc)["a"]), 100.0);
  EXPECT_EQ(NumberText((*doc)["c"][0]), "1.50");
  EXPECT_TRUE(std::isinf(*NumberValue((*doc)["d"])));
  // -0.0 equals 0.0, so this says nothing about the sign; the written "-0" above does.
  EXPECT_EQ(NumberValue((*doc)["b"]), 0.0);

  auto ordered = ReadOrdered(R"({"z":-0,"a":[0,-0]})", {.keep_numbers = true});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(WriteIndented(*ordered), "{\n  \"z\": -0,\n  \"a\": [\n    0,\n    -0\n  ]\n}");
  EXPECT_EQ(Write(Read("-0", {.keep_numbers = true}).value()), "-0");

  EXPECT_EQ(Write(RawNumber("1e-9").value()), "1e-9");
  // A leading zero, a point or exponent without digits, a plus sign and empty text all fall
  // outside the JSON number grammar.
  EXPECT_FALSE(RawNumber("01"));
  EXPECT_FALSE(RawNumber("1."));
  EXPECT_FALSE(RawNumber("+1"));
  EXPECT_FALSE(RawNumber("1e"));
  EXPECT_FALSE(RawNumber(""));
  EXPECT_EQ(NumberValue(RawNumber("1e-400").value()), 0.0);
  // Underflow without any exponent: the first nonzero digit lies beyond the smallest double, so
  // the result must be zero and not infinity, even though no "e-" hints at it.
  EXPECT_EQ(NumberValue(RawNumber("0.000000000000000000000000000000000000000000000000000000"
                                  "00000000000000000000000000000000000000000000000000000000"
                                  "00000000000000000000000000000000000000000000000000000000"
                                  "00000000000000000000000000000000000000000000000000000000"
                                  "00000000000000000000000000000000000000000000000000000000"
                                  "00000000000000000000000000000000000000000000000000000000"
                                  "000000000000000000000000000000000000000000000000001")
                            .value()),
            0.0);
  EXPECT_EQ(NumberText(Json(443.0)), "443");
  // A string of digits is still a string and has no number text.
  EXPECT_EQ(NumberText(Json("1")), std::nullopt);
  EXPECT_EQ(NumberValue(Json(true)), std::nullopt);
}

TEST(JsonStripComments, Table) {
  // In the fifth case the backslash before the quote is itself escaped, so the string ends there
  // and "#" opens a comment. A line comment swallows the "\r" before its line break, but the "\n"
  // stays. An unclosed block runs to the end of the text, while an unclosed string protects
  // everything after it.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":1 // c\n}", "{\"a\":1 \n}"},
      {"# head\n{}", "\n{}"},
      {"{/* a\nb */\"x\":\"//not # a comment\"}", "{\n\"x\":\"//not # a comment\"}"},
      {"['#x', \"a\\\"#b\", 'it\\'s // here']", "['#x', \"a\\\"#b\", 'it\\'s // here']"},
      {"\"a\\\\\"#c\n", "\"a\\\\\"\n"},
      {"1 /* open", "1 "},
      {"a/b */ c", "a/b */ c"},
      {"x //", "x "},
      {"\"unterminated // still string", "\"unterminated // still string"},
      {"{\"k\":1}\r\n// tail\r\n", "{\"k\":1}\r\n\n"},
      {"/**/1/***/2", "12"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripComments(in), want) << in;
  auto doc =
      Read(StripComments("{\n  // outbounds\n  \"a\": [1, /* two */ 2], # end\n \"b\": 3\n}"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(Write(*doc), R"({"a":[1,2],"b":3})");
}

TEST(JsonNestingDepth, CountsBracketsOutsideStrings) {
  // In the fourth case the path object, array, object, array gives 4; the sibling "c" reaches only
  // 2 and does not raise the maximum.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"1", 0},
      {"{}", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[", "\"{{", {}])", 2},  // brackets and escaped quotes inside strings
      {"]]]][", 1},                   // stray closers do not go below zero
      {std::string(5000, '[') + std::string(5000, ']'), 5000},
      {"{\"a\":" + std::string(300, '{'), 301},  // unfinished text still counts
  };
  for (const auto& [text, want] : cases) {
    // The failure message shows just the first 40 characters, as some inputs are thousands of
    // brackets long.
    EXPECT_EQ(NestingDepth(text), want) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace kit::json
