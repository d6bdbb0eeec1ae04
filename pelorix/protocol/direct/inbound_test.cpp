// The "direct" inbound forwards to its override destination, over TCP and UDP.
#include "pelorix/protocol/direct/inbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "kit/async/runtime.h"
#include "kit/url/ip.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/router.h"

namespace pelorix::protocol::direct {
namespace {

// Records what is routed; answers streams with "ok\n" and echoes the first datagram of a flow
// as a reply from the address it was sent to.
class EchoRouter final : public adapter::ConnectionRouterEx {
 public:
  void RouteConnectionEx(adapter::ContextPtr ctx, kit::net::ConnPtr conn,
                         adapter::InboundContext md, adapter::CloseHandler) override {
    Record(md);
    kit::async::Spawn(adapter::LoopOf(ctx, conn.get()),
                      [](kit::net::ConnPtr c) -> adapter::Task<void> {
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

sockaddr_in To(const kit::net::Socksaddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.Port());
  ::inet_pton(AF_INET, a.Addr().ToString().c_str(), &s.sin_addr);
  return s;
}

std::string Fetch(const kit::net::Socksaddr& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = To(to);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends one datagram and returns the reply and the address it came from.
std::pair<std::string, std::string> Echo(const kit::net::Socksaddr& to) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = To(to);
  ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[64];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  ::close(fd);
  if (n <= 0) return {};
  return {std::string(buf, static_cast<size_t>(n)),
          std::string(inet_ntoa(src.sin_addr)) + ":" + std::to_string(ntohs(src.sin_port))};
}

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
  Inbound in(kit::async::Context::Background(), &router, log::NopFactory()->NewLogger("direct"),
             "fwd", o);
  ASSERT_TRUE(in.Start(adapter::StartStage::kStart));
  const kit::net::Socksaddr tcp = in.TCPAddr(), udp = in.UDPAddr();
  EXPECT_EQ(Fetch(tcp), "ok\n");
  auto [reply, from] = Echo(udp);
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
