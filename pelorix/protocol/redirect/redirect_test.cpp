// The redirect and transparent-proxy inbounds inside a network namespace made by the test,
// with nftables diverting the namespace's own traffic to them.
#include "pelorix/protocol/redirect/redirect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kit/async/runtime.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/router.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/program.h"

namespace pelorix::protocol::redirect {
namespace {

constexpr uint16_t kPort = 12345;

// Answers every connection with "ok\n" and echoes the first datagram of every flow.
class EchoRouter final : public adapter::ConnectionRouterEx {
 public:
  void RouteConnectionEx(adapter::ContextPtr ctx, kit::net::ConnPtr conn,
                         adapter::InboundContext md, adapter::CloseHandler) override {
    Record(md);
    kit::async::Spawn(adapter::LoopOf(ctx, conn.get()), [](kit::net::ConnPtr c) -> adapter::Task<void> {
      static const char kOk[] = "ok\n";
      (void)co_await c->Write(std::as_bytes(std::span(kOk, 3)));
      c->Close();
    }(conn));
  }
  void RoutePacketConnectionEx(adapter::ContextPtr ctx, kit::net::PacketConnPtr conn,
                               adapter::InboundContext md, adapter::CloseHandler) override {
    Record(md);
    kit::async::Spawn(adapter::LoopOf(ctx), [](kit::net::PacketConnPtr c) -> adapter::Task<void> {
      std::vector<std::byte> buf(2048);
      auto p = co_await c->ReadFrom(buf);
      if (p) (void)co_await c->WriteTo(std::span(buf).first(p->size), p->from);
    }(conn));
  }
  std::vector<adapter::InboundContext> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(const adapter::InboundContext& md) {
    std::lock_guard lock(mu_);
    seen_.push_back(md);
  }
  std::mutex mu_;
  std::vector<adapter::InboundContext> seen_;
};

sockaddr_in To(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Connects and reads to the end ("" when the connection could not be made).
std::string Fetch(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = To(ip, port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Echo(const char* ip, uint16_t port, std::string* from) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = To(ip, port);
  ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[64];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  ::close(fd);
  if (n <= 0) return "";
  *from = std::string(inet_ntoa(src.sin_addr)) + ":" + std::to_string(ntohs(src.sin_port));
  return std::string(buf, static_cast<size_t>(n));
}

// The whole test process enters one namespace before its event loops start, so that every
// socket the inbounds open (reply sockets on the loops included) belongs to it.
class RedirectTest : public ::testing::Test {
 protected:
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
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!qv::testing::EnterNetNs((*ns)->Name())) return;
    ns_ = ns->release();
  }
  static void TearDownTestSuite() {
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
  void TearDown() override {
    if (ns_) (void)ns_->Run({"nft", "flush ruleset"});
  }
  void Nft(const std::string& script) {
    auto r = ns_->Run({"nft", script});
    ASSERT_TRUE(r) << r.error().Message();
  }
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
  Nft("add chain ip t out { type nat hook output priority -100; }");
  Nft("add rule ip t out ip daddr 192.0.2.1 tcp dport 80 redirect to :12345");
  {
    option::RedirectInboundOptions o;
    o.listen = Listen();
    auto in = NewRedirectWithRouter(kit::async::Context::Background(), &router_, logger_, "r", o);
    ASSERT_TRUE(in->Start(adapter::StartStage::kStart));
    EXPECT_EQ(Fetch("192.0.2.1", 80), "ok\n");
    // Reached without a packet-filter rule: no original destination, the connection is closed.
    EXPECT_EQ(Fetch("127.0.0.1", kPort), "");
    (void)in->Close();
  }
  auto seen = router_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inbound_type, "redirect");
  EXPECT_EQ(seen[0].destination.ToString(), "192.0.2.1:80");
}

TEST_F(RedirectTest, TransparentProxyReceivesTcpAndUdpForTheirOriginalDestinations) {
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
  Nft("add chain ip t out { type route hook output priority mangle; }");
  Nft("add rule ip t out ip daddr 192.0.2.0/24 meta l4proto { tcp, udp } meta mark set 1");
  std::string from;
  {
    option::TProxyInboundOptions o;
    o.listen = Listen();
    auto in = NewTProxyWithRouter(kit::async::Context::Background(), &router_, logger_, "t", o);
    auto started = in->Start(adapter::StartStage::kStart);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(Fetch("192.0.2.7", 443), "ok\n");
    EXPECT_EQ(Echo("192.0.2.8", 5353, &from), "ping");
    (void)in->Close();
  }
  // The reply comes from the address the client sent to.
  EXPECT_EQ(from, "192.0.2.8:5353");
  auto seen = router_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].inbound_type, "tproxy");
  EXPECT_EQ(seen[0].destination.ToString(), "192.0.2.7:443");
  EXPECT_EQ(seen[1].destination.ToString(), "192.0.2.8:5353");
}

}  // namespace
}  // namespace pelorix::protocol::redirect
