// Through the whole program: a platform document with a WireGuard outbound, imported as the app
// imports subscriptions, becomes the configuration the app writes (mixed mode) and carries curl's
// download from nginx behind wireguard-go. The instance runs in a namespace of the test's own
// (its loops are started there); wireguard-go and nginx run in another, linked by a veth pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/import/import.h"
#include "app/state/settings.h"
#include "app/state/state.h"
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
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "tests/support/wireguard_go.h"

namespace {

namespace qt = qv::testing;
namespace wg = kit::wireguard;

std::string B64(const wg::Key& k) {
  return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
}

// wireguard-go at 10.78.0.2 on `ifname`, whose peer is `our_key`, and in our namespace a default
// route to it, as a computer has: the program's default configuration binds the sockets it
// opens without a destination (the WireGuard socket among them) to the default interface.
kit::Result<std::unique_ptr<qt::WireGuardGoPeer>> StartPeer(const std::string& ifname,
                                                            const wg::Key& our_key,
                                                            const wg::Key& their_key) {
  KIT_ASSIGN_OR_RETURN(auto peer, qt::WireGuardGoPeer::Start("10.78.0", ifname, B64(their_key),
                                                             B64(wg::PublicKeyOf(our_key))));
  if (auto r = peer->ours->Run({"ip", "route", "add", "default", "via", "10.78.0.2"}); !r) {
    return kit::Fail(r.error());
  }
  return peer;
}

TEST(WireGuardApp, ImportedProfileCarriesTrafficInMixedMode) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string ifname = "wga" + std::to_string(getpid() % 100000);
  auto peer = StartPeer(ifname, our_key, their_key);
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ours = (*peer)->ours;
  const auto& theirs = (*peer)->theirs;
  auto dir = qt::TempDir::Create("qv-wgapp");
  ASSERT_TRUE(dir);
  qt::NsSite nginx(*theirs);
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
  ASSERT_EQ(profiles->profiles.size(), 1u);

  // The instance's loops and sockets are made in our namespace: loops of its own, since the
  // process's shared ones keep the namespace of whichever test started them.
  auto st = ours->RunInside([&] {
    // The services behind the tunnel have private addresses: they must not be treated as LAN.
    auto instance = qt::AppInstance::Build(profiles->profiles.front(),
                                           [](app::Settings& s) { s.bypassLan = false; });
    ASSERT_TRUE(instance) << instance.error().Message();
    auto started = (*instance)->Start(std::make_shared<kit::async::Runtime>(2));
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

// UDP through the mixed port's SOCKS5 relay and the tunnel at MTU 1280 and 576 (wireguard-go's
// interface too): datagrams larger than the MTU reach the echo behind wireguard-go in fragments
// and its fragmented answers come back whole. A UDP session that ends is no error in the log,
// and leaves the tunnel's own socket alone.
TEST(WireGuardApp, UdpOfAnySizeCrossesInMixedMode) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg", "socat"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
  const std::string ifname = "wgu" + std::to_string(getpid() % 100000);
  auto peer = StartPeer(ifname, our_key, their_key);
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ours = (*peer)->ours;
  const auto& theirs = (*peer)->theirs;
  auto dir = qt::TempDir::Create("qv-wgudp");
  ASSERT_TRUE(dir);
  const std::string their_name = theirs->Name();
  qt::Program echo("socat", {"-b", "65536", "UDP4-RECVFROM:7777,fork", "PIPE"},
                   [their_name] { return qt::EnterNetNs(their_name); });

  for (int mtu : {1280, 576}) {
    SCOPED_TRACE("mtu " + std::to_string(mtu));
    ASSERT_TRUE(theirs->Run({"ip", "link", "set", "dev", ifname, "mtu", std::to_string(mtu)}));
    const std::string doc =
        R"({"outbounds":[{"type":"wireguard","tag":"WG","server":"10.78.0.2",)"
        R"("server_port":51820,"local_address":["10.9.0.2/32"],"private_key":")" +
        B64(our_key) + R"(","peer_public_key":")" + B64(wg::PublicKeyOf(their_key)) +
        R"(","mtu":)" + std::to_string(mtu) + "}]}";
    auto profiles = app::parseRawDepth(doc, 0);
    ASSERT_TRUE(profiles) << profiles.error().Message();
    ASSERT_EQ(profiles->profiles.size(), 1u);
    const std::string log_path = *dir / ("log-" + std::to_string(mtu));
    // Loops of its own, made in our namespace (as above).
    auto st = ours->RunInside([&] {
      auto instance = qt::AppInstance::Build(profiles->profiles.front(),
                                             [](app::Settings& s) { s.bypassLan = false; });
      ASSERT_TRUE(instance) << instance.error().Message();
      auto config = nlohmann::json::parse((*instance)->Config());
      config["log"] = {{"level", "debug"}, {"output", log_path}};
      (*instance)->Config() = config.dump();
      auto started = (*instance)->Start(std::make_shared<kit::async::Runtime>(2));
      ASSERT_TRUE(started) << started.error().Message();
      for (size_t n : {size_t{100}, size_t{1400}, size_t{3000}, size_t{8000}, size_t{65000}}) {
        std::string sent(n, '\0');
        for (size_t i = 0; i < n; ++i) sent[i] = static_cast<char>((i * 11 + n) & 0xff);
        qt::Socks5Udp socks((*instance)->MixedPort());
        ASSERT_TRUE(socks.Ok());
        std::optional<std::string> got;
        // UDP: a few tries (the first may wait for the handshake).
        for (int i = 0; i < 3 && !got; ++i) {
          ASSERT_TRUE(socks.SendTo("10.9.0.1", 7777, sent));
          got = socks.Recv(std::chrono::seconds(5));
        }
        ASSERT_TRUE(got) << n << " bytes: no echo\n" << qt::ReadFile(log_path);
        EXPECT_EQ(got->size(), n);
        EXPECT_TRUE(*got == sent) << n << " bytes";
      }
      // The sessions' ends are logged, if at all, below error.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      (*instance)->Close();
    });
    ASSERT_TRUE(st) << st.error().Message();
    // Nothing closed the tunnel's socket while it ran, and nothing was an error.
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
      EXPECT_EQ(line.find("read packet"), std::string::npos) << line;
    }
  }
}

