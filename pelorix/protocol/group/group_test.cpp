/*
 * Checks how the two group outbounds choose a member, using fake members instead of a network. The
 * fixture puts a tag lookup and a store of measured delays into the services of a context, and the
 * groups find both through that context. A test adds members, builds a group, starts it, and then
 * compares its current tag or its dials with what is expected. Members must be added before the
 * group starts, because that is when tags are resolved. The selector tests also put a cache file
 * into the services, to see a choice stored and read back.
 */
#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/urltest/urltest.h"
#include "pelorix/experimental/cachefile/cache.h"
#include "pelorix/protocol/group/selector.h"
#include "pelorix/protocol/group/urltest.h"
#include "tests/support/mem_conn.h"
#include "tests/support/temp_dir.h"

namespace pelorix::protocol::group {
namespace {

using namespace std::chrono_literals;

// A member whose TCP dials succeed or fail on demand. It refuses packet sockets even when its
// network list offers UDP.
class FakeOutbound : public adapter::outbound::Adapter {
 public:
  FakeOutbound(std::string tag, std::vector<std::string> network)
      : Adapter("fake", std::move(tag), std::move(network), {}) {}
  bool fail = false;
  int dials = 0;
  // Shared with whoever dialed, so a test can see whether the group closed a connection. Failed
  // dials count in `dials` but add nothing here.
  std::vector<std::shared_ptr<qv::testing::MemConn>> conns;
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                           adapter::Socksaddr) override {
    ++dials;
    if (fail) co_return kit::Fail("refused");
    conns.push_back(std::make_shared<qv::testing::MemConn>());
    co_return adapter::ConnPtr(conns.back());
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                  adapter::Socksaddr) override {
    co_return kit::Fail("refused");
  }
};

// Only the lookup by tag does real work; the rest are the smallest answers the interface allows.
class FakeManager : public adapter::OutboundManager {
 public:
  std::map<std::string, adapter::OutboundPtr> by_tag;
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(adapter::ContextPtr, adapter::Router*, adapter::ContextLoggerPtr,
                     std::string, std::string, const adapter::OptionsValue&) override {
    return kit::Fail("no");
  }
  adapter::OutboundPtr Default() const override { return nullptr; }
  std::pair<adapter::OutboundPtr, bool> Outbound(const std::string& tag) const override {
    auto it = by_tag.find(tag);
    if (it == by_tag.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::OutboundPtr> Outbounds() const override { return {}; }
  kit::Status Remove(const std::string&) override { return kit::Ok(); }
};

// Members are initialised in the order declared, so each owner must stand before the reference to
// it, and `services` before `ctx`.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeManager> manager_owner = std::make_shared<FakeManager>();
  FakeManager& manager = *manager_owner;
  std::shared_ptr<common::urltest::HistoryStorage> history_owner =
      std::make_shared<common::urltest::HistoryStorage>();
  common::urltest::HistoryStorage& history = *history_owner;
  std::shared_ptr<adapter::Services> services = std::make_shared<adapter::Services>();
  adapter::ContextPtr ctx = adapter::WithServices(kit::async::Context::Background(), services);
  log::ContextLoggerPtr logger = log::NopFactory()->Logger();

  Fixture() {
    services->outbounds = manager_owner;
    services->url_test_history = history_owner;
  }
  // Adding a tag again replaces the earlier member, which gives each table case new ones.
  std::shared_ptr<FakeOutbound> Add(const std::string& tag,
                                    std::vector<std::string> network = {"tcp", "udp"}) {
    auto o = std::make_shared<FakeOutbound>(tag, std::move(network));
    manager.by_tag[tag] = o;
    return o;
  }
  // Stamped with the current time, so the result counts as fresh and an unforced check does not
  // measure the member again.
  void Delay(const std::string& tag, uint16_t ms) {
    history.StoreURLTestHistory(tag, {std::chrono::system_clock::now(), ms});
  }
  template <class T>
  T Run(adapter::Task<T> task) {
    // The time limit turns a task that hangs into a failure. Only the outer Result is unwrapped: a
    // `T` that is itself a Result reaches the test intact.
    auto c = kit::async::WithTimeout(kit::async::Context::Background(), 10s);
    return *kit::async::RunSync(c, [&]() -> adapter::Task<kit::Result<T>> {
      co_return co_await std::move(task);
    });
  }
  std::shared_ptr<URLTestOutbound> Group(std::vector<std::string> tags, uint16_t tolerance = 50) {
    option::URLTestOutboundOptions o;
    o.outbounds = std::move(tags);
    o.tolerance = tolerance;
    auto g = *NewURLTest(ctx, nullptr, logger, "auto", o);
    EXPECT_TRUE(g->Start());
    return g;
  }
};

// The choice moves only when its delay exceeds the other's plus the tolerance. With 50, 100
// against 60 stays (100 <= 110), while 100 against 40 moves (100 > 90). In the third case "b" at
// 80 follows the deleted "a", as "c" at 60 is not faster by more than 50.
TEST_F(Fixture, URLTestKeepsItsChoiceWithinTheTolerance) {
  struct Case {
    const char* name;
    uint16_t tolerance;
    std::vector<std::pair<std::string, int>> delays;  // -1: no stored result
    std::string first_choice;                         // after the first run
    std::vector<std::pair<std::string, int>> later;   // results changed afterwards
    std::string chosen;
  } cases[] = {
      {"within tolerance", 50, {{"a", 100}, {"b", 200}}, "a", {{"b", 60}}, "a"},
      {"faster by more", 50, {{"a", 100}, {"b", 200}}, "a", {{"b", 40}}, "b"},
      {"deleted anchor", 50, {{"a", 100}, {"b", 80}, {"c", 60}}, "a", {{"a", -1}}, "b"},
      // 100 > 10 + 65535 only when the sum wraps to 9.
      {"no wrap-around", 65535, {{"a", 100}, {"b", 200}}, "a", {{"b", 10}}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tags;
    for (const auto& [tag, ms] : c.delays) {
      Add(tag);
      tags.push_back(tag);
      if (ms >= 0) Delay(tag, static_cast<uint16_t>(ms));
    }
    auto g = Group(tags, c.tolerance);
    (void)Run(g->CheckOutbounds(false));  // all results fresh: only the choice is made
    EXPECT_EQ(g->Now(), c.first_choice);
    for (const auto& [tag, ms] : c.later) {
      if (ms < 0) {
        history.DeleteURLTestHistory(tag);
      } else {
        Delay(tag, static_cast<uint16_t>(ms));
      }
    }
    (void)Run(g->CheckOutbounds(false));
    EXPECT_EQ(g->Now(), c.chosen);
    // The cases share one history, so results left behind would take part in the next choice.
    for (const auto& t : tags) history.DeleteURLTestHistory(t);
    (void)g->Close();
  }
}

TEST_F(Fixture, URLTestDialsBeforeAnyRunAndForgetsAFailedMember) {
  // Both members offer TCP only, so that the packet dial below finds no candidate.
  auto a = Add("a", {"tcp"});
  Add("b", {"tcp"});
  auto g = Group({"a", "b"});
  // No run yet: the first member offering the network, chosen per dial.
  auto conn = Run(g->DialContext(ctx, "tcp4", kit::net::Socksaddr::FromHost("x.example", 80)));
  ASSERT_TRUE(conn);
  EXPECT_EQ(a->dials, 1);
  // The member used for a dial without results is not kept as the group's choice.
  EXPECT_EQ(g->Now(), "");
  auto udp = Run(g->ListenPacket(ctx, kit::net::Socksaddr::FromHost("x.example", 53)));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "missing supported outbound");
  auto bad = Run(g->DialContext(ctx, "sctp", kit::net::Socksaddr::FromHost("x.example", 80)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown network: sctp");

  // A stored result is needed first, to show that the failed dial removes it.
  Delay("a", 10);
  a->fail = true;
  EXPECT_FALSE(Run(g->DialContext(ctx, "tcp", kit::net::Socksaddr::FromHost("x.example", 80))));
  EXPECT_FALSE(history.LoadURLTestHistory("a"));
  (void)g->Close();
}

// Shows where each mistake is reported: an empty member list when the group is built, a bad
// interval or an unknown tag when it starts.
TEST_F(Fixture, URLTestRefusesAnIntervalLongerThanTheIdleTimeout) {
  Add("a");
  option::URLTestOutboundOptions o;
  o.outbounds = {"a"};
  o.interval = 5min;
  o.idle_timeout = 1min;
  auto g = *NewURLTest(ctx, nullptr, logger, "auto", o);
  auto st = g->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "interval must be less or equal than idle_timeout");
  o.outbounds = {};
  EXPECT_EQ(NewURLTest(ctx, nullptr, logger, "auto", o).error().Message(), "missing tags");
  // The index in the message counts from zero, so the second tag is outbound 1.
  o.outbounds = {"a", "gone"};
  o.interval = {};
  EXPECT_EQ(NewURLTest(ctx, nullptr, logger, "auto", o).value()->Start().error().Message(),
            "outbound 1 not found: gone");
}

TEST_F(Fixture, SelectorChoosesStoredDefaultOrFirst) {
  auto dir = *qv::testing::TempDir::Create("selector");
  option::CacheFileOptions co;
  co.path = dir / "cache.db";
  auto cache = experimental::cachefile::CacheFile::New(ctx, co);
  ASSERT_TRUE(cache->Start(adapter::StartStage::kInitialize));
  // The context shares this object, so a cache added now is visible to selectors built later from
  // `ctx`.
  services->cache_file = cache;
  Add("a");
  Add("b");
  Add("c");
  struct Case {
    // A stored tag wins over the default ("c" over "b"). One that is not a member is passed over
    // for the default, and without a default the first member is used.
    std::string stored, default_tag, now;
  } cases[] = {{"c", "b", "c"}, {"gone", "b", "b"}, {"gone", "", "a"}, {"", "", "a"}};
  for (const auto& c : cases) {
    if (!c.stored.empty()) {
      ASSERT_TRUE(cache->StoreSelected("sel", c.stored));
    }
    option::SelectorOutboundOptions o;
    o.outbounds = {"a", "b", "c"};
    o.default_tag = c.default_tag;
    auto s = *NewSelector(ctx, nullptr, logger, "sel", o);
    EXPECT_EQ(s->Now(), "a");  // before start: the first tag
    ASSERT_TRUE(s->Start());
    EXPECT_EQ(s->Now(), c.now) << c.stored << "/" << c.default_tag;
  }
  option::SelectorOutboundOptions o;
  o.outbounds = {"a", "b"};
  // Unlike a stale stored tag, a default that is not a member is an error at start.
  o.default_tag = "z";
  EXPECT_EQ((*NewSelector(ctx, nullptr, logger, "sel", o))->Start().error().Message(),
            "default outbound not found: z");
  (void)cache->Close();
}

TEST_F(Fixture, SelectorSwitchClosesInternalConnectionsAndStoresTheChoice) {
  auto dir = *qv::testing::TempDir::Create("selector");
  option::CacheFileOptions co;
  co.path = dir / "cache.db";
  auto cache = experimental::cachefile::CacheFile::New(ctx, co);
  ASSERT_TRUE(cache->Start(adapter::StartStage::kInitialize));
  services->cache_file = cache;
  auto a = Add("a");
  Add("b");
  for (bool interrupt_external : {false, true}) {
    option::SelectorOutboundOptions o;
    o.outbounds = {"a", "b"};
    o.interrupt_exist_connections = interrupt_external;
    auto s = *NewSelector(ctx, nullptr, logger, "", o);  // untagged: never stored
    ASSERT_TRUE(s->Start());
    // Both rounds use the same member. Clearing the list makes index 0 this round's internal
    // connection and index 1 its external one.
    a->conns.clear();
    auto dest = kit::net::Socksaddr::FromHost("x.example", 80);
    // The wrappers stay registered while they are held.
    auto internal = Run(s->DialContext(ctx, "tcp", dest));
    auto external = Run(s->DialContext(common::interrupt::ContextWithIsExternalConnection(ctx),
                                       "tcp", dest));
    ASSERT_TRUE(internal && external);
    EXPECT_TRUE(s->SelectOutbound("a"));  // already current: nothing closes
    EXPECT_FALSE(a->conns[0]->Closed());
    // An unknown tag is refused and "a" stays current, so the switch to "b" below is a real
    // change.
    EXPECT_FALSE(s->SelectOutbound("zzz"));
    EXPECT_TRUE(s->SelectOutbound("b"));
    EXPECT_TRUE(a->conns[0]->Closed());
    // Internal connections close on every switch, external ones only if the option asks for it.
    EXPECT_EQ(a->conns[1]->Closed(), interrupt_external);
    EXPECT_EQ(cache->LoadSelected(""), "");
  }
  option::SelectorOutboundOptions o;
  o.outbounds = {"a", "b"};
  auto s = *NewSelector(ctx, nullptr, logger, "sel", o);
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->SelectOutbound("b"));
  EXPECT_EQ(cache->LoadSelected("sel"), "b");
  // The selector's real tag is that of its chosen member, not its own "sel".
  EXPECT_EQ(RealTag(*s), "b");
  (void)cache->Close();
}

}  // namespace
}  // namespace pelorix::protocol::group
