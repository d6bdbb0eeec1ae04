// Download throughput through a WireGuard tunnel to nginx behind wireguard-go, in one run: our
// engine (the userspace tunnel) as the client, then wireguard-go as the client (curl over its
// kernel-routed interface), on the same path between two network namespaces made here. Needs
// root, wireguard-go, wg, nginx and curl; prints a note and exits 0 without them. Each client's
// CPU time per GiB is its own (our process, or wireguard-go and curl together); the server's
// (wireguard-go) is given beside it.
//   wireguard_bench [MiB]   (default 256)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/text/base64.h"
#include "kit/wireguard/tunnel.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/wireguard_go.h"

namespace {

namespace qt = qv::testing;
namespace wg = kit::wireguard;
using kit::net::IpAddr;
using kit::net::Prefix;
using kit::net::Socksaddr;

std::string B64(const wg::Key& k) {
  return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User and system CPU seconds of this process (`who` RUSAGE_SELF) or of its waited-for children.
double CpuOf(int who) {
  rusage u{};
  getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// User and system CPU seconds of process `pid` so far (fields 14 and 15 of its stat line).
double CpuOfPid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes of the body received from `url_path` at 10.9.0.1:`port` through our tunnel.
kit::Result<size_t> FetchThroughOurs(const qt::NetNs& ns, const wg::Key& ours,
                                     const wg::Key& theirs, uint16_t port) {
  kit::async::Runtime rt{1};
  wg::TunnelOptions o;
  o.loop = rt.NextExecutor();
  o.config.private_key = ours;
  wg::PeerConfig peer;
  peer.public_key = wg::PublicKeyOf(theirs);
  peer.endpoint = Socksaddr(*IpAddr::Parse("10.81.0.2"), 51820);
  peer.allowed_ips = {*Prefix::Parse("10.9.0.0/24")};
  o.config.peers = {peer};
  o.addresses = {*Prefix::Parse("10.9.0.2/32")};
  kit::Result<kit::net::PacketConnPtr> sock = kit::Fail("not made");
  KIT_TRY(ns.RunInside(
      [&] { sock = kit::net::ListenUdp(o.loop, Socksaddr(*IpAddr::Parse("10.81.0.1"), 0)); }));
  KIT_TRY(sock);
  bool given = false;
  o.open_bind = [&]() -> kit::async::Task<kit::Result<kit::net::PacketConnPtr>> {
    if (given) co_return kit::Fail("socket closed");
    given = true;
    co_return *sock;
  };
  auto tunnel = wg::Tunnel::Create(std::move(o));
  KIT_TRY(tunnel->Start());
  auto got = kit::async::RunSync(
      kit::async::Context::Background(),
      [&]() -> kit::async::Task<kit::Result<size_t>> {
        KIT_CO_ASSIGN_OR_RETURN(
            auto conn, co_await tunnel->DialTcp(kit::async::Context::Background(),
                                                Socksaddr(*IpAddr::Parse("10.9.0.1"), port)));
        std::string req = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
        KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(req))));
        std::vector<std::byte> buf(256 * 1024);
        size_t total = 0;
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          total += *n;
        }
        conn->Close();
        co_return total;
      },
      tunnel->Loop());
  tunnel->Close();
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl"}) {
    if (!qt::HaveProgram(p)) {
      std::printf("wireguard_bench: needs %s\n", p);
      return 0;
    }
  }
  if (auto why = qt::NetNsUnavailableReason(); !why.empty()) {
    std::printf("wireguard_bench: %s\n", why.c_str());
    return 0;
  }
  auto cli = qt::NetNs::Create();
  auto srv = qt::NetNs::Create();
  if (!cli || !srv || !qt::LinkVeth(**cli, "10.81.0.1/24", **srv, "10.81.0.2/24")) {
    std::printf("wireguard_bench: cannot make the namespaces\n");
    return 1;
  }
  const wg::Key srv_key = wg::GeneratePrivateKey(), our_key = wg::GeneratePrivateKey(),
                go_key = wg::GeneratePrivateKey();
  const std::string id = std::to_string(getpid() % 100000);
  auto server = qt::WireGuardGo::Start(**srv, "wbs" + id, B64(srv_key), 51820, "10.9.0.1/24");
  if (!server) {
    std::printf("wireguard_bench: %s\n", server.error().Message().c_str());
    return 1;
  }
  (void)(*server)->Set({"peer", B64(wg::PublicKeyOf(our_key)), "allowed-ips", "10.9.0.2/32", "peer",
                        B64(wg::PublicKeyOf(go_key)), "allowed-ips", "10.9.0.3/32"});
  qt::NsSite site(**srv);
  if (!site.Ok()) {
    std::printf("wireguard_bench: nginx did not start\n");
    return 1;
  }
  qt::WriteGenerated(site.Www() + "/big.bin", mib << 20);
  const double bytes = static_cast<double>(mib << 20);

  const double gib = bytes / double(1 << 30);
  double srv0 = CpuOfPid((*server)->Pid());
  double cpu0 = CpuOf(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto ours = FetchThroughOurs(**cli, our_key, srv_key, site.Port());
  const double ours_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double ours_cpu = (CpuOf(RUSAGE_SELF) - cpu0) / gib;
  const double ours_srv_cpu = (CpuOfPid((*server)->Pid()) - srv0) / gib;
  if (!ours || *ours < bytes) {
    std::printf("wireguard_bench: our tunnel failed: %s\n",
                ours ? "short body" : ours.error().Message().c_str());
    return 1;
  }

  auto client = qt::WireGuardGo::Start(**cli, "wbc" + id, B64(go_key), 0, "10.9.0.3/24");
  if (!client) {
    std::printf("wireguard_bench: %s\n", client.error().Message().c_str());
    return 1;
  }
  (void)(*client)->Set({"peer", B64(wg::PublicKeyOf(srv_key)), "endpoint", "10.81.0.2:51820",
                        "allowed-ips", "10.9.0.0/24"});
  // The client's handshake first, so that its set-up stays out of the figures.
  (void)(*cli)->Run({"ping", "-c", "1", "-W", "5", "10.9.0.1"});
  srv0 = CpuOfPid((*server)->Pid());
  const double go0 = CpuOfPid((*client)->Pid());
  cpu0 = CpuOf(RUSAGE_CHILDREN);
  t0 = std::chrono::steady_clock::now();
  auto curl = (*cli)->Run({"curl", "-sS", "-o", "/dev/null",
                           "http://10.9.0.1:" + std::to_string(site.Port()) + "/big.bin"});
  const double go_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double go_cpu = (CpuOfPid((*client)->Pid()) - go0 + CpuOf(RUSAGE_CHILDREN) - cpu0) / gib;
  const double go_srv_cpu = (CpuOfPid((*server)->Pid()) - srv0) / gib;
  if (!curl) {
    std::printf("wireguard_bench: wireguard-go client failed: %s\n",
                curl.error().Message().c_str());
    return 1;
  }
  std::printf("%-34s %8.1f MB/s (%zu MiB in %.2f s), CPU %.2f s/GiB (server %.2f s/GiB)\n",
              "our engine (userspace stack)", bytes / ours_s / 1e6, mib, ours_s, ours_cpu,
              ours_srv_cpu);
  std::printf("%-34s %8.1f MB/s (%zu MiB in %.2f s), CPU %.2f s/GiB (server %.2f s/GiB)\n",
              "wireguard-go client (kernel TCP)", bytes / go_s / 1e6, mib, go_s, go_cpu,
              go_srv_cpu);
  benchmark::DoNotOptimize(ours_s);
  return 0;
}
