// The Trojan, VLESS and VMess outbounds against v2ray 4.34 as a client of the same v2ray server,
// and the Shadowsocks outbound against shadowsocks-libev's ss-local as a client of the same
// ss-server, in one run: a SOCKS5 client downloads 1 GiB from a source process through each
// client and the server. Figures: throughput, and the client's CPU seconds per GiB (ours: this
// process less the reading thread; the peer client's: its process).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/shadowsocks/shadowsocks.h"
#include "pelorix/protocol/trojan/trojan.h"
#include "pelorix/protocol/vless/vless.h"
#include "pelorix/protocol/vmess/vmess.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_peers.h"

namespace {

using qv::bench::kChunk;
using qv::bench::SourceProcess;

// The one user id for VMess and VLESS. The server inbound and both clients' outbounds are built
// from it, so the server accepts either client; the other protocols use the password "pw" instead.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One row of the comparison. An empty ss_method marks a v2ray protocol and a filled one a
// Shadowsocks method; BM_Outbound and Register both branch on that alone.
struct Protocol {
  std::string name;
  // Must begin with "{" directly followed by a member, because StartV2Ray cuts the first character
  // off and puts listen and port in its place. Empty for Shadowsocks, as is client_outbound.
  std::string server_inbound;   // v2ray inbound JSON without listen and port
  std::string client_outbound;  // v2ray outbound settings JSON for {port}
  // Its tag must stay "proxy", the name that the route in StartBox sends everything to.
  std::string our_outbound;     // platform outbound JSON for {port}
  // Set for Shadowsocks: the method that ss-server and ss-local run instead of v2ray.
  std::string ss_method;
};

// {port} stays unfilled in these templates because the server's port is known only once it runs;
// BM_Outbound fills it in then. The v2ray rows stop after four values, which leaves their
// ss_method empty.
std::vector<Protocol> Protocols() {
  const std::string id = kUUID;
  return {
      {"vmess",
       R"({"protocol":"vmess","settings":{"clients":[{"id":")" + id + R"(","alterId":0}]}})",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":{port},"users":[{"id":")" +
           id + R"(","alterId":0,"security":"aes-128-gcm"}]}]}})",
       R"({"type":"vmess","tag":"proxy","server":"127.0.0.1","server_port":{port},"uuid":")" + id +
           R"(","security":"aes-128-gcm"})"},
      {"vless", qv::testing::V2RayVlessInbound(id),
       R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":{port},"users":[{"id":")" +
           id + R"(","encryption":"none"}]}]}})",
       R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":{port},"uuid":")" + id +
           R"("})"},
      {"trojan", R"({"protocol":"trojan","settings":{"clients":[{"password":"pw"}]}})",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":{port},"password":"pw"}]}})",
       R"({"type":"trojan","tag":"proxy","server":"127.0.0.1","server_port":{port},"password":"pw"})"},
      {"shadowsocks-aes-128-gcm", "", "",
       R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":{port},)"
       R"("method":"aes-128-gcm","password":"pw"})",
       "aes-128-gcm"},
      {"shadowsocks-chacha20-ietf-poly1305", "", "",
       R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":{port},)"
       R"("method":"chacha20-ietf-poly1305","password":"pw"})",
       "chacha20-ietf-poly1305"},
  };
}

// Runs v2ray as the server or as the peer client, depending on the two JSON objects given. The
// outbound must arrive with its port already filled in: a {port} left in the config stands for the
// port this process itself listens on.
std::unique_ptr<qv::testing::Peer> StartV2Ray(const std::string& inbound,
                                              const std::string& outbound) {
  qv::testing::PeerOptions o;
  o.program = "v2ray";
  o.args = {"-config", "{config}"};
  o.config_name = "v2ray.json";
  // inbound.substr(1) drops the opening brace, so {"protocol":"vmess",...} continues the object
  // begun here as "port":{port},"protocol":"vmess",... and its own last brace closes that object.
  o.config = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":{port},)" +
             inbound.substr(1) + R"(],"outbounds":[)" + outbound + "]}";
  auto p = qv::testing::Peer::Start(o);
  // The reason for a failed start is dropped here; BM_Outbound sees null and skips the benchmark.
  return p ? std::move(*p) : nullptr;
}

// shadowsocks-libev's server or its local SOCKS client ("ss-server" or "ss-local").
std::unique_ptr<qv::testing::Peer> StartShadowsocks(const std::string& program,
                                                    const std::string& method,
                                                    uint16_t server_port) {
  qv::testing::PeerOptions o;
  o.program = program;
  // Both programs get all their settings as arguments, so no config file is named.
  o.config_name.clear();
  if (program == "ss-server") {
    // For the server -p is the port it listens on, and server_port is not used.
    o.args = {"-s", "127.0.0.1", "-p", "{port}", "-k", "pw", "-m", method};
  } else {
    // For ss-local -p is the server's port, while its own SOCKS port is the {port} after -l.
    // Password and method must equal the server's, or it cannot decrypt the traffic.
    o.args = {"-s", "127.0.0.1", "-p", std::to_string(server_port),
              "-b", "127.0.0.1", "-l", "{port}",
              "-k", "pw",        "-m", method};
  }
  auto p = qv::testing::Peer::Start(o);
  return p ? std::move(*p) : nullptr;
}

