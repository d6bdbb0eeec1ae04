/*
 * Checks the outbound manager and registry with fake outbounds that write every start and close
 * into a shared journal. The fixture registers one type, "fake", whose constructor looks up its
 * behaviour by tag in plan_; Add fills that plan and then calls Create. Tests then drive the
 * stages and compare journal lines, error messages, logged lines and the manager's lists. The
 * registry test at the end uses its own registry and counts constructor calls.
 */
#include "pelorix/adapter/outbound/outbound.h"

#include <gtest/gtest.h>

#include "pelorix/adapter/endpoint/endpoint.h"
#include "pelorix/option/protocol.h"

namespace pelorix::adapter::outbound {
namespace {

// Records the messages logged through it.
class RecordingLogger final : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
    return {};
  }
  bool Enabled(const log::Context&, log::Level) const override { return true; }
  // Returns a copy made under the lock, so a test can inspect it while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The fakes hold a plain pointer to it, so it must outlive every manager that still closes them.
struct Journal {
  std::vector<std::string> events;
};

struct FakeOptions {
  std::vector<std::string> deps;
  // Compared with the name of the stage being started, or with "close"; on a match that call fails
  // after it has been journaled.
  std::string fail_stage;  // "start", "close", ...
};

class FakeOutbound final : public Adapter, public Lifecycle {
 public:
  // The base is initialized before the members, so o.deps is read before o is moved into o_.
  FakeOutbound(std::string tag, FakeOptions o, Journal* j)
      : Adapter("fake", tag, {"tcp"}, o.deps), o_(std::move(o)), j_(j) {}
  // Present only because the interface demands it; these tests never dial.
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    co_return kit::Fail("unused");
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail("unused");
  }
  kit::Status Start(StartStage stage) override {
    // Written before the failure check, so the journal shows attempts, not successes.
    j_->events.push_back(std::string(StageString(stage)) + " " + Tag());
    if (o_.fail_stage == StageString(stage)) return kit::Fail("boom");
    return kit::Ok();
  }
  kit::Status Close() override {
    j_->events.push_back("close " + Tag());
    if (o_.fail_stage == "close") return kit::Fail("close boom");
    return kit::Ok();
  }

 private:
  FakeOptions o_;
  Journal* j_;
};

