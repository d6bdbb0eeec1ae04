/*
 * Builds whole instances from short JSON configurations and checks their life cycle, their error
 * texts, their traffic counts and their debug pages. Make decodes a configuration with fresh
 * registries and hands it to Box::New together with the fixture's manual clock, capturing log
 * writer and loops. The fake inbound and outbound report each stage and their close to Step, which
 * notes the call in a shared World and fails or runs a hook as the test planned, so a test writes
 * its plans before calling Make and reads the journal afterwards. The helpers and servers outside
 * the fixture are tested over real loopback connections.
 */
#include "pelorix/box/box.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <optional>

#include "kit/async/runtime.h"
#include "kit/json/json.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/box/stats.h"
#include "pelorix/option/protocol.h"
#include "pelorix/protocol/block/block.h"
#include "pelorix/protocol/direct/direct.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"

namespace pelorix::box {
namespace {

using adapter::StartStage;

// Receives the short form of every message.
class CapturingWriter final : public log::PlatformWriter {
 public:
  // Colour codes inside a line would split texts such as "start outbound/fake[out]", which the
  // tests look up as one piece.
  bool DisableColors() const override { return true; }
  void WriteMessage(log::Level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  // A substring search over all lines so far. Nothing clears them, so a line from an earlier
  // instance of the same test still matches.
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What one fake element should do, looked up by its tag. A default Plan makes every step succeed.
struct Plan {
  // Step compares this with the step's name; "new" is read by the fake outbound's factory instead,
  // so it has no effect on an inbound.
  std::string fail_stage;                 // a stage name, "close" or "new"
  std::function<void()> on_start;         // runs in the start stage
};

// Record shared by the fakes of one test. The mutex covers the journal; the plans are set before
// the instance that reads them is made.
struct World {
  std::mutex mu;
  std::vector<std::string> journal;
  // Keyed by tag. Indexing with an unknown tag inserts a default Plan, so elements without a plan
  // need no entry.
  std::map<std::string, Plan> plans;
  void Note(std::string e) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(e));
  }
};

// Common body of the fakes' Start and Close. The call is noted before the plan is applied, so a
// step that fails still shows in the journal, for example as "close in".
kit::Status Step(World* w, const std::string& who, std::string_view what) {
  w->Note(std::string(what) + " " + who);
  Plan p = w->plans[who];
  // The hook runs inside the element's own start step, so a clock it advances makes that step look
  // slow to the instance.
  if (what == "start" && p.on_start) p.on_start();
  if (p.fail_stage == what) return kit::Fail("boom");
  return kit::Ok();
}

// An inbound that accepts nothing and only passes its life cycle on to Step.
class FakeInbound final : public adapter::inbound::Adapter {
 public:
  FakeInbound(std::string tag, World* w) : Adapter("fake", std::move(tag)), w_(w) {}
  kit::Status Start(StartStage s) override { return Step(w_, Tag(), adapter::StageString(s)); }
  kit::Status Close() override { return Step(w_, Tag(), "close"); }

 private:
  // Not owned; it points into the fixture, which outlives the instances because they are locals of
  // the test bodies.
  World* w_;
};

// Lifecycle is a second base here, giving the outbound stages and a close of its own that the
// journal can show. Dialling fails, since the tests using this type send no traffic through it.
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

// Googletest makes a new fixture for every test, so journal, plans, log lines and clock start
// afresh. A test that makes several instances shares them and has to clear what it wants to
// compare.
class BoxTest : public ::testing::Test {
 protected:
  // The instances' loops; each instance keeps them until it is destroyed.
  std::shared_ptr<kit::async::Runtime> runtime_ = std::make_shared<kit::async::Runtime>(2);
  // Fills the caller's side of NewRegistries with the types the configurations use. The factories
  // capture a plain pointer to world_, so the registries must not be used after the fixture is
  // gone.
  Registries MakeRegistries() {
    auto r = NewRegistries();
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
          // Fails before any object exists, so the refused outbound leaves no journal entry, not
          // even a close.
          if (w->plans[tag].fail_stage == "new") return kit::Fail("ctor boom");
          return std::make_shared<FakeOutbound>(tag, w);
        });
    // The real types stand beside the fakes because some configurations name them, and an
    // unregistered type such as "quic" is refused.
    protocol::direct::RegisterOutbound(*r.outbound);
    protocol::block::RegisterOutbound(*r.outbound);
    return r;
  }

