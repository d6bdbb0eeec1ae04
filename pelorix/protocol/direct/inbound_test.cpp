// The "direct" inbound forwards to its override destination, over TCP and UDP.
#include "pelorix/protocol/direct/inbound.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "kit/async/runtime.h"
#include "kit/url/ip.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/router.h"
#include "tests/support/echo_router.h"
#include "tests/support/runtime.h"

namespace pelorix::protocol::direct {
namespace {

using qv::testing::EchoRouter;

struct Case {
  const char* name;
  const char* override_address;
  uint16_t override_port;
  const char* want;  // "{port}" stands for the inbound's own port
};

class DirectInboundTest : public ::testing::TestWithParam<Case> {};

TEST_P(DirectInboundTest, RoutesToTheOverrideAndRepliesFromItsOwnAddress) {
  const Case c = GetParam();
  EchoRouter router;
  option::DirectInboundOptions o;
  o.listen.listen = *kit::url::ParseAddr("127.0.0.1");
  o.override_address = c.override_address;
  o.override_port = c.override_port;
  Inbound in(qv::testing::WithPartsRuntime(), &router, log::NopFactory()->NewLogger("direct"),
             "fwd", o);
  ASSERT_TRUE(in.Start(adapter::StartStage::kStart));
  const kit::net::Socksaddr tcp = in.TCPAddr(), udp = in.UDPAddr();
  EXPECT_EQ(qv::testing::FetchTcp(tcp), "ok\n");
  auto [reply, from] = qv::testing::PingUdp(udp);
  EXPECT_EQ(reply, "ping");
  EXPECT_EQ(from, udp.ToString());  // the client only ever sees the inbound's own address
  (void)in.Close();
  std::string want = c.want;
  auto seen = router.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string w = want;
    if (auto at = w.find("{port}"); at != std::string::npos) {
      w.replace(at, 6, std::to_string((i == 0 ? tcp : udp).Port()));
    }
    EXPECT_EQ(seen[i].inbound_type, "direct");
    EXPECT_EQ(seen[i].destination.ToString(), w) << c.name << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Overrides, DirectInboundTest,
    ::testing::Values(Case{"address_and_port", "1.1.1.1", 53, "1.1.1.1:53"},
                      Case{"port_only", "", 8080, "127.0.0.1:8080"},
                      Case{"name_only", "example.org", 0, "example.org:{port}"},
                      Case{"none", "", 0, "127.0.0.1:{port}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::protocol::direct
