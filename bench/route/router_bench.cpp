// The route table per connection: 200 rules of mixed kinds, walked in order for one connection's
// metadata (the rule engine's pre-match path: the same walk without sniffing or hand-off).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "pelorix/adapter/services.h"
#include "pelorix/option/codec.h"
#include "pelorix/route/router.h"

namespace {

using pelorix::adapter::InboundContext;
using kit::net::Socksaddr;

// Measures how long the router takes to decide on one connection when only the last of 200 rules
// applies. The rules are generated as JSON text, decoded into options and given to a router whose
// logging goes to a logger that discards everything. The router is initialized and taken through
// its start stages before the timed loop, which runs inside a single coroutine because the
// decision is awaited. Rejections are counted, and the run is marked as failed unless there was
// one per iteration.
class NullLogger : public pelorix::log::ContextLogger {
 public:
  kit::Error Log(const pelorix::log::Context&, pelorix::log::Level, std::string) override {
    return {};
  }

 protected:
  bool Enabled(const pelorix::log::Context&, pelorix::log::Level) const override { return false; }
};

class NullFactory : public pelorix::log::Factory {
 public:
  kit::Status Close() override { return kit::Ok(); }
  pelorix::log::Level GetLevel() const override { return pelorix::log::kLevelError; }
  pelorix::log::ContextLoggerPtr Logger() override { return logger_; }
  pelorix::log::ContextLoggerPtr NewLogger(std::string) override { return logger_; }
  void SetLevel(pelorix::log::Level) override {}
  kit::Status Start() override { return kit::Ok(); }
  kit::Result<pelorix::log::SubscriptionPtr> Subscribe() override { return kit::Fail("no"); }
  void UnSubscribe(const pelorix::log::SubscriptionPtr&) override {}

 private:
  pelorix::log::ContextLoggerPtr logger_ = std::make_shared<NullLogger>();
};

// 200 rules; none matches the benchmark's connection until the last one.
std::string Table() {
  // Each kind misses for its own reason: the names differ, the CIDR rules face a destination given
  // as a name, the ports 1002 to 1197 and 2000 to 2100 exclude 443, and the source ports 3004 to
  // 3194 exclude 50000. A change to the connection in BM_RouteTable200 must keep this true.
  std::string rules;
  for (int i = 0; i < 199; ++i) {
    if (!rules.empty()) rules += ",";
    switch (i % 5) {
      case 0:
        rules += R"({"domain_suffix": ["site)" + std::to_string(i) + R"(.example", "cdn)" +
                 std::to_string(i) + R"(.example"], "outbound": "x"})";
        break;
      case 1:
        // The index is used as the second octet, which stays valid as the largest one here is 196.
        rules += R"({"ip_cidr": ["10.)" + std::to_string(i) + R"(.0.0/16"], "outbound": "x"})";
        break;
      case 2:
        rules += R"({"port": [)" + std::to_string(1000 + i) + R"(], "network": ["udp"], "outbound": "x"})";
        break;
      case 3:
        rules += R"({"domain_keyword": ["kw)" + std::to_string(i) + R"("], "port_range": ["2000:2100"], "outbound": "x"})";
        break;
      case 4:
        rules += R"({"domain": ["exact)" + std::to_string(i) + R"(.example"], "source_port": [)" +
                 std::to_string(3000 + i) + R"(], "outbound": "x"})";
        break;
    }
  }
  // The only rule that rejects, so a rejection shows that the walk came this far. The leading
  // comma relies on the loop having added at least one rule.
  rules += R"(,{"domain_suffix": ["target.example"], "action": "reject"})";
  return R"({"rules": [)" + rules + "]}";
}

void BM_RouteTable200(benchmark::State& state) {
  auto services = std::make_shared<pelorix::adapter::Services>();
  auto ctx = pelorix::adapter::WithServices(kit::async::Context::Background(), services);
  pelorix::option::RouteOptions options;
  auto st = pelorix::option::DecodeText(Table(), options);
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // Declared before the router and therefore destroyed after it.
  NullFactory factory;
  auto router =
      pelorix::route::NewRouter(ctx, services, factory, options, pelorix::option::DNSOptions{});
  if (!router->Initialize(options.rules, options.rule_set)) {
    state.SkipWithError("initialize");
    return;
  }
  for (auto stage : pelorix::adapter::kAllStages) (void)router->Start(stage);
  InboundContext md;
  md.inbound = "in";
  md.network = "tcp";
  md.source = Socksaddr(kit::net::IpAddr::V4(192, 168, 1, 20), 50000);
  md.destination = Socksaddr::FromFqdn("www.target.example", 443);

  boost::asio::io_context io(1);
  int64_t rejected = 0;
  boost::asio::co_spawn(
      kit::async::Executor(io.get_executor()),
      [&]() -> kit::async::Task<void> {
        // The loop sits inside the coroutine so that spawning is paid once and not per iteration.
        for (auto _ : state) {
          // Admit is given its argument by move, so each pass needs a fresh copy of the same
          // metadata; the copy is part of the measured time.
          InboundContext copy = md;
          auto r = co_await router->Admit(std::move(copy));
          rejected += !r;
        }
      },
      boost::asio::detached);
  // Returns once the coroutine has finished, which keeps its references to the locals valid and
  // makes the count below final.
  io.run();
  if (rejected != state.iterations()) state.SkipWithError("the last rule did not match");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteTable200);

}  // namespace

BENCHMARK_MAIN();
