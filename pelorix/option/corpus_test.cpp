// The platform documents under tests/fixtures/config decode and encode to a fixed point, and
// mutated copies fail with the expected messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pelorix/option/options.h"

namespace pelorix::option {
namespace {

// Binary mode keeps the bytes exactly as stored. A file that can't be opened raises no error here
// and gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CorpusTest : public ::testing::Test {
 protected:
  // Folds the result into one string, so a single EXPECT_EQ covers success and failure and prints
  // the real message on a mismatch.
  std::string Decode(std::string_view text, Options& o) {
    auto st = o.UnmarshalJSONContext(ctx_, text);
    return st ? "<ok>" : st.error().Message();
  }
  BuiltinRegistries registries_;
  // Built from registries_, and members initialise in declaration order, so this must stay below
  // it.
  DecodeContext ctx_ = registries_.Context();
};

TEST_F(CorpusTest, EveryDocumentDecodesAndReencodesToAFixedPoint) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QV_CONFIG_FIXTURES)) {
    if (entry.path().extension() != ".json") continue;
    ++count;
    Options first;
    ASSERT_EQ(Decode(ReadFile(entry.path()), first), "<ok>") << entry.path();
    auto once = first.MarshalJSON();
    ASSERT_TRUE(once) << entry.path() << ": " << once.error().Message();
    Options second;
    ASSERT_EQ(Decode(*once, second), "<ok>") << *once;
    // Compares the second encoding with the first, not with the file, because decoding rewrites
    // some input. A legacy DNS server address, for example, comes back out as a typed server.
    EXPECT_EQ(*second.MarshalJSON(), *once) << entry.path();
  }
  // Without this floor the test would pass with nothing checked if the directory held no .json
  // files.
  EXPECT_GE(count, 4);
}

TEST_F(CorpusTest, MutatedDocumentsFailWithTheirMessages) {
  // The value is JSON text, so a string carries its own quotes inside the raw literal. The error
  // must match in full, not just in part.
  struct {
    std::string file, pointer, value, error;
  } cases[] = {
      {"mixed.json", "/inbounds/0/listen_port", R"("x")",
       "json: cannot unmarshal string into field listen_port of type uint16"},
      {"mixed.json", "/outbounds/0/type", R"("nope")", "unknown outbound type: nope"},
      {"mixed.json", "/outbounds/1/tag", R"("proxy")", "duplicate outbound/endpoint tag: proxy"},
      {"mixed.json", "/route/rules/1/action", R"("teleport")", "unknown rule action: teleport"},
      {"mixed.json", "/log/colour", "true", "json: unknown field \"colour\""},
      {"tun.json", "/inbounds/0/bogus", "1", "json: unknown field \"bogus\""},
      {"tun.json", "/route/rule_set/2/url", R"("https://rules.example.net/ads")", "missing format"},
      {"tun.json", "/dns/servers/0/type", R"("quic")", "unknown transport type: quic"},
      {"tun.json", "/route/rules/8/method", R"("DROP")", "unknown reject method: DROP"},
      {"tun.json", "/dns/rules/2/action", R"("sniff")", "unknown DNS rule action: sniff"},
      {"outbounds.json", "/outbounds/8/transport/type", R"("grpc")",
       "json: unknown field \"path\""},
      {"outbounds.json", "/outbounds/1/server", R"("x")", "json: unknown field \"server\""},
      {"outbounds.json", "/outbounds/0/connect_timeout", R"("5")",
       "time: missing unit in duration \"5\""},
      {"outbounds.json", "/outbounds/5/udp_over_tcp", R"({"enabled":true,"x":1})",
       "json: unknown field \"x\""},
      {"outbounds.json", "/outbounds/0/domain_strategy", "1",
       "json: cannot unmarshal number into value of type string"},
      {"dns-legacy.json", "/dns/servers/6/address", R"("rcode://teapot")", "unknown rcode: teapot"},
      {"dns-legacy.json", "/dns/final", R"("block")",
       "final DNS server block is a legacy rcode server"},
      {"dns-legacy.json", "/dns/servers/2/address", R"("ftp://x")",
       "unsupported DNS server scheme: ftp"},
  };
  for (const auto& c : cases) {
    // Each case reads the file again, so an earlier mutation can't leak into a later one. The
    // assignment below replaces a value or adds a new key, as with /log/colour.
    auto doc = ReadDocument(ReadFile(std::filesystem::path(QV_CONFIG_FIXTURES) / c.file));
    ASSERT_TRUE(doc) << c.file;
    (*doc)[Json::json_pointer(c.pointer)] = *ReadDocument(c.value);
    Options o;
    // A mismatch doesn't stop the loop, so the file and pointer are printed to tell the cases
    // apart.
    EXPECT_EQ(Decode(WriteDocument(*doc), o), c.error) << c.file << " " << c.pointer;
  }
}

}  // namespace
}  // namespace pelorix::option
