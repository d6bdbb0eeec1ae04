// A query through the UDP transport to unbound on loopback, with no cache in front: once with
// a fresh transport per query (socket opened for it) and once over the transport's shared
// socket.
#include <benchmark/benchmark.h>

#include "kit/async/runtime.h"
#include "pelorix/dns/transport/udp.h"
#include "tests/support/unbound.h"

namespace {

using namespace pelorix::dns::transport;

// Gives a running unbound, or null when it could not be started, so callers must check before
// asking for its port.
std::unique_ptr<qv::testing::Peer> StartUnbound() {
  qv::testing::UnboundSetup u;
  // A static zone is answered from this configuration alone, so no lookup beyond loopback gets
  // into the timings.
  u.server_lines = {R"(local-zone: "test." static)",
                    R"(local-data: "a.test. 300 IN A 192.0.2.1")"};
  u.verbosity = 0;
  auto o = qv::testing::UnboundOptions(u);
  auto peer = qv::testing::Peer::Start(o);
  return peer ? std::move(*peer) : nullptr;
}

pelorix::adapter::DNSMsgPtr Query() {
  auto m = std::make_shared<kit::dns::Msg>();
  m->id = 1;
  m->recursion_desired = true;
  m->question.push_back({"a.test.", kit::dns::kTypeA, kit::dns::kClassIN});
  return m;
}

void Run(benchmark::State& state, bool fresh) {
  auto peer = StartUnbound();
  if (!peer) {
    state.SkipWithError("unbound did not start");
    return;
  }
  kit::net::Socksaddr server(kit::net::IpAddr::Loopback4(), peer->Port());
  auto shared = NewUDPRaw({"udp", "bench"}, nullptr, NewDirectDialer(), server);
  auto ctx = kit::async::Context::Background();
  auto q = Query();
  for (auto _ : state) {
    auto t = fresh ? NewUDPRaw({"udp", "bench"}, nullptr, NewDirectDialer(), server) : shared;
    // RunSync blocks until the exchange is done, which is what lets the coroutine hold t, ctx and
    // q by reference.
    auto reply = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<pelorix::adapter::DNSMsgPtr>> {
      co_return co_await t->Exchange(ctx, q);
    });
    // Exactly one record is expected, the A record configured above. The reply is tested first,
    // since a failed one has no answer to look at.
    if (!reply || (*reply)->answer.size() != 1) {
      state.SkipWithError(reply ? "no answer" : reply.error().Message().c_str());
      return;
    }
    // Still inside the timed loop, so the fresh figure covers making the transport, the exchange
    // and the close.
    if (fresh) (void)t->Close();
  }
  (void)shared->Close();
}

void BM_UDPQueryFreshTransport(benchmark::State& state) { Run(state, true); }
void BM_UDPQuerySharedSocket(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_UDPQueryFreshTransport)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UDPQuerySharedSocket)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
