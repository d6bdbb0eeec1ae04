// Name lookups and query exchanges through the DNS router that the cache answers: the cost of
// a cached answer (rule matching, cache lookup, copy) with no network involved.
#include <benchmark/benchmark.h>

#include <map>

#include "kit/async/runtime.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/services.h"
#include "pelorix/dns/router.h"
#include "pelorix/option/codec.h"
#include "pelorix/option/dns.h"

namespace {

using pelorix::adapter::DNSMsgPtr;
using pelorix::adapter::DNSTransportPtr;
using kit::async::Task;

// Answers every address query with one record (TTL one day); only the first query of each
// name reaches it.
class Upstream final : public pelorix::adapter::DNSTransport {
 public:
  kit::Status Close() override { return kit::Ok(); }
  std::vector<std::string> Dependencies() const override { return {}; }
  kit::Status Start(pelorix::adapter::StartStage) override { return kit::Ok(); }
  std::string Tag() const override { return "up"; }
  std::string Type() const override { return "udp"; }
  Task<kit::Result<DNSMsgPtr>> Exchange(kit::async::ContextPtr, DNSMsgPtr q) override {
    auto m = std::make_shared<kit::dns::Msg>();
    // The reply repeats the query's id and question, as a DNS answer must to be matched to its
    // query.
    m->id = q->id;
    m->response = true;
    m->question = q->question;
    // The bounds-checked access throws on a message without a question, so callers must send at
    // least one.
    const auto& question = q->question.at(0);
    if (question.type == kit::dns::kTypeA) {
      m->answer.push_back(kit::dns::RR{question.name, kit::dns::kTypeA, kit::dns::kClassIN,
                                       86400, kit::dns::RdataA{{192, 0, 2, 1}}});
    } else if (question.type == kit::dns::kTypeAAAA) {
      std::array<uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
      a[15] = 1;
      m->answer.push_back(kit::dns::RR{question.name, kit::dns::kTypeAAAA, kit::dns::kClassIN,
                                       86400, kit::dns::RdataAAAA{a}});
    }
    co_return m;
  }
};

// Serves one transport under the tag "up", which is also the server named in the fixture's rules,
// so a query has nowhere else to go.
class Manager final : public pelorix::adapter::DNSTransportManager {
 public:
  kit::Status Start(pelorix::adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(kit::async::ContextPtr, pelorix::log::ContextLoggerPtr, std::string,
                     std::string, const pelorix::adapter::OptionsValue&) override {
    return kit::Fail("not used");
  }
  DNSTransportPtr Default() const override { return up; }
  pelorix::adapter::FakeIPTransport* FakeIP() const override { return nullptr; }
  kit::Status Remove(const std::string&) override { return kit::Fail("not used"); }
  // The second value tells whether the tag is known, so an unknown one gives a null pointer with
  // false.
  std::pair<DNSTransportPtr, bool> Transport(const std::string& tag) const override {
    if (tag == "up") return {up, true};
    return {nullptr, false};
  }
  std::vector<DNSTransportPtr> Transports() const override { return {up}; }
  DNSTransportPtr up = std::make_shared<Upstream>();
};

// Members are destroyed in reverse order, so the router goes before the context and the manager it
// was built on.
struct Fixture {
  std::shared_ptr<Manager> manager = std::make_shared<Manager>();
  kit::async::ContextPtr ctx;
  std::unique_ptr<pelorix::dns::Router> router;

  Fixture() {
    ctx = kit::async::Context::Background();
    auto services = std::make_shared<pelorix::adapter::Services>();
    services->dns_transports = manager;
    pelorix::option::BuiltinRegistries registries;
    auto dctx = registries.Context();
    pelorix::option::DNSOptions options;
    // A few rules that do not match, as a real configuration has.
    (void)pelorix::option::DecodeText(R"({"rules":[
      {"domain_suffix":["example.org","example.net"],"server":"up"},
      {"domain_keyword":["tracker"],"action":"reject"}]})",
                                      options, &dctx);
    // The services are moved into the router and must not be used after this line. The rules are
    // handed over before the start stages run, and the stages follow in the order of kAllStages.
    router = pelorix::dns::NewRouter(ctx, std::move(services), nullptr, options);
    (void)router->Initialize(options.raw.rules);
    for (auto stage : pelorix::adapter::kAllStages) (void)router->Start(stage);
  }
};

// One benchmark iteration covers this many names, which is why the item counts below multiply by
// it.
constexpr int kNames = 256;

// The name has no closing dot. Lookups take it like this, while the query messages add the dot
// themselves.
std::string Name(int i) { return "host" + std::to_string(i) + ".bench.test"; }

// Lookups of both families, all answered by the cache after a warm-up pass.
void BM_CachedLookup(benchmark::State& state) {
  Fixture f;
  // The timing loop sits inside the coroutine, so the cost of entering RunSync is not measured.
  // The lambda captures by reference, which holds because the fixture and the state outlive the
  // call.
  auto st = kit::async::RunSync(f.ctx, [&]() -> Task<kit::Status> {
    // Fills the cache before timing starts, so the upstream's answers are not part of the figures.
    for (int i = 0; i < kNames; ++i) {
      auto r = co_await f.router->Lookup(f.ctx, Name(i), {});
      if (!r) co_return kit::Fail(r.error());
    }
    for (auto _ : state) {
      for (int i = 0; i < kNames; ++i) {
        auto r = co_await f.router->Lookup(f.ctx, Name(i), {});
        // Two addresses are expected for each name, one IPv4 and one IPv6. Another count ends the
        // run with an error instead of timing wrong answers.
        if (!r || r->size() != 2) co_return kit::Fail("lookup failed");
      }
    }
    co_return kit::Ok();
  });
  if (!st) state.SkipWithError(st.error().Message().c_str());
  // Reports single lookups: 10 iterations count as 2560 items.
  state.SetItemsProcessed(state.iterations() * kNames);
}

// Whole query messages (one A question each) answered from the cache.
void BM_CachedExchange(benchmark::State& state) {
  Fixture f;
  // The messages are built once, ahead of the timing loop, so their construction is not measured,
  // and each pass sends the same objects again.
  std::vector<DNSMsgPtr> queries;
  for (int i = 0; i < kNames; ++i) {
    auto q = std::make_shared<kit::dns::Msg>();
    // The index runs from 0 to 255, so it fits the 16-bit id and each query has its own.
    q->id = uint16_t(i);
    q->recursion_desired = true;
    q->question.push_back({Name(i) + ".", kit::dns::kTypeA, kit::dns::kClassIN});
    queries.push_back(q);
  }
  auto st = kit::async::RunSync(f.ctx, [&]() -> Task<kit::Status> {
    for (auto _ : state) {
      for (const auto& q : queries) {
        auto r = co_await f.router->Exchange(f.ctx, q, {});
        // One A question has to bring back exactly one record.
        if (!r || (*r)->answer.size() != 1) co_return kit::Fail("exchange failed");
      }
    }
    co_return kit::Ok();
  });
  if (!st) state.SkipWithError(st.error().Message().c_str());
  state.SetItemsProcessed(state.iterations() * kNames);
}

// Wall-clock time sets the iteration count and the rates, not the CPU time of the benchmark's own
// thread.
BENCHMARK(BM_CachedLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
