// Download throughput through a WireGuard tunnel to nginx behind wireguard-go, in one run: our
// engine (the userspace tunnel) as the client, then wireguard-go as the client (curl over its
// kernel-routed interface), on the same path between two network namespaces made here. Needs
// root, wireguard-go, wg, nginx and curl; prints a note and exits 0 without them. Each client's
// CPU time per GiB is its own (our process, or wireguard-go and curl together); the server's
// (wireguard-go) is given beside it, and the packets of each transfer per GiB: the server's TCP
// segments out and in (nstat), its retransmissions, the tunnel's datagrams each way on the
// link, the IP fragments either namespace made or took in (none: every datagram fits the
// link), and the datagrams each side's UDP sockets dropped for a full receive buffer.
//   wireguard_bench [MiB] [rounds]   (defaults 256 and 1; the clients take turns each round)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The counters of a namespace that tell the packets of a transfer apart: its TCP segments out,
// in and retransmitted (nstat), and the datagrams its link sent and received.
struct Packets {
  double tcp_out = 0, tcp_in = 0, retrans = 0, link_tx = 0, link_rx = 0, fragments = 0, drops = 0;
  Packets operator-(const Packets& o) const {
    return {tcp_out - o.tcp_out, tcp_in - o.tcp_in,       retrans - o.retrans, link_tx - o.link_tx,
            link_rx - o.link_rx, fragments - o.fragments, drops - o.drops};
  }
};

Packets CountPackets(const qt::NetNs& ns) {
  Packets p;
  if (auto out = ns.Run({"nstat", "-az", "TcpOutSegs", "TcpInSegs", "TcpRetransSegs",
                         "IpFragCreates", "IpReasmReqds", "UdpRcvbufErrors"})) {
    std::istringstream in(*out);
    std::map<std::string, double> v;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string name;
      double value = 0;
      if (fields >> name >> value) v[name] = value;
    }
    p.tcp_out = v["TcpOutSegs"];
    p.tcp_in = v["TcpInSegs"];
    p.retrans = v["TcpRetransSegs"];
    p.fragments = v["IpFragCreates"] + v["IpReasmReqds"];
    p.drops = v["UdpRcvbufErrors"];
  }
  // /proc/net/dev: "name: rx_bytes rx_packets ... (8 receive fields) tx_bytes tx_packets ...";
  // the namespace's one veth is the line that is not the loopback's.
  if (auto dev = ns.Run({"cat", "/proc/net/dev"})) {
    std::istringstream in(*dev);
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name == "lo" || name.rfind("wb", 0) == 0) continue;  // loopback, wireguard-go's tun
      std::istringstream f(line.substr(colon + 1));
      std::vector<double> v;
      for (double x; f >> x;) v.push_back(x);
      if (v.size() >= 10) {
        p.link_rx = v[1];
        p.link_tx = v[9];
      }
    }
  }
  return p;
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
  const int rounds = std::max(argc > 2 ? std::stoi(argv[2]) : 1, 1);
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
  auto client = qt::WireGuardGo::Start(**cli, "wbc" + id, B64(go_key), 0, "10.9.0.3/24");
  if (!client) {
    std::printf("wireguard_bench: %s\n", client.error().Message().c_str());
    return 1;
  }
  (void)(*client)->Set({"peer", B64(wg::PublicKeyOf(srv_key)), "endpoint", "10.81.0.2:51820",
                        "allowed-ips", "10.9.0.0/24"});
  // The client's handshake first, so that its set-up stays out of the figures.
  (void)(*cli)->Run({"ping", "-c", "1", "-W", "5", "10.9.0.1"});

  // One transfer's figures: throughput, the client's and the server's CPU per GiB, and its
  // packets per GiB.
  struct Run {
    double mbps = 0, cpu = 0, srv_cpu = 0;
    Packets srv, link;
  };
  // Runs `fetch` (false: failed) and measures it; `client_cpu` reads the client's CPU seconds.
  auto measure = [&](const auto& fetch, const auto& client_cpu) -> std::optional<Run> {
    const double srv0 = CpuOfPid((*server)->Pid()), cpu0 = client_cpu();
    const Packets s0 = CountPackets(**srv), l0 = CountPackets(**cli);
    const auto t0 = std::chrono::steady_clock::now();
    if (!fetch()) return std::nullopt;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Run r;
    r.mbps = bytes / secs / 1e6;
    r.cpu = (client_cpu() - cpu0) / gib;
    r.srv_cpu = (CpuOfPid((*server)->Pid()) - srv0) / gib;
    r.srv = CountPackets(**srv) - s0;
    r.link = CountPackets(**cli) - l0;
    return r;
  };
  auto print = [&](const char* name, const Run& r) {
    std::printf(
        "  %-34s %7.1f MB/s  CPU %5.2f s/GiB (server %5.2f)  per GiB: server TCP out %6.0f "
        "in %6.0f retrans %5.0f, datagrams to client %6.0f from client %6.0f, IP fragments "
        "%.0f, UDP receive drops server %.0f client %.0f\n",
        name, r.mbps, r.cpu, r.srv_cpu, r.srv.tcp_out / gib, r.srv.tcp_in / gib,
        r.srv.retrans / gib, r.link.link_rx / gib, r.link.link_tx / gib,
        (r.srv.fragments + r.link.fragments) / gib, r.srv.drops / gib, r.link.drops / gib);
  };
  std::vector<double> mbps_ratio, srv_cpu_ratio;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d of %zu MiB:\n", round + 1, mib);
    auto ours = measure(
        [&] {
          auto got = FetchThroughOurs(**cli, our_key, srv_key, site.Port());
          if (!got || *got < bytes) {
            std::printf("wireguard_bench: our tunnel failed: %s\n",
                        got ? "short body" : got.error().Message().c_str());
            return false;
          }
          return true;
        },
        [] { return CpuOf(RUSAGE_SELF); });
    if (!ours) return 1;
    auto go = measure(
        [&] {
          auto curl = (*cli)->Run({"curl", "-sS", "-o", "/dev/null",
                                   "http://10.9.0.1:" + std::to_string(site.Port()) + "/big.bin"});
          if (!curl) {
            std::printf("wireguard_bench: wireguard-go client failed: %s\n",
                        curl.error().Message().c_str());
          }
          return curl.has_value();
        },
        [&] { return CpuOfPid((*client)->Pid()) + CpuOf(RUSAGE_CHILDREN); });
    if (!go) return 1;
    print("our engine (userspace stack)", *ours);
    print("wireguard-go client (kernel TCP)", *go);
    mbps_ratio.push_back(ours->mbps / go->mbps);
    srv_cpu_ratio.push_back(ours->srv_cpu / go->srv_cpu);
  }
  std::sort(mbps_ratio.begin(), mbps_ratio.end());
  std::sort(srv_cpu_ratio.begin(), srv_cpu_ratio.end());
  std::printf(
      "ours / wireguard-go, median of %d rounds: throughput %.2f (aim >= 1.0), server CPU per "
      "GiB %.2f (aim <= 1.0)\n",
      rounds, mbps_ratio[mbps_ratio.size() / 2], srv_cpu_ratio[srv_cpu_ratio.size() / 2]);
  return 0;
}
