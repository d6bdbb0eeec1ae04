// Building the "shadowtls" outbound from its options, and what it refuses to dial. The protocol
// against a server is tested in tests/integration/shadowtls_test.cpp.
#include "pelorix/protocol/shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "tests/support/proxy_instance.h"

namespace pelorix::protocol::shadowtls {
namespace {

// Adds the shadowtls type to the shared base registries. The function itself is handed to
// ProxyInstance::Start, so registration must finish before the returned set is used to parse the
// JSON.
box::Registries Registries() {
  auto r = qv::testing::BaseRegistries();
  RegisterOutbound(*r.outbound);
  return r;
}

// The fragment is pasted straight after the port digit, so it must start with a comma and close
// what it opens, except the outermost object: ,"version":1 gives ..."server_port":1,"version":1}.
std::string Outbound(const std::string& rest) {
  return R"({"type":"shadowtls","tag":"proxy","server":"127.0.0.1","server_port":1)" + rest + "}";
}

// Deliberately left open: a case appends more TLS fields or just "}" to end the tls object, and
// Outbound() then adds the brace of the outbound itself.
constexpr const char* kTLS = R"(,"tls":{"enabled":true,"server_name":"a.example")";

TEST(ShadowTLSOutbound, ConstructionErrors) {
  // The two braces at the end close reality and then tls, so the case that uses this fragment adds
  // none.
  const std::string reality =
      R"(,"utls":{"enabled":true},"reality":{"enabled":true,)"
      R"("public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","short_id":""}})";
  // Pairs of option fragment and expected error text. The bad version numbers come with an enabled
  // tls block, so the TLS check cannot be what rejects them.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"version":2,"password":"x")", "TLS required"},
      {R"(,"version":3,"password":"x","tls":{"enabled":false,"server_name":"a.example"})",
       "TLS required"},
      {std::string(R"(,"version":4)") + kTLS + "}", "unknown protocol version: 4"},
      {std::string(R"(,"version":-1)") + kTLS + "}", "unknown protocol version: -1"},
      {std::string(R"(,"version":3,"password":"x")") + kTLS + reality,
       "unsupported usage for reality"},
      {std::string(R"(,"version":2)") + kTLS + R"(,"cipher_suites":["bogus"]})",
       "unknown cipher_suite: bogus"},
      {std::string(R"(,"version":3)") + kTLS + R"(,"utls":{"enabled":true,"fingerprint":"x"}})",
       "unknown uTLS fingerprint: x"},
  };
  for (const auto& [json, error] : cases) {
    auto instance = qv::testing::ProxyInstance::Start(Outbound(json), Registries, false);
    ASSERT_FALSE(instance) << json;
    // Matched as a substring, so context added around the error does not break the case.
    EXPECT_NE(instance.error().Message().find(error), std::string::npos)
        << json << ": " << instance.error().Message();
  }
}

// Bridges the coroutine interface to a plain test body. RunSync hands back the finished result, so
// what the lambda captures by reference outlives the coroutine.
kit::Result<adapter::ConnPtr> Dial(const adapter::OutboundPtr& out, const std::string& network) {
  return kit::async::RunSync(kit::async::Context::Background(),
                             [&]() -> kit::async::Task<kit::Result<adapter::ConnPtr>> {
                               co_return co_await out->DialContext(
                                   kit::async::Context::Background(), network,
                                   kit::net::Socksaddr::FromFqdn("a.example", 53));
                             });
}

// Covers an omitted version as well as 1, 2 and 3. A refused dial must come back as an error
// result, with nothing listening at the server address needed.
TEST(ShadowTLSOutbound, BuildsEveryVersionAndDialsStreamsOnly) {
  for (const std::string& rest : std::vector<std::string>{
           std::string(kTLS) + R"(,"min_version":"1.3"})",
           std::string(R"(,"version":1)") + kTLS + R"(,"max_version":"1.3"})",
           std::string(R"(,"version":2,"password":"x")") + kTLS + "}",
           std::string(R"(,"version":3,"password":"x")") + kTLS + "}",
           std::string(R"(,"version":3,"password":"x","detour":"other")") + kTLS +
               R"(,"utls":{"enabled":true}})"}) {
    auto instance = qv::testing::ProxyInstance::Start(Outbound(rest), Registries, false);
    ASSERT_TRUE(instance) << rest << ": " << instance.error().Message();
    auto out = (*instance)->Proxy();
    EXPECT_EQ(out->Type(), "shadowtls");
    EXPECT_EQ(out->Network(), std::vector<std::string>{"tcp"});
    // Read off the fragment, so one expectation serves the case with a detour and those without.
    const bool detour = rest.find("detour") != std::string::npos;
    EXPECT_EQ(out->Dependencies(), detour ? std::vector<std::string>{"other"}
                                          : std::vector<std::string>{});
    for (const char* network : {"udp", "udp4", "ip"}) {
      auto conn = Dial(out, network);
      ASSERT_FALSE(conn) << network;
      EXPECT_EQ(conn.error().Message(), "invalid argument") << network;
    }
    // The packet interface has no network argument to reject, so it must refuse by itself with the
    // same error.
    auto pc = kit::async::RunSync(
        kit::async::Context::Background(),
        [&]() -> kit::async::Task<kit::Result<adapter::PacketConnPtr>> {
          co_return co_await out->ListenPacket(kit::async::Context::Background(),
                                               kit::net::Socksaddr::FromFqdn("a.example", 53));
        });
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().Message(), "invalid argument");
  }
}

}  // namespace
}  // namespace pelorix::protocol::shadowtls