std::string Fill(std::string s, uint16_t port) {
  return qv::testing::Substitute(std::move(s), "port", std::to_string(port));
}

// Starts an instance in this process with a mixed inbound on socks_port and the given outbound,
// whose port must already be filled in. Returns null if the config does not decode, or if the
// instance cannot be made or started.
std::shared_ptr<pelorix::box::Box> StartBox(const std::string& outbound, uint16_t socks_port) {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  // Types are registered while r is still held here; it is moved into the context below and must
  // not be used after that.
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::direct::RegisterOutbound(*r.outbound);
  p::protocol::trojan::RegisterOutbound(*r.outbound);
  p::protocol::vless::RegisterOutbound(*r.outbound);
  p::protocol::vmess::RegisterOutbound(*r.outbound);
  p::protocol::shadowsocks::RegisterOutbound(*r.outbound);
  const std::string config = R"({"log":{"level":"error"},"inbounds":[{"type":"mixed","tag":"in",)"
                             R"("listen":"127.0.0.1","listen_port":)" +
                             std::to_string(socks_port) + R"(}],"outbounds":[)" + outbound +
                             R"(],"route":{"final":"proxy"}})";
  auto ctx = p::box::Context(kit::async::Context::Background(), std::move(r));
  auto options = p::box::DecodeOptions(ctx, config);
  if (!options) return nullptr;
  p::box::BoxOptions o;
  o.runtime = pelorix::box::ProcessRuntime();  // the process's loops, as the program's instances
  o.options = std::move(*options);
  o.context = ctx;
  auto box = p::box::Box::New(std::move(o));
  if (!box || !(*box)->Start()) return nullptr;
  return *box;
}

// Set once by Register before main runs and shared by every benchmark, so one source serves all
// downloads.
SourceProcess* g_source = nullptr;

// Measures one client, ours or the peer's, in front of a server started anew for this call. The
// order is fixed: the server first, since its port goes into the client's settings, then the
// client, then the downloads through the client's SOCKS port.
void BM_Outbound(benchmark::State& state, Protocol proto, bool ours) {
  const bool ss = !proto.ss_method.empty();
  if (!qv::testing::HaveProgram(ss ? "ss-server" : "v2ray")) {
    state.SkipWithError(ss ? "shadowsocks-libev is not installed" : "v2ray is not installed");
    return;
  }
  // Made before any loop thread exists (fork with threads running is not safe).
  SourceProcess& source = *g_source;
  // The 0 is a filler, as ss-server ignores that argument. The "freedom" outbound makes the v2ray
  // server connect straight to the destination asked for, here the source.
  auto server = ss ? StartShadowsocks("ss-server", proto.ss_method, 0)
                   : StartV2Ray(proto.server_inbound, R"({"protocol":"freedom"})");
  if (!server) {
    state.SkipWithError("v2ray server did not start");
    return;
  }
  uint16_t socks = 0;
  std::shared_ptr<pelorix::box::Box> box;
  std::unique_ptr<qv::testing::Peer> client;
  if (ours) {
    // Our port is picked beforehand because it has to be written into the config; a peer's port is
    // read back after its start.
    socks = *qv::testing::FreeTcpPort();
    box = StartBox(Fill(proto.our_outbound, server->Port()), socks);
    if (!box) {
      state.SkipWithError("platform instance did not start");
      return;
    }
  } else {
    client = ss ? StartShadowsocks("ss-local", proto.ss_method, server->Port())
                : StartV2Ray(R"({"protocol":"socks","settings":{"udp":false}})",
                             Fill(proto.client_outbound, server->Port()));
    if (!client) {
      state.SkipWithError("peer client did not start");
      return;
    }
    socks = client->Port();
  }
  // The -1 is never looked up: the lambda below reads peer only when ours is false.
  const pid_t peer = ours ? -1 : client->Pid();
  (void)qv::bench::SocksDownloads(state, socks, source.Port(), [&] {
    // Our client shares this process with the thread that reads the download, so that thread's
    // time is left out; the peer client has a process to itself and is counted whole.
    return ours ? qv::bench::CpuBesideThisThread() : qv::bench::ProcessCpuSeconds(peer);
  });
  if (box) (void)box->Close();
}

// Registers two benchmarks per protocol, ours and then the peer's, for example "outbound/trojan"
// followed by "/v2ray" for the peer. The source is created first, since the benchmarks dereference
// g_source unchecked.
int Register() {
  g_source = new SourceProcess;
  for (const auto& p : Protocols()) {
    for (bool ours : {true, false}) {
      const std::string peer = p.ss_method.empty() ? "/v2ray" : "/ss-local";
      qv::bench::RegisterManual("outbound/" + p.name + (ours ? "/quorvanta" : peer), 3, BM_Outbound,
                                p, ours);
    }
  }
  return 0;
}
// The value is unused; initializing it runs Register during static initialization, so the
// benchmarks are registered before main looks for them.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
