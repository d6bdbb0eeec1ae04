#include "pelorix/box/box.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/box/stats.h"
#include "pelorix/option/protocol.h"
#include "pelorix/protocol/block/block.h"
#include "pelorix/protocol/direct/direct.h"

namespace pelorix::box {
namespace {

using adapter::StartStage;

// Receives the short form of every message.
class CapturingWriter final : public log::PlatformWriter {
 public:
  bool DisableColors() const override { return true; }
  void WriteMessage(log::Level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
    cv_.notify_all();
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until a line contains `part` (bounded, for a warning raised by another thread).
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Plan {
  std::string fail_stage;                 // a stage name, "close" or "new"
  std::function<void()> on_start;         // runs in the start stage
};

struct World {
  std::mutex mu;
  std::vector<std::string> journal;
  std::map<std::string, Plan> plans;
  void Note(std::string e) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(e));
  }
};

kit::Status Step(World* w, const std::string& who, std::string_view what) {
  w->Note(std::string(what) + " " + who);
  Plan p = w->plans[who];
  if (what == "start" && p.on_start) p.on_start();
  if (p.fail_stage == what) return kit::Fail("boom");
  return kit::Ok();
}

class FakeInbound final : public adapter::inbound::Adapter {
 public:
  FakeInbound(std::string tag, World* w) : Adapter("fake", std::move(tag)), w_(w) {}
  kit::Status Start(StartStage s) override { return Step(w_, Tag(), adapter::StageString(s)); }
  kit::Status Close() override { return Step(w_, Tag(), "close"); }

 private:
  World* w_;
};

class FakeOutbound final : public adapter::outbound::Adapter, public adapter::Lifecycle {
 public:
  FakeOutbound(std::string tag, World* w) : Adapter("fake", std::move(tag), {"tcp"}, {}), w_(w) {}
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                           adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                  adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
  kit::Status Start(StartStage s) override { return Step(w_, Tag(), adapter::StageString(s)); }
  kit::Status Close() override { return Step(w_, Tag(), "close"); }

 private:
  World* w_;
};

class BoxTest : public ::testing::Test {
 protected:
  Registries MakeRegistries() {
    Registries r;
    r.inbound = std::make_shared<adapter::inbound::Registry>();
    r.outbound = std::make_shared<adapter::outbound::Registry>();
    r.endpoint = std::make_shared<adapter::endpoint::Registry>();
    r.dns_transport = NewDNSTransportRegistry();
    r.service = std::make_shared<adapter::service::Registry>();
    World* w = &world_;
    adapter::inbound::Register<option::StubOptions>(
        *r.inbound, "fake",
        [w](adapter::ContextPtr, adapter::Router*, log::ContextLoggerPtr, std::string tag,
            option::StubOptions) -> kit::Result<std::shared_ptr<FakeInbound>> {
          return std::make_shared<FakeInbound>(tag, w);
        });
    adapter::outbound::Register<option::StubOptions>(
        *r.outbound, "fake",
        [w](adapter::ContextPtr, adapter::Router*, log::ContextLoggerPtr, std::string tag,
            option::StubOptions) -> kit::Result<std::shared_ptr<FakeOutbound>> {
          if (w->plans[tag].fail_stage == "new") return kit::Fail("ctor boom");
          return std::make_shared<FakeOutbound>(tag, w);
        });
    protocol::direct::RegisterOutbound(*r.outbound);
    protocol::block::RegisterOutbound(*r.outbound);
    return r;
  }

  kit::Result<std::shared_ptr<Box>> Make(std::string_view config,
                                         adapter::MonitorLimits limits = {}) {
    auto ctx = Context(kit::async::Context::Background(), MakeRegistries());
    auto decoded = DecodeConfig(config, DecodeRegistriesFrom(ctx));
    if (!decoded) return kit::Fail(decoded.error());
    BoxOptions o;
    o.options = std::move(*decoded);
    o.context = ctx;
    o.platform_writer = writer_;
    o.clock = clock_;
    o.monitor_limits = limits;
    return Box::New(std::move(o));
  }

  std::vector<std::string> Journal() {
    std::lock_guard lock(world_.mu);
    return world_.journal;
  }

