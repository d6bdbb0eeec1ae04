// The "wireguard" endpoint in a whole platform instance: wireguard-go (another namespace) opens
// connections through the tunnel, and our router sends them on with the direct outbound to a
// site in a third namespace. The endpoint's own tunnel address and this host's own addresses
// stay out of the peer's reach.
#include <gtest/gtest.h>

#include <fstream>

#include "kit/async/runtime.h"
#include "kit/text/base64.h"
#include "kit/wireguard/crypto.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/wireguard/wireguard.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wireguard_go.h"

namespace {

namespace qt = qv::testing;
namespace wg = kit::wireguard;

std::string B64(const wg::Key& k) {
  return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
}

// A platform instance on loops of its own. A loop thread keeps the network namespace it was
// started in, and each test runs its instance in a namespace of its own: the process's shared
// loops, started by whichever test used them first, would open this test's sockets in that
// test's namespace. So the loops are made by the thread that makes the instance, and end with it.
struct Instance {
  // First, so that it goes last: the instance may still hold tasks on its loops.
  std::shared_ptr<kit::async::Runtime> runtime;
  std::shared_ptr<pelorix::box::Box> box;

  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Closed here too when a failed assertion leaves the test body early.
  ~Instance() {
    if (box) (void)box->Close();
    box.reset();
  }
};

// The instance of the whole document `config`, with the direct and mixed types and WireGuard's,
// started on two loops made in the calling thread's namespace.
kit::Result<std::unique_ptr<Instance>> StartBox(const std::string& config) {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::direct::RegisterOutbound(*r.outbound);
  p::protocol::wireguard::RegisterOutbound(*r.outbound);
  p::protocol::wireguard::RegisterEndpoint(*r.endpoint);
  auto ctx = p::box::Context(kit::async::Context::Background(), std::move(r));
  KIT_ASSIGN_OR_RETURN(auto options, p::box::DecodeOptions(ctx, config));
  auto out = std::make_unique<Instance>();
  out->runtime = std::make_shared<kit::async::Runtime>(2);
  p::box::BoxOptions o;
  o.runtime = out->runtime;
  o.options = std::move(options);
  o.context = ctx;
  KIT_ASSIGN_OR_RETURN(out->box, p::box::Box::New(std::move(o)));
  KIT_TRY(out->box->Start());
  return out;
}

TEST(WireGuardEndpoint, PeersConnectionsAreRoutedButNotToThisHost) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string ifname = "wge" + std::to_string(getpid() % 100000);
  auto peer = qt::WireGuardGoPeer::Start(
      "10.79.0", ifname, B64(their_key), B64(wg::PublicKeyOf(our_key)),
      {"endpoint", "10.79.0.1:41830", "allowed-ips", "10.9.0.2/32,10.80.0.0/24"});
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ours = (*peer)->ours;
  const auto& peer_ns = (*peer)->theirs;
  auto site_ns = qt::NetNs::Create();
  ASSERT_TRUE(site_ns);
  ASSERT_TRUE(qt::LinkVeth(*ours, "10.80.0.1/24", **site_ns, "10.80.0.2/24"));
  ASSERT_TRUE(peer_ns->Run({"ip", "route", "add", "10.80.0.0/24", "dev", ifname}));

