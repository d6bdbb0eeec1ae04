// The redirect and transparent-proxy inbounds inside a network namespace made by the test,
// with nftables diverting the namespace's own traffic to them.
#include "pelorix/protocol/redirect/redirect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "kit/async/runtime.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/router.h"
#include "tests/support/command.h"
#include "tests/support/echo_router.h"
#include "tests/support/netns.h"
#include "tests/support/program.h"
#include "tests/support/runtime.h"

namespace pelorix::protocol::redirect {
namespace {

// The nft rules in the tests below spell this port out as ":12345", so the two must change
// together.
constexpr uint16_t kPort = 12345;

using qv::testing::EchoRouter;

// The parse result is dereferenced unchecked, so ip must be a valid address literal and not a host
// name.
kit::net::Socksaddr At(const char* ip, uint16_t port) {
  return {*kit::net::IpAddr::Parse(ip), port};
}

// The whole test process enters one namespace before its event loops start, so that every
// socket the inbounds open (reply sockets on the loops included) belongs to it.
class RedirectTest : public ::testing::Test {
 protected:
  // Each early return leaves ns_ null, which SetUp turns into a skipped test. ns_ is set last,
  // once the links are up and the process has entered the namespace, so a non-null ns_ stands for
  // the whole setup.
  static void SetUpTestSuite() {
    if (!qv::testing::NetNsUnavailableReason().empty() || !qv::testing::HaveProgram("nft")) return;
    auto ns = qv::testing::NetNs::Create();
    if (!ns) return;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
             {"ip", "link", "set", "d1", "up"},
             {"ip", "addr", "add", "10.9.9.1/24", "dev", "d0"},
             {"ip", "link", "set", "d0", "up"},
             {"ip", "route", "add", "192.0.2.0/24", "dev", "d0"},
         }) {
      if (!(*ns)->Run(cmd)) return;
    }
    // Opened before the switch, because this path names the namespace the process is in at that
    // moment; teardown needs the old one to return to.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!qv::testing::EnterNetNs((*ns)->Name())) return;
    ns_ = ns->release();
  }
  static void TearDownTestSuite() {
    // Tested apart from ns_, since home_ is already open when entering the namespace fails. The
    // thread goes back home before the namespace object is deleted.
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
      home_ = -1;
    }
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!ns_) GTEST_SKIP() << "needs network namespaces and nft";
  }
  // The namespace is shared by the whole suite, so rules left here would divert the traffic of the
  // next test.
  void TearDown() override {
    if (ns_) (void)ns_->Run({"nft", "flush ruleset"});
  }
  // A failed ASSERT_TRUE returns from this helper only; the failure is recorded and the calling
  // test runs on.
  void Nft(const std::string& script) {
    auto r = ns_->Run({"nft", script});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The wildcard address lets one listener take both diverted connections and the one made
  // straight to 127.0.0.1.
  option::ListenOptions Listen() {
    option::ListenOptions l;
    l.listen = *kit::url::ParseAddr("0.0.0.0");
    l.listen_port = kPort;
    return l;
  }

  static inline qv::testing::NetNs* ns_ = nullptr;
  static inline int home_ = -1;
  EchoRouter router_;
  log::ContextLoggerPtr logger_ = log::NopFactory()->NewLogger("inbound");
};

TEST_F(RedirectTest, RedirectedConnectionCarriesItsOriginalDestination) {
  Nft("add table ip t");
  // Client and inbound share the namespace, and locally made packets leave through the output
  // hook, so the NAT chain sits there and not in prerouting.
  Nft("add chain ip t out { type nat hook output priority -100; }");
  Nft("add rule ip t out ip daddr 192.0.2.1 tcp dport 80 redirect to :12345");
  {
    option::RedirectInboundOptions o;
    o.listen = Listen();
    auto in = NewRedirectWithRouter(qv::testing::WithPartsRuntime(), &router_, logger_, "r", o);
    ASSERT_TRUE(in->Start(adapter::StartStage::kStart));
    EXPECT_EQ(qv::testing::FetchTcp(At("192.0.2.1", 80)), "ok\n");
    // Reached without a packet-filter rule: no original destination, the connection is closed.
    EXPECT_EQ(qv::testing::FetchTcp(At("127.0.0.1", kPort)), "");
    (void)in->Close();
  }
  // Two connections were made but one entry is expected: the direct one must be closed before it
  // reaches the router.
  auto seen = router_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inbound_type, "redirect");
  EXPECT_EQ(seen[0].destination.ToString(), "192.0.2.1:80");
}

TEST_F(RedirectTest, TransparentProxyReceivesTcpAndUdpForTheirOriginalDestinations) {
  // Packets with mark 1 use table 100, whose single route calls every IPv4 address local on lo.
  // That brings the namespace's own outgoing packets back in through prerouting.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "rule", "add", "fwmark", "1", "lookup", "100"},
           {"ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"},
       }) {
    auto r = ns_->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  Nft("add table ip t");
  Nft("add chain ip t pre { type filter hook prerouting priority mangle; }");
  Nft("add rule ip t pre ip daddr 192.0.2.0/24 meta l4proto { tcp, udp } tproxy to :12345 "
      "meta mark set 1 accept");
  // A chain of type route makes the kernel repeat the route lookup when the mark changes; a filter
  // chain would leave the packet on its way to d0.
  Nft("add chain ip t out { type route hook output priority mangle; }");
  Nft("add rule ip t out ip daddr 192.0.2.0/24 meta l4proto { tcp, udp } meta mark set 1");
  std::string from;
  {
    option::TProxyInboundOptions o;
    o.listen = Listen();
    auto in = NewTProxyWithRouter(qv::testing::WithPartsRuntime(), &router_, logger_, "t", o);
    auto started = in->Start(adapter::StartStage::kStart);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(qv::testing::FetchTcp(At("192.0.2.7", 443)), "ok\n");
    std::string reply;
    std::tie(reply, from) = qv::testing::PingUdp(At("192.0.2.8", 5353));
    EXPECT_EQ(reply, "ping");
    (void)in->Close();
  }
  // The reply comes from the address the client sent to.
  EXPECT_EQ(from, "192.0.2.8:5353");
  auto seen = router_.Seen();
  // The TCP fetch finishes before the UDP ping starts, so the order of the entries is fixed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].inbound_type, "tproxy");
  EXPECT_EQ(seen[0].destination.ToString(), "192.0.2.7:443");
  EXPECT_EQ(seen[1].destination.ToString(), "192.0.2.8:5353");
}

}  // namespace
}  // namespace pelorix::protocol::redirect