  // Returns decoding errors unchanged and otherwise the result of New, so one call covers both
  // kinds of refusal. The instance is made but not started.
  kit::Result<std::shared_ptr<Box>> Make(std::string_view config,
                                         adapter::MonitorLimits limits = {}) {
    // Decoding and New share this context, so the types the decoder accepts are the ones New can
    // build.
    auto ctx = Context(kit::async::Context::Background(), MakeRegistries());
    auto decoded = DecodeOptions(ctx, config);
    if (!decoded) return kit::Fail(decoded.error());
    BoxOptions o;
    o.options = std::move(*decoded);
    o.context = ctx;
    o.platform_writer = writer_;
    o.clock = clock_;
    o.monitor_limits = limits;
    // Overrides any clock in the caller's limits: the task monitor has to follow the same manual
    // time as the instance, or advancing it would trigger no warning.
    o.monitor_limits.clock = clock_;
    o.runtime = runtime_;
    return Box::New(std::move(o));
  }

  // Copies under the lock, so the caller can compare the list while the instance is still alive.
  std::vector<std::string> Journal() {
    std::lock_guard lock(world_.mu);
    return world_.journal;
  }

  World world_;
  std::shared_ptr<CapturingWriter> writer_ = std::make_shared<CapturingWriter>();
  // Time moves when a test advances it, which makes durations in log lines exact and lets a ten
  // second delay pass at once.
  std::shared_ptr<kit::async::ManualClock> clock_ = std::make_shared<kit::async::ManualClock>();
};

// One fake of each kind, enough to show the order between inbounds and outbounds. The tags are the
// keys tests use in their plans.
constexpr std::string_view kTwo = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "fake", "tag": "in"}],
  "outbounds": [{"type": "fake", "tag": "out"}]
})";

TEST_F(BoxTest, StagedStartThenReverseClose) {
  // 1057 ms pass during the start stage and nowhere else, so they are the whole start time. The
  // log shows 1.05s, not 1.06s: the third decimal is cut off, not rounded.
  world_.plans["out"].on_start = [&] { clock_->Advance(std::chrono::milliseconds(1057)); };
  auto box = Make(kTwo);
  ASSERT_TRUE(box) << box.error().Message();
  ASSERT_TRUE((*box)->Start());
  EXPECT_TRUE(writer_->Has("Pelorix started (1.05s)"));
  ASSERT_TRUE((*box)->Close());
  // Every element finishes a stage before the next stage begins, with the outbound ahead of the
  // inbound in each. Closing turns that order round, so the inbound goes first.
  const std::vector<std::string> want = {
      "initialize out", "initialize in", "start out",  "start in",  "post-start out",
      "post-start in",  "finish-start out", "finish-start in", "close in", "close out"};
  EXPECT_EQ(Journal(), want);
  // A second Close is an error, and the exact journal above shows each element was closed once.
  auto again = (*box)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "file already closed");
}

TEST_F(BoxTest, SlowStartIsReportedByTheTaskMonitor) {
  world_.plans["out"].on_start = [&] {
    // After 9 s there is no warning yet; one more second makes 10 s and brings it. Both checks sit
    // inside the hook, which proves the line is written while the step is still running.
    clock_->Advance(std::chrono::seconds(9));
    EXPECT_FALSE(writer_->Has("take too much time to finish!"));
    clock_->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(writer_->Has("start outbound/fake[out] take too much time to finish!"));
  };
  auto box = Make(kTwo);
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  ASSERT_TRUE((*box)->Close());
}