  qt::NsSite site(**site_ns);
  qt::NsSite own(*ours);
  ASSERT_TRUE(site.Ok() && own.Ok());
  std::ofstream(site.Www() + "/index.html") << "the site behind our router";
  std::ofstream(own.Www() + "/index.html") << "this host's own service";
  const std::string config =
      R"({"log":{"level":"error"},"endpoints":[{"type":"wireguard","tag":"wg",)"
      R"("address":["10.9.0.2/32"],"private_key":")" +
      B64(our_key) +
      R"(","listen_port":41830,"peers":[{"address":"10.79.0.2","port":51820,"public_key":")" +
      B64(wg::PublicKeyOf(their_key)) +
      R"(","allowed_ips":["10.9.0.0/24"]}]}],)"
      R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";

  auto st = ours->RunInside([&] {
    auto instance = StartBox(config);
    ASSERT_TRUE(instance) << instance.error().Message();

    auto curl = [&](const std::string& host, uint16_t port) {
      return peer_ns->Run(
          {"curl", "-sS", "--max-time", "10", "http://" + host + ":" + std::to_string(port) + "/"});
    };
    // Routed by our router to the site in the third namespace.
    auto page = curl("10.80.0.2", site.Port());
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(*page, "the site behind our router");
    // This host's own address (its end of the veth to the site) is refused, and so is the
    // endpoint's own tunnel address.
    EXPECT_FALSE(curl("10.80.0.1", own.Port()));
    EXPECT_FALSE(curl("10.9.0.2", own.Port()));
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// Datagrams of `n` bytes to `to` and back through the outbound `wg` of a running instance, from
// one of its loops: one over its packet connection, one over a connected "udp" dial. UDP: a few
// tries each.
kit::Status EchoThrough(Instance& instance, const kit::net::Socksaddr& to, size_t n) {
  auto [out, found] = instance.box->Outbound()->Outbound("wg");
  if (!found) return kit::Fail("no outbound wg");
  auto ctx = pelorix::adapter::WithRuntime(kit::async::Context::Background(), *instance.runtime);
  return kit::async::RunSync(
      ctx,
      [&]() -> kit::async::Task<kit::Status> {
        std::vector<std::byte> sent(n), got(65536);
        for (size_t i = 0; i < n; ++i) sent[i] = std::byte((i * 13 + n) & 0xff);
        auto check = [&](size_t size) -> kit::Status {
          if (size != n || !std::equal(sent.begin(), sent.end(), got.begin()))
            return kit::Fail("echo of " + std::to_string(size) + " bytes differs");
          return kit::Ok();
        };
        KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await out->ListenPacket(ctx, to));
        kit::Status st = kit::Fail("no echo over the packet connection");
        for (int i = 0; i < 3 && !st; ++i) {
          pc->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(5));
          KIT_CO_TRY(co_await pc->WriteTo(sent, to));
          if (auto r = co_await pc->ReadFrom(got)) st = check(r->size);
        }
        pc->Close();
        KIT_CO_TRY(st);
        KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await out->DialContext(ctx, "udp", to));
        st = kit::Fail("no echo over the connected dial");
        for (int i = 0; i < 3 && !st; ++i) {
          conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(5));
          KIT_CO_TRY(co_await conn->Write(sent));
          if (auto r = co_await conn->Read(got)) st = check(*r);
        }
        conn->Close();
        co_return st;
      },
      instance.runtime->NextExecutor());
}

