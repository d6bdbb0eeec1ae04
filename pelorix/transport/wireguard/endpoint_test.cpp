// The engine wrapper's checks, the engine configuration it decodes and the cover of the allowed
// prefixes.
#include "pelorix/transport/wireguard/endpoint.h"

#include <gtest/gtest.h>

#include "kit/async/context.h"
#include "pelorix/adapter/services.h"
#include "tests/support/runtime.h"

namespace pelorix::transport::wireguard {
namespace {

const std::string kKeyA = "YFbmmbh5vSO+F3gjAyHhK+9vyhDvbRRHnrJ+1XRuYXc=";  // 0x60 0x56 ...
const std::string kKeyB = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 0x00 .. 0x1f

// Dereferences the parse result unchecked, so it is meant for valid literals.
Prefix P(const char* s) { return *Prefix::Parse(s); }

// Valid options with one IPv6 peer whose address is known, so Start(false) is the stage that acts.
// The tests alter a copy. The same key serves as private and public key, since decoding is what
// gets checked and no handshake takes place.
EndpointOptions Base() {
  EndpointOptions o;
  o.context = qv::testing::WithPartsRuntime();
  o.private_key = kKeyB;
  o.address = {P("10.0.0.2/32")};
  PeerOptions peer;
  peer.endpoint = Socksaddr(*IpAddr::Parse("2001:db8::1"), 51820);
  peer.public_key = kKeyB;
  peer.allowed_ips = {P("10.0.0.0/24")};
  o.peers = {peer};
  return o;
}

TEST(WireGuardEndpointConfig, DecodesTheEngineConfiguration) {
  EndpointOptions o = Base();
  o.listen_port = 51820;
  // The second peer sets what the first leaves out (pre-shared key, keepalive, two families) and
  // has no endpoint, which New accepts.
  PeerOptions second;
  second.public_key = kKeyA;
  second.pre_shared_key = kKeyB;
  second.allowed_ips = {P("10.0.0.0/16"), P("fd00::/64")};
  second.persistent_keepalive_interval = 25;
  o.peers.push_back(second);
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e) << e.error().Message();
  kit::wireguard::Key b{};
  // kKeyB decodes to the bytes 0 to 31, so the expected key can be counted out here.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  const kit::wireguard::DeviceConfig& c = (*e)->Config();
  EXPECT_EQ(c.private_key, b);
  EXPECT_EQ(c.listen_port, 51820);
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(c.peers[0].public_key, b);
  EXPECT_EQ(c.peers[0].preshared_key, kit::wireguard::Key{});
  EXPECT_EQ(c.peers[0].endpoint->ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(c.peers[1].public_key[0], 0x60);
  EXPECT_EQ(c.peers[1].preshared_key, b);
  EXPECT_FALSE(c.peers[1].endpoint);
  EXPECT_EQ(c.peers[1].allowed_ips.size(), 2u);
  EXPECT_EQ(c.peers[1].persistent_keepalive, 25);
  ASSERT_EQ((*e)->AllowedAddress().size(), 2u);
  EXPECT_EQ((*e)->AllowedAddress()[0].ToString(), "10.0.0.0/16");
  EXPECT_EQ((*e)->AllowedAddress()[1].ToString(), "fd00::/64");
  // Base sets no MTU, so this is the default that New writes back.
  EXPECT_EQ((*e)->Options().mtu, 1408u);
  (*e)->Close();
}

// Breaks one option at a time in otherwise valid options, so that the error can come from that
// option alone. Both ways a key can fail are covered: text that doesn't decode and text of the
// wrong length.
TEST(WireGuardEndpointConfig, RefusesBadOptions) {
  struct Case {
    std::function<void(EndpointOptions&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](EndpointOptions& o) { o.private_key.clear(); }, "missing private key"},
      {[](EndpointOptions& o) { o.private_key = "!!"; }, "decode private key: "},
      {[](EndpointOptions& o) { o.peers[0].public_key = "%"; }, "decode public key for peer 0: "},
      {[](EndpointOptions& o) { o.peers[0].pre_shared_key = "%"; },
       "decode pre shared key for peer 0: "},
      {[](EndpointOptions& o) { o.peers[0].allowed_ips.clear(); },
       "missing allowed ips for peer 0"},
      {[](EndpointOptions& o) {
         o.peers[0].reserved = {1, 2};
       },
       "invalid reserved value for peer 0, required 3 bytes, got 2"},
      {[](EndpointOptions& o) { o.private_key = "AAECAwQFBgcICQoLDA0ODw=="; },
       "decode private key: key must be 32 bytes"},
      {[](EndpointOptions& o) { o.peers[0].public_key = "AAECAwQFBgcICQoLDA0ODw=="; },
       "decode public key for peer 0: key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    EndpointOptions o = Base();
    c.change(o);
    auto e = Endpoint::New(o);
    ASSERT_FALSE(e) << c.error;
    // Compares the beginning only; where an entry ends in ": " the decoder's own words follow and
    // are left open.
    EXPECT_EQ(e.error().Message().substr(0, c.error.size()), c.error);
  }
}

// A peer given by name makes Start(false) succeed without acting and leaves the work to
// Start(true).
TEST(WireGuardEndpointConfig, StartsInTheStageThatCanResolveItsPeers) {
  EndpointOptions o = Base();
  o.peers[0].endpoint = Socksaddr::FromFqdn("wg.example", 51820);
  int asked = 0;
  // Counts the calls, which shows that the first stage asks for no address and the second asks
  // once.
  o.resolve_peer = [&](std::string name) -> adapter::Task<kit::Result<IpAddr>> {
    ++asked;
    if (name != "wg.example") co_return kit::Fail(kit::Error("unexpected"));
    co_return *IpAddr::Parse("192.0.2.9");
  };
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Start(false));
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE((*e)->Start(true));
  EXPECT_EQ(asked, 1);
  // The resolved address is visible in the engine's configuration, joined with the port given
  // beside the name.
  EXPECT_EQ((*e)->Config().peers[0].endpoint->ToString(), "192.0.2.9:51820");
  (*e)->Close();