TEST_F(BoxTest, FailingStageRollsEverythingBack) {
  struct Case {
    std::string who, stage, error;
  };
  // The error names the stage, then kind, type and tag, then the cause. The stages differ so that
  // a rollback is seen from an early, a middle and a late point.
  const Case cases[] = {
      {"in", "post-start", "post-start inbound/fake[in]: boom"},
      {"out", "start", "start outbound/fake[out]: boom"},
      {"in", "initialize", "initialize inbound/fake[in]: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The fixture is shared by the cases, so a leftover "close in" or an old plan would falsify
    // the next one.
    world_.journal.clear();
    world_.plans.clear();
    world_.plans[c.who].fail_stage = c.stage;
    auto box = Make(kTwo);
    ASSERT_TRUE(box);
    auto st = (*box)->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    auto j = Journal();
    // Both elements are closed whichever one failed, including the inbound when the outbound fails
    // in "start" and the inbound has not reached that stage.
    EXPECT_NE(std::find(j.begin(), j.end(), "close in"), j.end());
    EXPECT_NE(std::find(j.begin(), j.end(), "close out"), j.end());
    EXPECT_FALSE((*box)->Close());  // already closed by the failed start
  }
}

TEST_F(BoxTest, FailedNewClosesWhatItMade) {
  // The outbounds are made in order: "ok" at index 0 exists when "bad" at index 1 fails. New then
  // closes "ok" itself, as the caller gets no instance to close.
  world_.plans["bad"].fail_stage = "new";
  auto box = Make(R"({"outbounds": [{"type": "fake", "tag": "ok"},
                                    {"type": "fake", "tag": "bad"}]})");
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message(), "initialize outbound[1]: ctor boom");
  // No stage appears before the close, because New makes the parts without starting them.
  EXPECT_EQ(Journal(), std::vector<std::string>{"close ok"});
}

// Loops made in one network namespace and an instance made in another would listen in one and
// dial in the other: New refuses the pair, either way round, and takes loops of its own
// namespace.
TEST_F(BoxTest, RefusesLoopsOfAnotherNetworkNamespace) {
  // Creating a namespace depends on what the host permits, so the test is skipped with the reason
  // where that is not possible.
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const auto ours = runtime_;
  std::shared_ptr<kit::async::Runtime> inside;
  // The runtime has to be constructed inside, since loops belong to the network namespace they
  // were made in.
  ASSERT_TRUE((*ns)->RunInside([&] { inside = std::make_shared<kit::async::Runtime>(2); }));
  struct Case {
    const char* name;
    std::shared_ptr<kit::async::Runtime> loops;
    bool make_inside, ok;
  };
  // All four pairings of loops and calling thread. The two mixed ones must fail and the two
  // matching ones succeed, so refusing every foreign namespace would not pass.
  const Case cases[] = {
      {"loops inside, instance outside", inside, false, false},
      {"loops outside, instance inside", ours, true, false},
      {"both inside", inside, true, true},
      {"both outside", ours, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Make takes its loops from this member, so swapping it selects the loops of the case.
    runtime_ = c.loops;
    std::optional<kit::Result<std::shared_ptr<Box>>> box;
    if (c.make_inside) {
      ASSERT_TRUE((*ns)->RunInside([&] { box.emplace(Make(kTwo)); }));
    } else {
      box.emplace(Make(kTwo));
    }
    ASSERT_EQ(box->has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE((**box)->Close());
    } else {
      EXPECT_NE(box->error().Message().find("another network namespace"), std::string::npos)
          << box->error().Message();
    }
  }
  // The fixture outlives the locals. Without its reference, the loops made inside go with this
  // test's locals, ahead of `ns`, which was declared before them.
  runtime_ = ours;
}

TEST_F(BoxTest, CloseJoinsTheErrorsOfTheGroup) {
  // Both closes fail, which shows that the first error does not stop the second close. The joined
  // text keeps the closing order, inbound before outbound.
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
  // The second case drops two registries and expects the inbound one to be named, which fixes the
  // order of those two checks.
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
    o.runtime = runtime_;
    auto box = Box::New(std::move(o));
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().Message(), c.error);
  }
  // Every part runs on the loops the host names: an instance without them is refused.
  BoxOptions o;
  // All registries are present here, so the absent runtime is the one thing left to refuse.
  o.context = Context(kit::async::Context::Background(), MakeRegistries());
  auto box = Box::New(std::move(o));
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message(), "missing runtime in box options");
}

