// The engine wrapper's checks, its configuration text and the cover of the allowed prefixes.
#include "pelorix/transport/wireguard/endpoint.h"

#include <gtest/gtest.h>

#include "kit/async/context.h"
#include "pelorix/adapter/services.h"
#include "tests/support/runtime.h"

namespace pelorix::transport::wireguard {
namespace {

const std::string kKeyA = "YFbmmbh5vSO+F3gjAyHhK+9vyhDvbRRHnrJ+1XRuYXc=";  // 0x60 0x56 ...
const std::string kKeyB = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 0x00 .. 0x1f

Prefix P(const char* s) { return *Prefix::Parse(s); }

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

TEST(WireGuardEndpointConfig, WritesTheConfigurationText) {
  EndpointOptions o = Base();
  o.listen_port = 51820;
  PeerOptions second;
  second.public_key = kKeyB;
  second.pre_shared_key = kKeyB;
  second.allowed_ips = {P("10.0.0.0/16"), P("fd00::/64")};
  second.persistent_keepalive_interval = 25;
  o.peers.push_back(second);
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e) << e.error().Message();
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ((*e)->ConfigText(), "private_key=" + hex + "\nlisten_port=51820\npublic_key=" + hex +
                                    "\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.0.0.0/24"
                                    "\npublic_key=" +
                                    hex + "\npreshared_key=" + hex +
                                    "\nallowed_ip=10.0.0.0/16\nallowed_ip=fd00::/64"
                                    "\npersistent_keepalive_interval=25");
  ASSERT_EQ((*e)->AllowedAddress().size(), 2u);
  EXPECT_EQ((*e)->AllowedAddress()[0].ToString(), "10.0.0.0/16");
  EXPECT_EQ((*e)->AllowedAddress()[1].ToString(), "fd00::/64");
  EXPECT_EQ((*e)->Options().mtu, 1408u);
  (*e)->Close();
}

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
  };
  for (const Case& c : cases) {
    EndpointOptions o = Base();
    c.change(o);
    auto e = Endpoint::New(o);
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error().Message().substr(0, c.error.size()), c.error);
  }
  // A key of the wrong length is found when the configuration is applied.
  EndpointOptions o = Base();
  o.private_key = "AAECAwQFBgcICQoLDA0ODw==";
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e);
  auto st = (*e)->Start(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("setup wireguard: ", 0), 0u) << st.error().Message();
}

TEST(WireGuardEndpointConfig, StartsInTheStageThatCanResolveItsPeers) {
  EndpointOptions o = Base();
  o.peers[0].endpoint = Socksaddr::FromFqdn("wg.example", 51820);
  int asked = 0;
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
  EXPECT_NE((*e)->ConfigText().find("\nendpoint=192.0.2.9:51820\n"), std::string::npos);
  (*e)->Close();

  o.resolve_peer = [](std::string) -> adapter::Task<kit::Result<IpAddr>> {
    co_return kit::Fail(kit::Error("no such host"));
  };
  auto f = Endpoint::New(o);
  ASSERT_TRUE(f);
  auto st = (*f)->Start(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "resolve endpoint domain for peer[0]: wg.example:51820: no such host");
}

// The tunnel follows the platform's pause while it runs, and stops listening once closed.
TEST(WireGuardEndpointConfig, FollowsThePauseManagerUntilClosed) {
  auto owned = std::make_shared<common::pause::Manager>();
  common::pause::Manager& pause = *owned;
  auto services = std::make_shared<adapter::Services>();
  services->pause = owned;
  auto ctx = adapter::WithServices(qv::testing::WithPartsRuntime(), services);
  EndpointOptions o = Base();
  o.context = ctx;
  auto e = Endpoint::New(o);
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Start(false));
  int seen = 0;
  auto probe = pause.RegisterCallback([&](common::pause::Event) { ++seen; });
  pause.DevicePause();
  pause.DeviceWake();
  pause.NetworkPause();
  pause.NetworkWake();
  EXPECT_EQ(seen, 4);
  ASSERT_TRUE((*e)->Close());
  e->reset();
  // Nothing of the closed endpoint is called any more.
  pause.DevicePause();
  pause.DeviceWake();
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
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace pelorix::transport::wireguard