  // `o` can be used again because New took a copy of it; only the resolver changes.
  o.resolve_peer = [](std::string) -> adapter::Task<kit::Result<IpAddr>> {
    co_return kit::Fail(kit::Error("no such host"));
  };
  auto f = Endpoint::New(o);
  ASSERT_TRUE(f);
  auto st = (*f)->Start(true);
  ASSERT_FALSE(st);
  // The message holds the peer's index, the name with its port and, last, the resolver's own
  // error.
  EXPECT_EQ(st.error().Message(),
            "resolve endpoint domain for peer[0]: wg.example:51820: no such host");
}

// The tunnel follows the platform's pause while it runs, and stops listening once closed.
TEST(WireGuardEndpointConfig, FollowsThePauseManagerUntilClosed) {
  // Start gets the manager through a weak reference in the services, so the test has to keep this
  // one alive.
  auto owned = std::make_shared<common::pause::Manager>();
  common::pause::Manager& pause = *owned;
  auto services = std::make_shared<adapter::Services>();
  services->pause = owned;
  auto ctx = adapter::WithServices(qv::testing::WithPartsRuntime(), services);
  EndpointOptions o = Base();
  o.context = ctx;
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e);
  // The peer of Base has an IP address, so the tunnel starts in this stage and the callback is
  // registered.
  ASSERT_TRUE((*e)->Start(false));
  int seen = 0;
  // A second callback beside the endpoint's own. Its count shows that the manager delivers events:
  // four calls, four events.
  auto probe = pause.RegisterCallback([&](common::pause::Event) { ++seen; });
  pause.DevicePause();
  pause.DeviceWake();
  pause.NetworkPause();
  pause.NetworkWake();
  EXPECT_EQ(seen, 4);
  ASSERT_TRUE((*e)->Close());
  // Destroys the endpoint after its Close, so Close runs a second time, from the destructor.
  e->reset();
  // Nothing of the closed endpoint is called any more.
  pause.DevicePause();
  pause.DeviceWake();
  // Two more events arrive, 4 + 2 = 6, so the manager was still calling out after the endpoint was
  // gone.
  EXPECT_EQ(seen, 6);
  pause.UnregisterCallback(probe);
}

TEST(WireGuardEndpointConfig, CoversPrefixes) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"10.0.0.0/24", "10.0.0.0/16"}, {"10.0.0.0/16"}},
      {{"10.0.1.0/24", "10.0.0.0/24"}, {"10.0.0.0/23"}},
      {{"10.0.0.5/24"}, {"10.0.0.0/24"}},
      {{"0.0.0.0/0", "::/0", "10.0.0.0/8"}, {"0.0.0.0/0", "::/0"}},
      {{"10.0.0.0/32", "10.0.0.2/32"}, {"10.0.0.0/32", "10.0.0.2/32"}},
  };
  for (const Case& c : cases) {
    std::vector<Prefix> in;
    for (const char* s : c.in) in.push_back(P(s));
    std::vector<std::string> got;
    for (const Prefix& p : CoverPrefixes(in)) got.push_back(p.ToString());
    // Compares whole lists, so the order counts as well: IPv4 before IPv6, ascending.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace pelorix::transport::wireguard