// `quorvanta --check` on a WireGuard profile whose peer cannot complete the handshake: the URL
// tests name the cause (and what to check) rather than the time that ran out. Cases: a peer
// (wireguard-go that does not know our key) that never answers, with the test's addresses given
// as such and by name (the connected engine looks names up through the tunnel itself); and a
// peer on a network this machine has no route to, which is not an unanswered handshake.
TEST(WireGuardApp, CheckNamesWhyTheHandshakeFails) {
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"wireguard-go", "wg"})
    if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  struct Case {
    const char* name;
    const char* server;              // the peer's address in the profile
    bool route;                      // our namespace has a default route towards the peer's
    const char* endpoints;           // QUORVANTA_TEST_ENDPOINTS
    std::vector<const char*> lines;  // the report's lines that must name the cause
    std::vector<const char*> said;   // what each of them says
    std::vector<const char*> unsaid;
  };
  const std::vector<Case> cases = {
      {"unanswered, addresses",
       "10.78.0.2",
       true,
       "connectivity=http://10.9.0.1/generate_204;ipecho=http://10.9.0.1/ip",
       {"url ping (before connect): FAIL ", "url test: "},
       {"has not answered the handshake",
        "check its public key, the pre-shared key and the reserved bytes"},
       {"context deadline exceeded"}},
      {"unanswered, names looked up through the tunnel",
       "10.78.0.2",
       true,
       "connectivity=http://probe.test/generate_204;ipecho=http://probe.test/ip",
       {"url test: "},
       {"has not answered the handshake",
        "check its public key, the pre-shared key and the reserved bytes"},
       {}},
      {"no route to the peer",
       "10.79.0.2",
       false,
       "connectivity=http://10.9.0.1/generate_204;ipecho=http://10.9.0.1/ip",
       {"url ping (before connect): FAIL ", "url test: "},
       {"cannot be reached: connect to server: no route to internet"},
       {"has not answered the handshake", "context deadline exceeded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = qt::NetNs::Create();
    auto theirs = qt::NetNs::Create();
    ASSERT_TRUE(ours && theirs);
    ASSERT_TRUE(qt::LinkVeth(**ours, "10.78.0.1/24", **theirs, "10.78.0.2/24"));
    if (c.route) {
      ASSERT_TRUE((*ours)->Run({"ip", "route", "add", "default", "via", "10.78.0.2"}));
    }
    const wg::Key our_key = wg::GeneratePrivateKey(), their_key = wg::GeneratePrivateKey();
    const std::string ifname = "wgk" + std::to_string(getpid() % 100000);
    // No peer: wireguard-go drops our initiations unanswered.
    auto peer = qt::WireGuardGo::Start(**theirs, ifname, B64(their_key), 51820, "10.9.0.1/24");
    ASSERT_TRUE(peer) << peer.error().Message();

    const std::string doc =
        std::string(R"({"outbounds":[{"type":"wireguard","tag":"WG","server":")") + c.server +
        R"(","server_port":51820,)"
        R"("local_address":["10.9.0.2/32"],"private_key":")" +
        B64(our_key) + R"(","peer_public_key":")" + B64(wg::PublicKeyOf(their_key)) + R"("}]})";
    auto profiles = app::parseRawDepth(doc, 0);
    ASSERT_TRUE(profiles) << profiles.error().Message();
    ASSERT_EQ(profiles->profiles.size(), 1u);
    app::Profile profile = profiles->profiles.front();
    profile.id = "p1";
    nlohmann::ordered_json state = {
        {"settings", {{"mode", "mixed"}, {"mixedPort", 20808}, {"bypassLan", false}}},
        {"settingsRev", 6},
        {"profiles", nlohmann::ordered_json::array({app::ToJson(profile)})},
        {"subscriptions", nlohmann::ordered_json::array()},
        {"selectedId", "p1"}};
    auto dir = qt::TempDir::Create("qv-wgcheck");
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir->WriteFile("data/state.json", state.dump(2)));

    const std::string out = (dir->Path() / "check.out").string();
    const std::string ns = (*ours)->Name();
    const std::string endpoints = c.endpoints;
    qt::Program check(
        qt::ProgramUnderTest(QV_QUORVANTA_BIN),
        {"--check", "--data", (dir->Path() / "data").string()}, [out, ns, endpoints] {
          const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          return fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && qt::EnterNetNs(ns) &&
                 ::setenv("QUORVANTA_TEST_ENDPOINTS", endpoints.c_str(), 1) == 0;
        });
    EXPECT_EQ(check.Wait(std::chrono::seconds(180)), 1) << qt::ReadFile(out) << check.Terminal();
    const std::string report = qt::ReadFile(out);
    for (const char* line : c.lines) {
      SCOPED_TRACE(line);
      const size_t at = report.find(line);
      ASSERT_NE(at, std::string::npos) << report;
      const std::string text = report.substr(at, report.find('\n', at) - at);
      for (const char* s : c.said)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << report;
      for (const char* s : c.unsaid)
        EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << report;
    }
  }
}

}  // namespace