TEST_F(BoxTest, DefaultOutboundFallsBackToDirect) {
  // No outbound is configured, yet the manager must still have a default, made with both type and
  // tag "direct".
  auto box = Make(R"({"log": {"disabled": true}})");
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  auto d = (*box)->Outbound()->Default();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Type(), "direct");
  EXPECT_EQ(d->Tag(), "direct");
  ASSERT_TRUE((*box)->Close());
}

// The instance's services name its parts and keep none of them: once the instance is gone, a
// part's handle finds nothing, and its parts run on the runtime the host named.
TEST_F(BoxTest, ServicesNameThePartsAndOutliveNone) {
  auto box = Make(R"({"log": {"disabled": true}})");
  ASSERT_TRUE(box);
  // A reference kept beyond the instance: what it points to can be looked up later without holding
  // any part.
  adapter::ServicesPtr services = (*box)->Services();
  ASSERT_NE(services, nullptr);
  // Parts reach each other through the context, so it must lead to this same object and not to a
  // copy.
  EXPECT_EQ(adapter::ServicesOf((*box)->Ctx()), services);
  EXPECT_EQ(services->router.lock().get(), (*box)->Router());
  EXPECT_EQ(services->outbounds.lock().get(), (*box)->Outbound());
  EXPECT_EQ(services->inbounds.lock().get(), (*box)->Inbound());
  EXPECT_EQ(services->endpoints.lock().get(), (*box)->Endpoint());
  EXPECT_EQ(services->service_manager.lock().get(), (*box)->Service());
  EXPECT_EQ(services->dns_router.lock().get(), (*box)->DNSRouter());
  EXPECT_EQ(services->network.lock().get(), (*box)->Network());
  for (bool present : {!services->dns_transports.expired(), !services->connection_manager.expired(),
                       !services->connections.expired(), !services->tracker.expired(),
                       !services->pause.expired()}) {
    EXPECT_TRUE(present);
  }
  // Switched off in this configuration.
  EXPECT_TRUE(services->cache_file.expired());
  EXPECT_TRUE(services->clash_server.expired());
  EXPECT_TRUE(services->time.expired());
  EXPECT_EQ(&adapter::RuntimeOf((*box)->Ctx()), runtime_.get());
  ASSERT_TRUE((*box)->Close());
  (*box).reset();
  // Close leaves the parts in memory; dropping the last reference to the instance frees them.
  // `services` is still held here, so a strong pointer in it would keep its part alive and fail
  // this check.
  for (bool gone :
       {services->router.expired(), services->outbounds.expired(), services->inbounds.expired(),
        services->dns_router.expired(), services->dns_transports.expired(),
        services->network.expired(), services->connections.expired(), services->tracker.expired(),
        services->pause.expired()}) {
    EXPECT_TRUE(gone);
  }
}

