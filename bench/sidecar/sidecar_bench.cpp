// The cost of the sidecar hop, in one run: a SOCKS5 client downloads from a source process
// through a platform instance (a mixed inbound, as the app writes it) to Debian's v2ray as a
// VLESS server, once with the platform's own VLESS outbound and once the way sidecar profiles
// run: the platform's SOCKS outbound to the sidecar engine's SOCKS inbound, whose VLESS outbound
// goes to the same server. Figures: throughput and this process's CPU seconds per GiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/support/bench_support.h"
#include "libcore/box.h"
#include "sidecar/engine.h"
#include "tests/support/command.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_peers.h"

namespace {

using qv::bench::SourceProcess;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The platform instance: a mixed inbound on `port` and `outbound` as "proxy".
std::shared_ptr<libcore::BoxInstance> StartPlatform(const std::string& outbound, uint16_t port) {
  auto instance = libcore::NewPelorixInstance(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"mixed-in",)"
      R"("listen":"127.0.0.1","listen_port":)" +
      std::to_string(port) + R"(}],"outbounds":[)" + outbound +
      R"(,{"type":"direct","tag":"direct"}],"route":{"final":"proxy"}})");
  if (!instance || !(*instance)->Start()) return nullptr;
  return *instance;
}

SourceProcess* g_source = nullptr;

void BM_VLESS(benchmark::State& state, bool through_sidecar) {
  if (!qv::testing::HaveProgram("v2ray")) {
    state.SkipWithError("v2ray is not installed");
    return;
  }
  SourceProcess& source = *g_source;
  auto server = qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(kUUID));
  if (!server) {
    state.SkipWithError("v2ray did not start");
    return;
  }
  const std::string server_port = std::to_string((*server)->Port());
  std::unique_ptr<sidecar::Instance> engine;
  std::string outbound = R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
                         server_port + R"(,"uuid":")" + kUUID + R"("})";
  if (through_sidecar) {
    auto config = sidecar::Load(
        R"({"log":{"loglevel":"none"},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1",)"
        R"("port":0,"protocol":"socks","settings":{"udp":true},"sniffing":{"enabled":true,)"
        R"("destOverride":["http","tls","quic"],"routeOnly":true}}],"outbounds":[{"tag":"proxy",)"
        R"("protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        server_port + R"(,"users":[{"id":")" + kUUID +
        R"(","encryption":"none"}]}]}},{"protocol":"freedom","tag":"direct"}]})");
    sidecar::InstanceOptions o;
    o.local_credentials = sidecar::RandomCredentials();
    auto made = config ? sidecar::Instance::New(*config, o)
                       : kit::Result<std::unique_ptr<sidecar::Instance>>(kit::Fail(config.error()));
    if (!made || !(*made)->Start()) {
      state.SkipWithError("sidecar did not start");
      return;
    }
    engine = std::move(*made);
    outbound = R"({"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":)" +
               std::to_string(engine->InboundPort()) + R"(,"username":")" +
               o.local_credentials.username + R"(","password":")" + o.local_credentials.password +
               R"("})";
  }
  const uint16_t mixed = *qv::testing::FreeTcpPort();
  auto platform = StartPlatform(outbound, mixed);
  if (!platform) {
    state.SkipWithError("platform instance did not start");
    return;
  }
  (void)qv::bench::SocksDownloads(state, mixed, source.Port(), qv::bench::CpuBesideThisThread);
  (void)platform->Close();
  if (engine) (void)engine->Close();
}

int Register() {
  g_source = new SourceProcess;
  qv::bench::RegisterManual("sidecar/vless/platform_outbound", 3, BM_VLESS, false);
  qv::bench::RegisterManual("sidecar/vless/through_sidecar", 3, BM_VLESS, true);
  return 0;
}
const int kRegistered = Register();

}  // namespace
BENCHMARK_MAIN();
