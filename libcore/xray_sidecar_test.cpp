// The desktop's sidecar: one at a time, its document completed before the engine reads it, and
// the credentials of each start handed to the platform's SOCKS outbound.
#include "libcore/xray_sidecar.h"

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace libcore {
namespace {

using kit::json::Json;

// Comments, a private-address rule and an "env" entry: what the engine gets is completed first.
const char* kDocument = R"(// a stored document
{"log":{"loglevel":"none"},"env":{"GOMEMLIMIT":"67108864"},
 "inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":0,"protocol":"socks"}],
 "outbounds":[{"tag":"proxy","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],
 "routing":{"rules":[{"ip":"!geoip:private","outboundTag":"proxy"}, # not private
                     {"network":"tcp,udp","outboundTag":"direct"}]}})";

// Takes the process-wide sidecar through two full runs. The refused second start must leave the
// first run intact, since its access is read afterwards.
TEST(XraySidecar, OneAtATimeWithFreshCredentials) {
  ASSERT_TRUE(StartXraySidecar(kDocument));
  auto again = StartXraySidecar(kDocument);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "xray sidecar already running");
  SidecarAccess first = RunningSidecarAccess();
  // An assertion that ends the test, because ports[0] is read next. The document asks for port 0,
  // so a value above 0 shows that the port really bound is reported.
  ASSERT_EQ(first.ports.size(), 1u);
  EXPECT_GT(first.ports[0], 0);
  EXPECT_EQ(first.credentials.username.size(), 16u);
  EXPECT_EQ(first.credentials.password.size(), 32u);
  EXPECT_TRUE(StopXraySidecar());
  // The second stop finds nothing running and still succeeds.
  EXPECT_TRUE(StopXraySidecar());
  EXPECT_TRUE(RunningSidecarAccess().ports.empty());

  ASSERT_TRUE(StartXraySidecar(kDocument));
  EXPECT_NE(RunningSidecarAccess().credentials.password, first.credentials.password);
  // The sidecar is shared by all tests in the process, so each test that starts it has to stop it
  // again.
  EXPECT_TRUE(StopXraySidecar());
}

// The engine refuses the document inside its Start, so the error passes through StartXraySidecar
// unchanged and no state is set. The outbound has no tag, and the message names it "outbound-1".
TEST(XraySidecar, EngineErrorsStartNothing) {
  auto st = StartXraySidecar(R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[
      {"address":"a","port":1,"users":[{"id":"u"}]}]},"streamSettings":{"network":"hysteria"}}]})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sidecar: outbound \"outbound-1\": transport \"hysteria\" is "
                                  "not supported");
  EXPECT_TRUE(RunningSidecarAccess().ports.empty());
  // Succeeds as a stop with nothing running, since the failed start never set the running flag.
  EXPECT_TRUE(StopXraySidecar());
}

TEST(XraySidecar, CredentialsGoToTheOutboundsThatLeadToTheSidecar) {
  SidecarAccess access{{"u", "p"}, {2081}};
  struct Case {
    std::string outbound;
    bool given;
  };
  // Each refused row breaks one condition: another port, an address that is not loopback, a user
  // already set, or a type other than socks.
  const std::vector<Case> cases = {
      {R"({"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":2081,"version":"5"})",
       true},
      {R"({"type":"socks","tag":"proxy","server":"localhost","server_port":2081})", true},
      {R"({"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":2082})", false},
      {R"({"type":"socks","tag":"proxy","server":"192.0.2.1","server_port":2081})", false},
      {R"({"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":2081,"username":"x"})",
       false},
      {R"({"type":"http","tag":"proxy","server":"127.0.0.1","server_port":2081})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    const std::string config = R"({"outbounds":[)" + c.outbound + "]}";
    const std::string out = WithSidecarCredentials(config, access);
    Json o = (*kit::json::Read(out))["outbounds"][0];
    if (c.given) {
      EXPECT_EQ(o["username"], "u");
      EXPECT_EQ(o["password"], "p");
    } else {
      // Compares the whole text, so even a harmless reformatting of an untouched configuration
      // would fail.
      EXPECT_EQ(out, config);
    }
  }
  EXPECT_EQ(WithSidecarCredentials("not json", access), "not json");
  // Empty access returns before the text is parsed, whereas the line above gets as far as the
  // parser and fails there.
  EXPECT_EQ(WithSidecarCredentials(R"({"outbounds":[]})", {}), R"({"outbounds":[]})");
}

}  // namespace
}  // namespace libcore