TEST_F(BoxTest, DecodeRefusesWhatItDoesNotKnow) {
  // The last case gives one tag to two different types: a tag must be unique among outbounds and
  // endpoints whatever the type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outbounds": [{"type": "quic", "tag": "x"}]})",
       "unknown outbound type: quic"},
      {R"({"outbounds": [{"type": "block", "tag": "b", "extra": 1}]})",
       "json: unknown field \"extra\""},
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
  // Port 0 lets the system pick a free port, which Addr reports later. `server` plays the remote
  // side and `front` the listener a client connects to.
  auto server = kit::net::ListenTcp(rt.ExecutorAt(0), {kit::net::IpAddr::Loopback4(), 0});
  auto front = kit::net::ListenTcp(rt.ExecutorAt(0), {kit::net::IpAddr::Loopback4(), 0});
  ASSERT_TRUE(server && front);
  auto box = Make(R"({"log": {"level": "warn"}, "outbounds": [{"type": "direct", "tag": "direct"}]})");
  ASSERT_TRUE(box);
  ASSERT_TRUE((*box)->Start());
  // Both tags are named for counting, but the traffic will use "direct" alone, leaving "proxy" as
  // the tag without a counter.
  auto ss = PxStatsService::New(true, {}, {"direct", "proxy"}, {});
  (*box)->Router()->AppendTracker(ss);

  auto result = kit::async::RunSync(ctx, [&]() -> adapter::Task<kit::Status> {
    // The remote side reads 100 bytes and answers 1000.
    auto serve = [&]() -> adapter::Task<void> {
      auto c = co_await (*server)->Accept();
      if (!c) co_return;
      std::vector<std::byte> buf(100);
      size_t got = 0;
      // TCP may deliver the 100 bytes in pieces, so the loop reads on until it has them all before
      // answering.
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
    // Dialling `front` and accepting there gives two ends of one connection: the test talks
    // through `client`, the router serves `accepted`.
    KIT_CO_ASSIGN_OR_RETURN(auto client, co_await kit::net::DialTcp(ctx, (*front)->Addr()));
    KIT_CO_ASSIGN_OR_RETURN(auto accepted, co_await (*front)->Accept());
    adapter::InboundContext md;
    md.destination = (*server)->Addr();
    md.network = "tcp";
    // Serving is spawned and not awaited, because it lasts as long as the connection and the
    // client below still has to send and read.
    adapter::SpawnConnection(
        adapter::LoopOf(ctx, accepted.get()),
        adapter::ServeEntered(adapter::RegistryOf(ctx), accepted,
                              (*box)->Router()->ServeConnection(ctx, accepted, md)));
    std::vector<std::byte> req(100, std::byte{'r'});
    KIT_CO_TRY(co_await client->Write(req));
    std::vector<std::byte> buf(2000);
    size_t total = 0;
    // The loop ends when Read fails, which happens once the remote side's close has passed through
    // the router. The total then shows that nothing was lost or added.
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
  // Uplink is what the client sent, 100 bytes, and downlink the answer of 1000. The flag resets a
  // counter as it is read, so the second downlink query gives 0.
  EXPECT_EQ(*ss->GetStats("outbound>>>direct>>>traffic>>>uplink", true), 100);
  EXPECT_EQ(*ss->GetStats("outbound>>>direct>>>traffic>>>downlink", true), 1000);
  EXPECT_EQ(*ss->GetStats("outbound>>>direct>>>traffic>>>downlink", true), 0);
  // A tag that carried nothing has no counter: GetStats reports an error for it, while QueryStats
  // below answers 0.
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

namespace pelorix::box {
namespace {

// Each registry is carried with its adapter side and its option side; a registry the context
// already carries is kept.
TEST_F(BoxTest, ContextPublishesBothSidesOfEachRegistry) {
  // A context that carries only a DNS transport registry of its own.
  auto own_dns = NewDNSTransportRegistry();
  Registries only_dns;
  only_dns.dns_transport = own_dns;
  // The other registries stay null in this context, so they are free to be supplied by a child.
  auto base = Context(kit::async::Context::Background(), only_dns);

  auto r = MakeRegistries();
  auto* inbound = r.inbound.get();
  auto ctx = Context(base, r);
  auto carried = RegistriesFrom(ctx);
  EXPECT_EQ(carried.inbound.get(), inbound);
  // `r` brought a DNS transport registry too, but the one from the parent context wins.
  EXPECT_EQ(carried.dns_transport.get(), own_dns.get());
  // Adding registries to the child has left the parent as it was.
  EXPECT_EQ(RegistriesFrom(base).inbound, nullptr);
  // The option side answers with the adapter side's records.
  auto d = DecodeContextFrom(ctx);
  ASSERT_NE(d.inbound, nullptr);
  EXPECT_TRUE(d.inbound->CreateOptions("fake"));
  ASSERT_NE(d.dns_transport, nullptr);
  EXPECT_TRUE(d.dns_transport->CreateOptions("udp"));
  ASSERT_NE(d.outbound, nullptr);
  EXPECT_TRUE(d.outbound->CreateOptions("direct"));
  EXPECT_FALSE(d.outbound->CreateOptions("nope"));
}

TEST_F(BoxTest, NewFollowsTheOptionsItReads) {
  struct Case {
    std::string_view config;
    std::string_view error;  // empty: New succeeds
  };
  // These instances are made and closed without Start, so the accepted cases show that New can
  // build the parts, not that they run. The first entry is used again after the loop and has to
  // stay first.
  const Case cases[] = {
      {R"({"outbounds": [{"type": "fake", "tag": "a"}, {"type": "block", "tag": "b"},
                          {"type": "direct", "tag": "c"}, {"type": "fake"}]})",
       ""},
      {R"({"experimental": {"v2ray_api": {"listen": "127.0.0.1:1"}}})",
       "create v2ray-server: invalid argument"},
      {R"({"experimental": {"v2ray_api": {}}})", ""},
      {R"({"experimental": {"cache_file": {"enabled": false}}})", ""},
      {R"({"experimental": {"clash_api": {}}})", ""},
      {R"({"experimental": {"clash_api": {"cache_id": "x"}}})",
       "create clash-server: cache_file and related fields in Clash API is deprecated in "
       "Pelorix 1.8.0, use experimental.cache_file instead."},
      {R"({"experimental": {"clash_api": {"external_controller": "0.0.0.0:9090"}}})",
       "create clash-server: external_controller 0.0.0.0:9090 is not a loopback address: a "
       "secret is required"},
      {R"({"ntp": {"enabled": true, "server": "127.0.0.1"}})", ""},
      {R"({"certificate": {"store": "system"}})", ""},
      {R"({"certificate": {"store": "mozilla"}})", ""},
      {R"({"certificate": {"store": "Mozilla"}})", "unknown certificate store: Mozilla"},
      {R"({"log": {"level": "loud"}})",
       "create log factory: parse log level: unknown log level: loud"},
      {R"({"dns": {"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}]}})", ""},
      {R"({"route": {"rule_set": [{"tag": "ads", "rules": [{"domain_suffix": "ads.test"}]}],
                     "rules": [{"rule_set": "ads", "action": "reject"}]}})",
       ""},
      {R"({"route": {"rule_set": [{"tag": "ads", "rules": []}]}})",
       "initialize router: parse rule-set[0]: empty inline rule-set"},
      {R"({"route": {"rule_set": [{"type": "local", "tag": "f", "path": "/absent/r.json"}]}})",
       "initialize router: parse rule-set[0]: open /absent/r.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto box = Make(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(box) << box.error().Message();
      ASSERT_TRUE((*box)->Close());
    } else {
      ASSERT_FALSE(box);
      EXPECT_EQ(box.error().Message(), c.error);
    }
  }
  // An untagged element is known by its position.
  world_.plans["3"].fail_stage = "new";
  auto box = Make(cases[0].config);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message(), "initialize outbound[3]: ctor boom");
}

