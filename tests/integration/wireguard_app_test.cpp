// Through the whole program: a platform document with a WireGuard outbound, imported as the app
// imports subscriptions, becomes the configuration the app writes (mixed mode) and carries curl's
// download from nginx behind wireguard-go. The instance runs in a namespace of the test's own
// (its loops are started there); wireguard-go and nginx run in another, linked by a veth pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/import.h"
#include "app/settings.h"
#include "app/state.h"
#include "kit/async/runtime.h"
#include "kit/text/base64.h"
#include "kit/wireguard/crypto.h"
#include "tests/support/app_instance.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wireguard_go.h"

namespace {

namespace qt = qv::testing;
namespace wg = kit::wireguard;

std::string B64(const wg::Key& k) {
  return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
}

TEST(WireGuardApp, ImportedProfileCarriesTrafficInMixedMode) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  auto ours = qt::NetNs::Create();
  auto theirs = qt::NetNs::Create();
  ASSERT_TRUE(ours && theirs);
  ASSERT_TRUE(qt::LinkVeth(**ours, "10.78.0.1/24", **theirs, "10.78.0.2/24"));
  // A default route, as a computer has: the program's default configuration binds the sockets it
  // opens without a destination (the WireGuard socket among them) to the default interface.
  ASSERT_TRUE((*ours)->Run({"ip", "route", "add", "default", "via", "10.78.0.2"}));
  auto dir = qt::TempDir::Create("qv-wgapp");
  ASSERT_TRUE(dir);
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string ifname = "wga" + std::to_string(getpid() % 100000);

  auto peer = qt::WireGuardGo::Start(**theirs, ifname, B64(their_key), 51820, "10.9.0.1/24");
  ASSERT_TRUE(peer) << peer.error().Message();
  ASSERT_TRUE((*peer)->Set({"peer", B64(wg::PublicKeyOf(our_key)), "allowed-ips", "10.9.0.2/32"}));
  qt::NsSite nginx(**theirs);
  ASSERT_TRUE(nginx.Ok());
  const std::string sha = qt::WriteGenerated(nginx.Www() + "/big.bin", qt::kBigFileSize);
  const std::string url = "http://10.9.0.1:" + std::to_string(nginx.Port()) + "/big.bin";

  const std::string doc =
      R"({"outbounds":[{"type":"wireguard","tag":"WG","server":"10.78.0.2","server_port":51820,)"
      R"("local_address":["10.9.0.2/32"],"private_key":")" +
      B64(our_key) + R"(","peer_public_key":")" + B64(wg::PublicKeyOf(their_key)) +
      R"(","mtu":1408}]})";
  auto profiles = app::parseRawDepth(doc, 0);
  ASSERT_TRUE(profiles) << profiles.error().Message();
  ASSERT_EQ(profiles->size(), 1u);

  // The instance's loops and sockets are made in our namespace.
  auto st = (*ours)->RunInside([&] {
    (void)kit::async::Runtime::Global();
    // The services behind the tunnel have private addresses: they must not be treated as LAN.
    auto instance =
        qt::AppInstance::Build(profiles->front(), [](app::Settings& s) { s.bypassLan = false; });
    ASSERT_TRUE(instance) << instance.error().Message();
    auto started = (*instance)->Start();
    ASSERT_TRUE(started) << started.error().Message();
    const std::string out = *dir / "got.bin";
    auto got = qt::CurlThrough(qt::SocksProxy((*instance)->MixedPort()), {"-o", out, url});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(qt::FileSha256(out), sha);
    std::filesystem::remove(out);
    (*instance)->Close();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
