/*
 * Pins down the option grammar and the plugin factory through their public functions. The grammar
 * tests feed option text to ParsePluginOptions and read it back with Get, or compare the exact
 * error text. The factory test goes through CreatePlugin, where a parse error, an unknown name and
 * a constructor's refusal each surface as a message.
 */
#include <gtest/gtest.h>

#include "pelorix/transport/sip003/sip003.h"

namespace pelorix::transport::sip003 {
namespace {

TEST(ParsePluginOptionsTest, Grammar) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // key, first value
  };
  // A flag with no equals sign gets the value 1. Only the first unescaped equals sign splits, so
  // k\=ey=v=w gives key k=ey and value v=w. A repeated key keeps its first value in front, and a
  // trailing semicolon adds no empty key.
  const Case cases[] = {
      {"", {}},
      {"obfs=tls;obfs-host=a.example", {{"obfs", "tls"}, {"obfs-host", "a.example"}}},
      {"tls", {{"tls", "1"}}},
      {"tls=0", {{"tls", "0"}}},
      {"host=", {{"host", ""}}},
      {"path=/a\\;b;mux=0", {{"path", "/a;b"}, {"mux", "0"}}},
      {"k\\=ey=v=w", {{"k=ey", "v=w"}}},
      {"mode=quic;mode=websocket", {{"mode", "quic"}}},
      {"a=1;", {{"a", "1"}}},
      {"a\\\\=b", {{"a\\", "b"}}},
  };
  for (const auto& c : cases) {
    auto args = ParsePluginOptions(c.text);
    ASSERT_TRUE(args) << c.text << ": " << args.error().Message();
    for (const auto& [k, v] : c.want) {
      auto [got, ok] = args->Get(k);
      EXPECT_TRUE(ok) << c.text << " " << k;
      EXPECT_EQ(got, v) << c.text << " " << k;
    }
  }
  EXPECT_FALSE(ParsePluginOptions("").value().Get("x").second);
}

TEST(ParsePluginOptionsTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"a;;b", R"(empty key in "")"},
      {"=v", R"(empty key in "")"},
      {"a=b\\", R"(nothing following final escape in "b\\")"},
      {"x\\", R"(nothing following final escape in "x\\")"},
  };
  for (const auto& [text, message] : cases) {
    auto args = ParsePluginOptions(text);
    ASSERT_FALSE(args) << text;
    EXPECT_EQ(args.error().Message(), message) << text;
  }
}

TEST(CreatePluginTest, NamesAndModes) {
  auto ctx = kit::async::Context::Background();
  const auto server = kit::net::Socksaddr::FromFqdn("ss.example", 8388);
  EXPECT_EQ(CreatePlugin(ctx, "Obfs-Local", "", nullptr, nullptr, server).error().Message(),
            "plugin not found: Obfs-Local");
  // Construction succeeds with a null router and dialer, so these cases need no network.
  EXPECT_TRUE(CreatePlugin(ctx, "obfs-local", "", nullptr, nullptr, server));
  EXPECT_TRUE(CreatePlugin(ctx, "obfs-local", "obfs=tls", nullptr, nullptr, server));
  EXPECT_EQ(CreatePlugin(ctx, "obfs-local", "obfs=TLS", nullptr, nullptr, server)
                .error()
                .Message(),
            "unknown obfs mode TLS");
  EXPECT_EQ(CreatePlugin(ctx, "v2ray-plugin", "mux=ab", nullptr, nullptr, server)
                .error()
                .Message(),
            R"(parse mux value: strconv.Atoi: parsing "ab": invalid syntax)");
  EXPECT_EQ(CreatePlugin(ctx, "obfs-local", "a=\\", nullptr, nullptr, server).error().Message(),
            R"(parse plugin_opts: nothing following final escape in "\\")");
}

}  // namespace
}  // namespace pelorix::transport::sip003