// The legacy outbound on a system interface: connections that the router sends to it are
// dialed from sockets bound to that interface, and the engine carries them to nginx behind
// wireguard-go. Its UDP, unconnected and connected, of sizes over the MTU, reaches a UDP echo
// there and comes back (on the system interface through the kernel's sockets, else through
// the user-space stack's).
void LegacyOutboundScenario(const std::string& extra, bool system,
                            const std::string& extra_peer = "") {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string id = std::to_string(getpid() % 100000);
  auto peer = qt::WireGuardGoPeer::Start("10.82.0", "wgp" + id, B64(their_key),
                                         B64(wg::PublicKeyOf(our_key)));
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ours = (*peer)->ours;
  const auto& peer_ns = (*peer)->theirs;
  qt::NsSite site(*peer_ns);
  ASSERT_TRUE(site.Ok());
  std::ofstream(site.Www() + "/index.html") << "behind wireguard-go";
  const std::string peer_name = peer_ns->Name();
  qt::Program echo("socat", {"-b", "65536", "UDP4-RECVFROM:7777,fork", "PIPE"},
                   [peer_name] { return qt::EnterNetNs(peer_name); });

  const std::string config =
      R"({"log":{"level":"error"},"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1",)"
      R"("listen_port":18080}],"outbounds":[{"type":"wireguard","tag":"wg",)"
      R"("system_interface":)" +
      std::string(system ? "true" : "false") + R"(,"interface_name":"wgo)" + id + R"(",)" + extra +
      R"("local_address":["10.9.0.2/32"],"private_key":")" + B64(our_key) +
      R"(","server":"10.82.0.2","server_port":51820,"peer_public_key":")" +
      B64(wg::PublicKeyOf(their_key)) +
      R"(","peers":[{"server":"10.82.0.2","server_port":51820,)"
      R"("public_key":")" +
      B64(wg::PublicKeyOf(their_key)) + R"(","allowed_ips":["10.9.0.0/24"]})" + extra_peer +
      R"(]},)"
      R"({"type":"direct","tag":"direct","inet4_bind_address":"10.82.0.1"}],)"
      R"("route":{"final":"wg"}})";
  auto st = ours->RunInside([&] {
    auto instance = StartBox(config);
    ASSERT_TRUE(instance) << instance.error().Message();
    auto page =
        ours->Run({"curl", "-sS", "--max-time", "10", "--socks5-hostname", "127.0.0.1:18080",
                   "http://10.9.0.1:" + std::to_string(site.Port()) + "/"});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(*page, "behind wireguard-go");
    const kit::net::Socksaddr echo_at(*kit::net::IpAddr::Parse("10.9.0.1"), 7777);
    for (size_t n : {size_t{100}, size_t{1400}, size_t{3000}, size_t{8000}}) {
      auto st = EchoThrough(**instance, echo_at, n);
      EXPECT_TRUE(st) << n << " bytes: " << st.error().Message();
    }
    if (system) {
      auto routes = ours->Run({"ip", "route", "show", "dev", "wgo" + id});
      ASSERT_TRUE(routes);
      EXPECT_NE(routes->find("10.9.0.0/24"), std::string::npos) << *routes;
    }
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST(WireGuardEndpoint, LegacyOutboundOnASystemInterface) { LegacyOutboundScenario("", true); }

// The endpoint on a system interface: packets to its own tunnel address are the machine's, so
// its packet connections and "udp" dials are system sockets bound to the interface, and the
// echo's replies (fragmented above the MTU) reach them.
TEST(WireGuardEndpoint, EndpointOnASystemInterfaceCarriesUdp) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "socat"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string id = std::to_string(getpid() % 100000);
  auto peer = qt::WireGuardGoPeer::Start("10.83.0", "wgq" + id, B64(their_key),
                                         B64(wg::PublicKeyOf(our_key)));
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ours = (*peer)->ours;
  const auto& peer_ns = (*peer)->theirs;
  const std::string peer_name = peer_ns->Name();
  qt::Program echo("socat", {"-b", "65536", "UDP4-RECVFROM:7777,fork", "PIPE"},
                   [peer_name] { return qt::EnterNetNs(peer_name); });
  const std::string config =
      R"({"log":{"level":"error"},"endpoints":[{"type":"wireguard","tag":"wg","system":true,)"
      R"("name":"wge)" +
      id + R"(","address":["10.9.0.2/32"],"private_key":")" + B64(our_key) +
      R"(","peers":[{"address":"10.83.0.2","port":51820,"public_key":")" +
      B64(wg::PublicKeyOf(their_key)) +
      R"(","allowed_ips":["10.9.0.0/24"]}]}],)"
      R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";
  auto st = ours->RunInside([&] {
    auto instance = StartBox(config);
    ASSERT_TRUE(instance) << instance.error().Message();
    const kit::net::Socksaddr echo_at(*kit::net::IpAddr::Parse("10.9.0.1"), 7777);
    for (size_t n : {size_t{100}, size_t{1400}, size_t{3000}, size_t{8000}}) {
      auto echoed = EchoThrough(**instance, echo_at, n);
      EXPECT_TRUE(echoed) << n << " bytes: " << echoed.error().Message();
    }
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// Through a detour the datagrams travel over the detour's packet connections (here those of a
// direct outbound with a bind address: a detour to a plain direct outbound is refused) instead
// of a socket of the engine's own.
TEST(WireGuardEndpoint, LegacyOutboundThroughADetour) {
  // One peer with an address: one connected UDP connection.
  LegacyOutboundScenario(R"("detour":"direct",)", false);
}

TEST(WireGuardEndpoint, LegacyOutboundThroughADetourWithSeveralPeers) {
  // More than one peer: an unconnected packet connection for all of them.
  const std::string other = B64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  LegacyOutboundScenario(R"("detour":"direct",)", false,
                         R"(,{"public_key":")" + other + R"(","allowed_ips":["10.99.0.0/24"]})");
}

}  // namespace
