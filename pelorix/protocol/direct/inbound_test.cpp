// The "direct" inbound forwards to its override destination, over TCP and UDP.
#include "pelorix/protocol/direct/inbound.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/url/ip.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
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

// Holds every connection and flow until it is closed.
class HoldingRouter final : public adapter::ConnectionRouterEx {
 public:
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr, kit::net::ConnPtr conn,
                                            adapter::InboundContext) override {
    std::array<std::byte, 64> buf;
    while (co_await conn->Read(buf)) {
    }
    conn->Close();
    co_return kit::Error();
  }
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr, kit::net::PacketConnPtr conn,
                                                  adapter::InboundContext) override {
    std::array<std::byte, 64> buf;
    while (co_await conn->ReadFrom(buf)) {
    }
    co_return kit::Error();
  }
};

// A connection and a UDP flow are live in the instance's registry while they are served, and
// closing the registry ends both: the client sees its stream end.
TEST(DirectInboundRegistryTest, ClosingTheRegistryEndsConnectionsAndFlows) {
  auto registry = adapter::ConnectionRegistry::New();
  auto services = std::make_shared<adapter::Services>();
  services->connections = registry;
  auto ctx = adapter::WithServices(qv::testing::WithPartsRuntime(), services);
  HoldingRouter router;
  option::DirectInboundOptions o;
  o.listen.listen = *kit::url::ParseAddr("127.0.0.1");
  Inbound in(ctx, &router, log::NopFactory()->NewLogger("direct"), "fwd", o);
  ASSERT_TRUE(in.Start(adapter::StartStage::kStart));

  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = qv::testing::SockaddrV4(in.TCPAddr());
  ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in udp_to = qv::testing::SockaddrV4(in.UDPAddr());
  ASSERT_EQ(::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&udp_to), sizeof udp_to), 1);
  for (int i = 0; i < 500 && registry->Count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(registry->Count(), 2u);

  // Close ends every entry without waiting for them: each leaves the registry as its serving
  // ends, on its own loop.
  registry->Close();
  for (int i = 0; i < 500 && registry->Count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(registry->Count(), 0u);
  char buf[8];
  EXPECT_EQ(::recv(tcp, buf, sizeof buf, 0), 0);  // the end of the stream, not a time-out
  ::close(tcp);
  ::close(udp);
  (void)in.Close();
}

}  // namespace
}  // namespace pelorix::protocol::direct