  World world_;
  std::shared_ptr<CapturingWriter> writer_ = std::make_shared<CapturingWriter>();
  std::shared_ptr<kit::async::ManualClock> clock_ = std::make_shared<kit::async::ManualClock>();
};

constexpr std::string_view kTwo = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "fake", "tag": "in"}],
  "outbounds": [{"type": "fake", "tag": "out"}]
})";

TEST_F(BoxTest, StagedStartThenReverseClose) {
  world_.plans["out"].on_start = [&] { clock_->Advance(std::chrono::milliseconds(1057)); };
  auto box = Make(kTwo);
  ASSERT_TRUE(box) << box.error().Message();
  ASSERT_TRUE((*box)->Start());
  EXPECT_TRUE(writer_->Has("Pelorix started (1.05s)"));
  ASSERT_TRUE((*box)->Close());
  const std::vector<std::string> want = {
      "initialize out", "initialize in", "start out",  "start in",  "post-start out",
      "post-start in",  "finish-start out", "finish-start in", "close in", "close out"};
  EXPECT_EQ(Journal(), want);
  auto again = (*box)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "file already closed");
}

TEST_F(BoxTest, SlowStartIsReportedByTheTaskMonitor) {
  adapter::MonitorLimits limits;
  limits.start = std::chrono::milliseconds(1);
  // The start only returns once the warning is out: no timing assumption.
  world_.plans["out"].on_start = [&] {
    EXPECT_TRUE(writer_->WaitFor("start outbound/fake[out] take too much time to finish!"));
  };
  auto box = Make(kTwo, limits);
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  ASSERT_TRUE((*box)->Close());
}

TEST_F(BoxTest, FailingStageRollsEverythingBack) {
  struct Case {
    std::string who, stage, error;
  };
  const Case cases[] = {
      {"in", "post-start", "post-start inbound/fake[in]: boom"},
      {"out", "start", "start outbound/fake[out]: boom"},
      {"in", "initialize", "initialize inbound/fake[in]: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    world_.journal.clear();
    world_.plans.clear();
    world_.plans[c.who].fail_stage = c.stage;
    auto box = Make(kTwo);
    ASSERT_TRUE(box);
    auto st = (*box)->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    auto j = Journal();
    EXPECT_NE(std::find(j.begin(), j.end(), "close in"), j.end());
    EXPECT_NE(std::find(j.begin(), j.end(), "close out"), j.end());
    EXPECT_FALSE((*box)->Close());  // already closed by the failed start
  }
}

TEST_F(BoxTest, FailedNewClosesWhatItMade) {
  world_.plans["bad"].fail_stage = "new";
  auto box = Make(R"({"outbounds": [{"type": "fake", "tag": "ok"},
                                    {"type": "fake", "tag": "bad"}]})");
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message(), "initialize outbound[1]: ctor boom");
  EXPECT_EQ(Journal(), std::vector<std::string>{"close ok"});
}

TEST_F(BoxTest, CloseJoinsTheErrorsOfTheGroup) {
  world_.plans["in"].fail_stage = "close";
  world_.plans["out"].fail_stage = "close";
  auto box = Make(kTwo);
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  auto st = (*box)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "(close inbound/fake[in]: boom | close outbound/fake[out]: boom)");
}

TEST_F(BoxTest, MissingRegistryIsNamedInOrder) {
  struct Case {
    std::function<void(Registries&)> drop;
    std::string error;
  };
  const Case cases[] = {
      {[](Registries& r) { r.endpoint.reset(); }, "missing endpoint registry in context"},
      {[](Registries& r) { r.inbound.reset(); r.outbound.reset(); },
       "missing inbound registry in context"},
      {[](Registries& r) { r.outbound.reset(); }, "missing outbound registry in context"},
      {[](Registries& r) { r.dns_transport.reset(); }, "missing DNS transport registry in context"},
      {[](Registries& r) { r.service.reset(); }, "missing service registry in context"},
  };
  for (const auto& c : cases) {
    auto r = MakeRegistries();
    c.drop(r);
    BoxOptions o;
    o.context = Context(kit::async::Context::Background(), r);
    auto box = Box::New(std::move(o));
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().Message(), c.error);
  }
}