TEST(SizeTextTest, PicksTheLargestUnitAndOneDecimalBelowTen) {
  // Units step by 1024. 10188 bytes are 9.949 kB and give "9.9 kB"; 10230 are 9.990 kB, which
  // would round to 10.0, so the decimal is dropped and the text is "10 kB". Plain bytes have no
  // decimal, as in "7 B".
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {7, "7 B"},
      {512, "512 B"},      {1023, "1023 B"},
      {1024, "1.0 kB"},    {120 * 1024, "120 kB"},
      {10188, "9.9 kB"},   {10230, "10 kB"},
      {3565158, "3.4 MB"}, {uint64_t{5} << 40, "5.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

// One HTTP/1.1 request over a fresh connection; the whole answer as text.
std::string Get(const std::string& address, const std::string& path) {
  auto addr = kit::net::Socksaddr::Parse(address);
  if (!addr) return "bad address";
  auto ctx = kit::async::Context::Background();
  auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<std::string>> {
    auto conn = co_await kit::net::DialTcp(ctx, *addr);
    // Returned as text and not as an error, so that callers can recognise a closed server by the
    // prefix "dial: ".
    if (!conn) co_return "dial: " + conn.error().Message();
    // Asking the server to close the connection is what ends the read loop below; on a connection
    // kept open it would go on waiting.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto w = co_await (*conn)->Write(std::as_bytes(std::span(req)));
    if (!w) co_return "write failed";
    std::string out;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (*conn)->Close();
    co_return out;
  });
  return got ? *got : "run failed: " + got.error().Message();
}

TEST(DebugServerTest, ServesItsPagesOnLoopbackUntilClosed) {
  // The wildcard address and one outside loopback are both refused.
  EXPECT_FALSE(DebugServer::Start("0.0.0.0:0"));
  EXPECT_FALSE(DebugServer::Start("192.0.2.1:0"));
  auto server = DebugServer::Start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().Message();
  // Port 0 was asked for, so the real one has to come from the server. The copy stays usable after
  // the server is closed.
  const std::string addr = (*server)->Address();

  auto memory = Get(addr, "/debug/memory");
  EXPECT_NE(memory.find("HTTP/1.1 200"), std::string::npos) << memory;
  // Skips the four characters of the blank line that ends the headers.
  auto body = memory.substr(memory.find("\r\n\r\n") + 4);
  auto json = kit::json::Read(body);
  ASSERT_TRUE(json) << body;
  EXPECT_NE(body.find("\"heap\""), std::string::npos);
  // Comparing positions in the raw text pins the order of the keys, which the parsed value need
  // not show.
  EXPECT_LT(body.find("\"heap\""), body.find("\"stack\""));
  EXPECT_LT(body.find("\"stack\""), body.find("\"idle\""));
  EXPECT_LT(body.find("\"idle\""), body.find("\"rss\""));
  EXPECT_TRUE((*json)["rss"].is_number());

  EXPECT_NE(Get(addr, "/debug/gc").find("HTTP/1.1 204"), std::string::npos);
  auto redirect = Get(addr, "/debug/pprof");
  EXPECT_NE(redirect.find("HTTP/1.1 301"), std::string::npos);
  EXPECT_NE(redirect.find("Location: /debug/pprof/"), std::string::npos);
  EXPECT_NE(Get(addr, "/debug/pprof/heap").find("HTTP/1.1 200"), std::string::npos);

  (*server)->Close();
  // rfind with position 0 tests for a prefix: the connection itself must fail, not the request.
  EXPECT_EQ(Get(addr, "/debug/memory").rfind("dial: ", 0), 0u);
}

TEST_F(BoxTest, DebugServerStopsWithItsInstance) {
  // The port goes into the configuration and Box offers no accessor for the debug server's
  // address, so it must be known beforehand.
  auto free = qv::testing::FreeTcpPort();
  ASSERT_TRUE(free);
  auto port = std::to_string(*free);
  auto box = Make(R"({"experimental": {"debug": {"listen": "127.0.0.1:)" + port + R"("}}})");
  ASSERT_TRUE(box) << box.error().Message();
  // Start has not been called: the debug server already answers once New has returned, and Close
  // is what stops it.
  EXPECT_NE(Get("127.0.0.1:" + port, "/debug/gc").find("204"), std::string::npos);
  ASSERT_TRUE((*box)->Close());
  EXPECT_EQ(Get("127.0.0.1:" + port, "/debug/gc").rfind("dial: ", 0), 0u);
}

}  // namespace
}  // namespace pelorix::box