class OutboundManagerTest : public ::testing::Test {
 protected:
  OutboundManagerTest() {
    Register<option::StubOptions>(
        registry_, "fake",
        [this](ContextPtr, Router*, ContextLoggerPtr, std::string tag,
               option::StubOptions) -> kit::Result<std::shared_ptr<FakeOutbound>> {
          // The decoded record is ignored. plan_[tag] supplies the behaviour and yields a default
          // one for a tag without a plan.
          return std::make_shared<FakeOutbound>(tag, plan_[tag], &journal_);
        });
  }
  std::unique_ptr<Manager> Make(std::string default_tag = "") {
    // endpoints_ gets no entries in these tests, so endpoint lookups miss and only outbounds take
    // part in the start.
    auto m = std::make_unique<Manager>(logger_, &registry_, &endpoints_, std::move(default_tag));
    // Made directly, without registry or plan, so an outbound tagged "direct" shows that the
    // fallback ran.
    m->Initialize([this]() -> kit::Result<OutboundPtr> {
      return OutboundPtr(std::make_shared<FakeOutbound>("direct", FakeOptions{}, &journal_));
    });
    return m;
  }
  kit::Status Add(Manager& m, const std::string& tag, FakeOptions o = {}) {
    // Must precede Create, whose constructor callback reads the plan at once.
    plan_[tag] = std::move(o);
    return m.Create(kit::async::Context::Background(), nullptr, logger_, tag, "fake",
                    OptionsValue());
  }
  kit::Status StartAll(Manager& m) {
    // Depends on kAllStages being in rising order, since Start throws on a stage that is not above
    // the last.
    for (StartStage s : kAllStages) KIT_TRY(m.Start(s));
    return kit::Ok();
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  Registry registry_;
  endpoint::Registry endpoint_registry_;
  // Declared after logger_ and endpoint_registry_ because its initializer uses both, and members
  // are built in declaration order.
  endpoint::Manager endpoints_{logger_, &endpoint_registry_};
  Journal journal_;
  std::map<std::string, FakeOptions> plan_;
};

TEST_F(OutboundManagerTest, StartsInDependencyOrderOrRefuses) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> outbounds;
    std::string error;  // empty: success
    std::vector<std::string> start_order;
  };
  // The chain is listed against its dependencies, so plain list order would fail it. The error
  // cases name no start order, as only the message is compared.
  const Case cases[] = {
      {"chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, "", {"c", "b", "a"}},
      {"independent keep list order", {{"x", {}}, {"y", {}}}, "", {"x", "y"}},
      {"cycle", {{"a", {"b"}}, {"b", {"a"}}}, "circular outbound dependency: a -> b -> a", {}},
      {"longer cycle", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
       "circular outbound dependency: a -> b -> c -> a", {}},
      {"missing", {{"a", {"x"}}}, "dependency[x] not found for outbound[a]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.events.clear();
    auto m = Make();
    for (const auto& [tag, deps] : c.outbounds) ASSERT_TRUE(Add(*m, tag, {deps, ""}));
    ASSERT_TRUE(m->Start(StartStage::kInitialize));
    // Drops the lines of the first stage, so that only "start ..." lines are left to compare.
    journal_.events.clear();
    auto st = m->Start(StartStage::kStart);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      std::vector<std::string> want;
      for (const auto& t : c.start_order) want.push_back("start " + t);
      EXPECT_EQ(journal_.events, want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    (void)m->Close();
  }
}

// Each block makes its own manager, but all share the fixture's logger and journal.
TEST_F(OutboundManagerTest, DefaultOutboundRules) {
  {
    SCOPED_TRACE("first created is the default");
    auto m = Make();
    ASSERT_TRUE(Add(*m, "p"));
    ASSERT_TRUE(Add(*m, "q"));
    EXPECT_EQ(m->Default()->Tag(), "p");
  }
  {
    SCOPED_TRACE("the final tag wins");
    auto m = Make("q");
    ASSERT_TRUE(Add(*m, "p"));
    ASSERT_TRUE(Add(*m, "q"));
    // p was created first but did not become the default, because a named default waits for its
    // own tag.
    EXPECT_EQ(m->Default()->Tag(), "q");
  }
  {
    SCOPED_TRACE("no outbound: the fallback is made at the start stage");
    auto m = Make();
    // Nothing is made ahead of time: the default stays null until kStart runs the fallback.
    EXPECT_EQ(m->Default(), nullptr);
    ASSERT_TRUE(StartAll(*m));
    ASSERT_NE(m->Default(), nullptr);
    EXPECT_EQ(m->Default()->Tag(), "direct");
    EXPECT_EQ(m->Outbounds().size(), 1u);
  }
  {
    SCOPED_TRACE("a final tag that names nothing");
    auto m = Make("nowhere");
    ASSERT_TRUE(Add(*m, "p"));
    ASSERT_TRUE(m->Start(StartStage::kInitialize));
    auto st = m->Start(StartStage::kStart);
    ASSERT_FALSE(st);
    // The existing p is not taken as a substitute; a named default that cannot be found fails the
    // start.
    EXPECT_EQ(st.error().Message(), "default outbound not found: nowhere");
  }
  {
    SCOPED_TRACE("removing the default picks the first left");
    auto m = Make();
    ASSERT_TRUE(Add(*m, "p"));
    ASSERT_TRUE(Add(*m, "q"));
    ASSERT_TRUE(Add(*m, "r"));
    ASSERT_TRUE(m->Remove("p"));
    EXPECT_EQ(m->Default()->Tag(), "q");
    // Remove logs the change even on a manager that has not started, while Create does so only
    // after the start.
    EXPECT_EQ(logger_->Lines().back(), "updated default outbound to q");
  }
  {
    SCOPED_TRACE("an empty tag is refused");
    auto m = Make();
    // Refused before the registry is asked, so no fake is built.
    auto st = Add(*m, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid argument");
  }
}

TEST_F(OutboundManagerTest, RemoveRefusesDependedOnTagWithoutChangingAnything) {
  auto m = Make();
  // a and c are created before the b they need: Create does not check that dependencies exist,
  // only the start does.
  ASSERT_TRUE(Add(*m, "a", {{"b"}, ""}));
  ASSERT_TRUE(Add(*m, "c", {{"b"}, ""}));
  ASSERT_TRUE(Add(*m, "b"));
  auto st = m->Remove("b");
  ASSERT_FALSE(st);
  // Dependents are named in the order they were created.
  EXPECT_EQ(st.error().Message(), "outbound[b] is depended by a, c");
  EXPECT_TRUE(m->Outbound("b").second);
  EXPECT_EQ(m->Outbounds().size(), 3u);
  // Removing one dependent drops only its entry; the other still holds b.
  ASSERT_TRUE(m->Remove("a"));
  st = m->Remove("b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "outbound[b] is depended by c");
  ASSERT_TRUE(m->Remove("c"));
  EXPECT_TRUE(m->Remove("b"));
  // The tag is gone after the first removal, so a second one is an error rather than a silent
  // success.
  EXPECT_FALSE(m->Remove("b"));
}

TEST_F(OutboundManagerTest, ReplacingDropsTheOldDependencyEntriesAndClosesTheOld) {
  auto m = Make();
  ASSERT_TRUE(Add(*m, "b"));
  ASSERT_TRUE(Add(*m, "a", {{"b"}, ""}));
  ASSERT_TRUE(StartAll(*m));
  journal_.events.clear();
  // The manager has started, so the new a runs its stages first and the old one is closed after
  // that, which makes "close a" the last line.
  ASSERT_TRUE(Add(*m, "a"));  // the new "a" has no dependencies
  EXPECT_EQ(journal_.events.back(), "close a");
  // A replacement goes to the end of the list and does not take over the old position.
  EXPECT_EQ(m->Outbounds().back()->Tag(), "a");
  // Succeeds only if the old a's entry under b was dropped; otherwise b would still count as
  // depended on.
  EXPECT_TRUE(m->Remove("b"));
}

TEST_F(OutboundManagerTest, RefusedNewOutboundIsClosed) {
  auto m = Make();
  ASSERT_TRUE(StartAll(*m));
  journal_.events.clear();
  // Created after the start, so Create itself runs the stages, and the failure at post-start comes
  // back as Create's own error.
  auto st = Add(*m, "late", {{}, "post-start"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "post-start outbound/fake[late]: boom");
  EXPECT_FALSE(m->Outbound("late").second);
  // Earlier stages had already run for it, so refusing it also has to close it.
  EXPECT_EQ(journal_.events.back(), "close late");
}

TEST_F(OutboundManagerTest, CloseJoinsEveryFailureAndRunsOnce) {
  auto m = Make();
  ASSERT_TRUE(Add(*m, "a", {{}, "close"}));
  ASSERT_TRUE(Add(*m, "b", {{}, "close"}));
  ASSERT_TRUE(StartAll(*m));
  auto st = m->Close();
  ASSERT_FALSE(st);
  // Both failures appear, in list order, which shows that the first did not stop the second close.
  EXPECT_EQ(st.error().Message(),
            "(close outbound/fake[a]: close boom | close outbound/fake[b]: close boom)");
  // The second call finds the manager closed and returns success without repeating the errors.
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(m->Outbounds().empty());
}

// Start throws here instead of returning a status: a repeated stage is the caller's mistake, not a
// failed outbound.
TEST_F(OutboundManagerTest, RepeatedStageIsAProgrammingFault) {
  auto m = Make();
  ASSERT_TRUE(m->Start(StartStage::kInitialize));
  EXPECT_THROW((void)m->Start(StartStage::kInitialize), std::logic_error);
}

}  // namespace
}  // namespace pelorix::adapter::outbound

namespace pelorix::adapter::outbound {
namespace {

TEST(RegistryTest, TypesOptionsAndConstructors) {
  Registry r;
  Journal journal;
  int built = 0;
  Register<option::DirectOutboundOptions>(
      r, "direct",
      [&](ContextPtr, Router*, ContextLoggerPtr, std::string tag,
          option::DirectOutboundOptions o) -> kit::Result<std::shared_ptr<FakeOutbound>> {
        ++built;
        // Port 7 is this test's switch for making the constructor fail.
        if (o.override_port == 7) return kit::Fail("seven");
        return std::make_shared<FakeOutbound>(tag, FakeOptions{}, &journal);
      });
  auto missing = r.CreateOutbound(nullptr, nullptr, nullptr, "t", "quic", OptionsValue());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "outbound type not found: quic");
  EXPECT_FALSE(r.CreateOptions("quic").second);

  // Every CreateOptions is a fresh record.
  auto [a, found] = r.CreateOptions("direct");
  ASSERT_TRUE(found);
  // Changes the first record only; the second one still reading 0 shows that records share no
  // state.
  a.As<option::DirectOutboundOptions>()->override_port = 7;
  auto [b, found_b] = r.CreateOptions("direct");
  EXPECT_EQ(b.As<option::DirectOutboundOptions>()->override_port, 0);

  // The constructor's error comes back unchanged; no value means an all-empty record.
  auto failed = r.CreateOutbound(nullptr, nullptr, nullptr, "t", "direct", a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "seven");
  EXPECT_TRUE(r.CreateOutbound(nullptr, nullptr, nullptr, "t", "direct", OptionsValue()));
  // Counts the failed build and the successful one; the unregistered type never reached the
  // constructor.
  EXPECT_EQ(built, 2);

  // A record of another type is a programming fault.
  OptionsValue other(option::MakeOptions<option::StubOptions>());
  EXPECT_THROW((void)r.CreateOutbound(nullptr, nullptr, nullptr, "t", "direct", other),
               std::logic_error);
}

}  // namespace
}  // namespace pelorix::adapter::outbound