TEST_F(BoxTest, DefaultOutboundFallsBackToDirect) {
  auto box = Make(R"({"log": {"disabled": true}})");
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  auto d = (*box)->Outbound()->Default();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Type(), "direct");
  EXPECT_EQ(d->Tag(), "direct");
  ASSERT_TRUE((*box)->Close());
}

TEST_F(BoxTest, DecodeRefusesWhatItDoesNotKnow) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outbounds": [{"type": "quic", "tag": "x"}]})",
       "outbounds[0]: unknown outbound type: quic"},
      {R"({"outbounds": [{"type": "block", "tag": "b", "extra": 1}]})",
       "outbounds[0]: json: unknown field \"extra\""},
      {R"({"bogus": {}})", "json: unknown field \"bogus\""},
      {R"({"outbounds": [{"type": "block", "tag": "b"}, {"type": "direct", "tag": "b"}]})",
       "duplicate outbound/endpoint tag: b"},
  };
  for (const auto& [config, error] : cases) {
    auto box = Make(config);
    ASSERT_FALSE(box) << config;
    EXPECT_EQ(box.error().Message(), error);
  }
}

// A routed connection counts its bytes under the chosen outbound; other tags stay unwrapped.
TEST_F(BoxTest, RoutedConnectionIsCounted) {
  auto& rt = kit::async::Runtime::Global();
  auto ctx = kit::async::Context::Background();
  auto server = kit::net::ListenTcp(rt.ExecutorAt(0), {kit::net::IpAddr::Loopback4(), 0});
  auto front = kit::net::ListenTcp(rt.ExecutorAt(0), {kit::net::IpAddr::Loopback4(), 0});
  ASSERT_TRUE(server && front);
  auto box = Make(R"({"log": {"level": "warn"}, "outbounds": [{"type": "direct", "tag": "direct"}]})");
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  auto ss = PxStatsService::New(true, {}, {"direct", "proxy"}, {});
  (*box)->Router()->AppendTracker(ss);

  auto result = kit::async::RunSync(ctx, [&]() -> adapter::Task<kit::Status> {
    // The remote side reads 100 bytes and answers 1000.
    auto serve = [&]() -> adapter::Task<void> {
      auto c = co_await (*server)->Accept();
      if (!c) co_return;
      std::vector<std::byte> buf(100);
      size_t got = 0;
      while (got < 100) {
        auto n = co_await (*c)->Read(std::span(buf).subspan(got));
        if (!n) co_return;
        got += *n;
      }
      std::vector<std::byte> answer(1000, std::byte{'x'});
      (void)co_await (*c)->Write(answer);
      (*c)->Close();
    };
    kit::async::Spawn(rt.ExecutorAt(0), serve());
    KIT_CO_ASSIGN_OR_RETURN(auto client, co_await kit::net::DialTcp(ctx, (*front)->Addr()));
    KIT_CO_ASSIGN_OR_RETURN(auto accepted, co_await (*front)->Accept());
    adapter::InboundContext md;
    md.destination = (*server)->Addr();
    md.network = "tcp";
    (*box)->Router()->RouteConnectionEx(ctx, accepted, md, nullptr);
    std::vector<std::byte> req(100, std::byte{'r'});
    KIT_CO_TRY(co_await client->Write(req));
    std::vector<std::byte> buf(2000);
    size_t total = 0;
    for (;;) {
      auto n = co_await client->Read(buf);
      if (!n) break;
      total += *n;
    }
    client->Close();
    if (total != 1000) co_return kit::Fail(kit::Errorf("read {} bytes", total));
    co_return kit::Ok();
  }, rt.ExecutorAt(0));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*ss->GetStats("outbound>>>direct>>>traffic>>>uplink", true), 100);
  EXPECT_EQ(*ss->GetStats("outbound>>>direct>>>traffic>>>downlink", true), 1000);
  EXPECT_EQ(*ss->GetStats("outbound>>>direct>>>traffic>>>downlink", true), 0);
  auto missing = ss->GetStats("outbound>>>proxy>>>traffic>>>uplink", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "outbound>>>proxy>>>traffic>>>uplink not found.");
  EXPECT_EQ(PxV2rayServer(ss).QueryStats("outbound>>>proxy>>>traffic>>>uplink"), 0);
  ASSERT_TRUE((*box)->Close());
  (*server)->Close();
  (*front)->Close();
}

}  // namespace
}  // namespace pelorix::box
