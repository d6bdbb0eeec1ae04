/*
 * Tests record decoding end to end: JSON text goes through Read, then Decode, into a demo record
 * whose fields cover the supported kinds. The demo types live outside kit::json, so their
 * DecodeJson functions are found by argument-dependent lookup, as a user's would be. The tests
 * cover accepted values, exact error messages, and direct use of RecordReader.
 */
#include "kit/json/decode.h"

#include <gtest/gtest.h>

namespace demo {

struct Inner {
  std::string x;
  int32_t n = 0;
};

// `path` is handed on so that errors in a nested record name the whole way down, as in "inner.n".
kit::Status DecodeJson(const kit::json::Json& j, Inner& out, std::string_view path) {
  return kit::json::RecordReader(j, path).Field("x", out.x).Field("n", out.n).Finish();
}

// `name` starts with a non-empty value so that a field left alone can be told from one read as
// empty.
struct Record {
  std::string name = "default";
  int64_t port = 0;
  uint16_t small = 0;
  bool on = false;
  std::optional<double> ratio;
  std::optional<int64_t> limit;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  kit::json::Json extra;
};

// The order of the fields matters for errors: when several fail, the one listed first here is
// reported, whatever the order in the text.
kit::Status DecodeJson(const kit::json::Json& j, Record& out, std::string_view path) {
  return kit::json::RecordReader(j, path)
      .Field("name", out.name)
      .Field("port", out.port)
      .Field("small", out.small)
      .Field("on", out.on)
      .Field("ratio", out.ratio)
      .Field("limit", out.limit)
      .Field("tags", out.tags)
      .Field("inner", out.inner)
      .Field("items", out.items)
      .Field("counts", out.counts)
      .Field("extra", out.extra)
      .Finish();
}

}  // namespace demo

namespace kit::json {
namespace {

// Decodes into a fresh Record, so keys absent from `text` show the member defaults.
demo::Record MustDecode(std::string_view text, ReadOptions options = {}) {
  demo::Record r;
  auto doc = Read(text, options);
  EXPECT_TRUE(doc) << doc.error().Message();
  auto st = Decode(*doc, r);
  EXPECT_TRUE(st) << st.error().Message();
  return r;
}

// One document mixes key spellings, a number written 443.0 for an integer field, the largest
// uint16, nested records and an unknown key.
TEST(JsonDecode, FieldsAndKeyMatching) {
  auto r = MustDecode(R"({"NAME":"c","Port":443.0,"small":65535,"on":true,"ratio":0.25,
      "tags":["a","b"],"inner":{"X":"y","n":-5},"items":[{"x":"1"},{"x":"2"}],
      "counts":{"k":3},"extra":{"any":[1]},"unknown":{"ignored":true}})");
  EXPECT_EQ(r.name, "c");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.small, 65535);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.ratio, 0.25);
  // "limit" is absent from the text, so the optional was never touched.
  EXPECT_EQ(r.limit, std::nullopt);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.inner.x, "y");
  EXPECT_EQ(r.inner.n, -5);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].x, "2");
  EXPECT_EQ(r.counts.at("k"), 3);
  EXPECT_EQ(Write(r.extra), R"({"any":[1]})");

  // The exact key wins over a case-insensitive one.
  EXPECT_EQ(MustDecode(R"({"Name":"a","name":"b"})").name, "b");
  // The same pair in the other order gives the same answer: position in the text does not decide.
  EXPECT_EQ(MustDecode(R"({"name":"b","NAME":"a"})").name, "b");
  // Null leaves a field as it was; an optional becomes empty.
  auto n = MustDecode(R"({"name":null,"ratio":null,"tags":null})");
  EXPECT_EQ(n.name, "default");
  EXPECT_EQ(n.ratio, std::nullopt);
  // Integers from integral doubles, integer literals and raw numbers.
  EXPECT_EQ(MustDecode(R"({"port":1e2})").port, 100);
  // 2^53 + 1 has no exact double, so this passes because the literal is kept and parsed as an
  // integer.
  EXPECT_EQ(MustDecode(R"({"port":9007199254740993})", {.keep_numbers = true}).port,
            9007199254740993);
  // The lowest int64 is accepted: its literal is parsed with the sign, not as a negated positive
  // number, which would overflow.
  EXPECT_EQ(MustDecode(R"({"port":-9223372036854775808})", {.keep_numbers = true}).port, INT64_MIN);
  // Without `keep_numbers` the 5 is stored as a double and comes back through the integral check.
  EXPECT_EQ(MustDecode(R"({"limit":5})").limit, 5);
  EXPECT_EQ(MustDecode(R"({"port":-0})", {.keep_numbers = true}).port, 0);
  // A null document decodes nothing.
  demo::Record untouched;
  EXPECT_TRUE(Decode(Json(nullptr), untouched));
}

TEST(JsonDecode, Errors) {
  // Each pair is a document and its full error message. A wrong kind prints the kind alone
  // ("number"), a value that does not fit prints the number too. 70000 exceeds uint16's 65535,
  // 2147483648 is one above int32's maximum, and 1e19 is printed in full because plain notation is
  // used below 1e21. An array element's path ends in its index, so "tags.1" is the second tag.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"port":"443"})", "json: cannot unmarshal string into field port of type int64"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field port of type int64"},
      {R"({"port":1e19})",
       "json: cannot unmarshal number 10000000000000000000 into field port of type int64"},
      {R"({"small":70000})", "json: cannot unmarshal number 70000 into field small of type uint16"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field small of type uint16"},
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool"},
      {R"({"name":["x"]})", "json: cannot unmarshal array into field name of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into field tags.1 of type string"},
      {R"({"inner":{"n":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field inner.n of type int32"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"counts":{"k":"v"}})",
       "json: cannot unmarshal string into field counts.k of type int32"},
      {R"({"ratio":"0.5"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& [text, want] : cases) {
    demo::Record r;
    auto st = Decode(Read(text).value(), r);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), want);
  }
  // The first error is reported and the other fields are still read.
  demo::Record r;
  // "port" and "on" both fail; the error for "on" is dropped because one is already held, and
  // "name" is still read.
  auto st = Decode(Read(R"({"port":"x","on":"y","name":"kept"})").value(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into field port of type int64");
  EXPECT_EQ(r.name, "kept");
}

// `doc` is a named variable because the reader points into it.
TEST(JsonDecode, CustomFieldAndFind) {
  Json doc = Read(R"({"Mode":"fast","Level":3})").value();
  RecordReader rr(doc);
  std::string mode;
  // The path given to the callback is built from the key asked for, "mode", not from the
  // document's spelling "Mode".
  rr.Custom("mode", [&](const Json& v, const std::string& path) -> Status {
    if (v != "fast") return Fail(Errorf("{}: unknown mode", path));
    mode = v.get<std::string>();
    return Ok();
  });
  EXPECT_TRUE(rr.Finish());
  EXPECT_EQ(mode, "fast");
  // Lookups still work after Finish(), which changes nothing in the reader.
  ASSERT_NE(rr.Find("LEVEL"), nullptr);
  EXPECT_EQ(rr.Find("missing"), nullptr);
  // Case folding is Unicode's simple folding: the Kelvin sign matches "k".
  Json kelvin = Read("{\"\u212aind\":1}").value();
  EXPECT_NE(RecordReader(kelvin).Find("kind"), nullptr);
}

}  // namespace
}  // namespace kit::json
