/*
 * Checks how the manager chooses a default, refuses bad changes, orders starts, and replaces,
 * removes and closes transports. Fake transports write their Start and Close calls to one shared
 * journal, in order. A test stores a Spec under a tag through the fixture's Create; the registered
 * factory then reads that Spec to build the transport. The tests compare the journal, the tag
 * list, the default and the exact error texts with what they expect.
 */
#include "pelorix/dns/transport_manager.h"

#include <gtest/gtest.h>

#include "pelorix/adapter/errors.h"
#include "pelorix/dns/transport_registry.h"

namespace pelorix::dns {
namespace {

using adapter::StartStage;

// What the fake transports record, in order: "start a", "close b", ...
using Journal = std::vector<std::string>;

// Derives from FakeIPTransport whatever its type string says. The manager goes by Type() to decide
// what counts as fake-IP, so one class serves for each type, and the cast in FakeIP() succeeds.
class JournalTransport : public adapter::FakeIPTransport {
 public:
  JournalTransport(std::string type, std::string tag, std::vector<std::string> deps,
                   std::shared_ptr<Journal> journal, std::string fail_close)
      : type_(std::move(type)),
        tag_(std::move(tag)),
        deps_(std::move(deps)),
        journal_(std::move(journal)),
        fail_close_(std::move(fail_close)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  kit::Status Start(StartStage stage) override {
    // Writes entries such as "post-start a", one for each stage that reaches the transport.
    journal_->push_back(std::string(adapter::StageString(stage)) + " " + tag_);
    return kit::Ok();
  }
  kit::Status Close() override {
    // Recorded before the failure is returned, so a close that fails still shows in the journal.
    journal_->push_back("close " + tag_);
    if (!fail_close_.empty()) return kit::Fail(fail_close_);
    return kit::Ok();
  }
  adapter::Task<kit::Result<adapter::DNSMsgPtr>> Exchange(adapter::ContextPtr,
                                                          adapter::DNSMsgPtr) override {
    co_return kit::Fail("not used");
  }
  adapter::FakeIPStore* Store() override { return nullptr; }

 private:
  std::string type_, tag_;
  std::vector<std::string> deps_;
  std::shared_ptr<Journal> journal_;
  std::string fail_close_;
};

// A transport to create: its type, dependencies and the error its Close returns.
struct Spec {
  std::string type = "udp";
  std::vector<std::string> deps;
  std::string fail_close;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    for (std::string type : {"udp", "fakeip", "broken"}) {
      // The factory captures the type by value because the loop variable is gone when it runs. It
      // also keeps a pointer to the fixture, to reach specs_ and journal_.
      registry_.RegisterRaw(
          type, [] { return adapter::OptionsValue(); },
          [this, type](adapter::ContextPtr, log::ContextLoggerPtr, std::string tag,
                       const adapter::OptionsValue&) -> kit::Result<adapter::DNSTransportPtr> {
            if (type == "broken") return kit::Fail("cannot build");
            // A copy, so a transport keeps its own settings when a later Create stores another
            // Spec under the same tag.
            Spec s = specs_[tag];
            return std::make_shared<JournalTransport>(type, tag, s.deps, journal_, s.fail_close);
          });
    }
  }

  std::unique_ptr<TransportManager> Make(std::string final_tag) {
    auto m = std::make_unique<TransportManager>(log::NopFactory()->Logger(), &registry_,
                                                std::move(final_tag));
    // The fallback shares the journal but is not in the manager's list, so it is neither started
    // nor closed and leaves no entries.
    m->Initialize(std::make_shared<JournalTransport>("local", "local", std::vector<std::string>{},
                                                     journal_, ""));
    return m;
  }

  kit::Status Create(TransportManager& m, const std::string& tag, Spec spec) {
    // Copied before spec is moved from on the next line.
    std::string type = spec.type;
    specs_[tag] = std::move(spec);
    return m.Create(kit::async::Context::Background(), log::NopFactory()->Logger(), tag, type,
                    adapter::OptionsValue());
  }

  static kit::Status StartAll(TransportManager& m) {
    // Stops at the first stage that fails and returns its error.
    for (StartStage stage : adapter::kAllStages) KIT_TRY(m.Start(stage));
    return kit::Ok();
  }

  static std::vector<std::string> Tags(const TransportManager& m) {
    std::vector<std::string> out;
    for (const auto& t : m.Transports()) out.push_back(t->Tag());
    return out;
  }

  // The manager holds a plain pointer to this registry, so the registry must outlive it; the
  // managers are locals of the test bodies and go first.
  TransportRegistry registry_;
  std::map<std::string, Spec> specs_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(ManagerTest, RegistryRefusesUnknownTypes) {
  // Asks the registry directly, without a manager between, so the error text is its own.
  auto made = registry_.CreateDNSTransport(kit::async::Context::Background(), nullptr, "x",
                                           "nosuch", adapter::OptionsValue());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "transport type not found: nosuch");
  EXPECT_FALSE(registry_.CreateOptions("nosuch").second);
  EXPECT_TRUE(registry_.CreateOptions("udp").second);
}

TEST_F(ManagerTest, DefaultServer) {
  struct Case {
    std::string final_tag;
    std::vector<std::pair<std::string, Spec>> servers;
    std::string want_default;  // "" : none created
    std::string want_error;    // of the last Create, or of Start when the Creates succeed
  };
  // A fakeip server created alone is refused because it would become the default. After "a" has
  // taken that place, "f" is accepted, and "g" is refused as the second of its kind. The "missing"
  // case passes its Create and fails only in the start stage.
  const Case cases[] = {
      {"", {}, "local", ""},
      {"", {{"a", {}}, {"b", {}}}, "a", ""},
      {"b", {{"a", {}}, {"b", {}}}, "b", ""},
      {"missing", {{"a", {}}}, "", "default DNS server not found: missing"},
      {"f", {{"f", {"fakeip"}}}, "", "default server cannot be fakeip"},
      {"", {{"f", {"fakeip"}}}, "", "default server cannot be fakeip"},
      {"", {{"a", {}}, {"f", {"fakeip"}}, {"g", {"fakeip"}}}, "a",
       "multiple fakeip server are not supported"},
      {"", {{"a", {"broken"}}}, "", "cannot build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_tag + " " + c.want_error);
    auto m = Make(c.final_tag);
    kit::Status st = kit::Ok();
    for (const auto& [tag, spec] : c.servers) {
      st = Create(*m, tag, spec);
      // The first refused Create ends the setup and skips the start, so st holds the error that
      // the case expects.
      if (!st) break;
    }
    if (st) st = StartAll(*m);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    // An empty want_default means the default is not checked for this case.
    if (!c.want_default.empty()) {
      EXPECT_EQ(m->Default()->Tag(), c.want_default);
    }
    (void)m->Close();
  }
}

TEST_F(ManagerTest, RefusedCreateChangesNothing) {
  auto m = Make("");
  // With no other server, "f" would be the default, so it is refused and the fallback stays in
  // place.
  ASSERT_TRUE(Create(*m, "f", {"fakeip"}).error().Message() == "default server cannot be fakeip");
  EXPECT_TRUE(Tags(*m).empty());
  EXPECT_EQ(m->Default()->Tag(), "local");
  ASSERT_TRUE(Create(*m, "a", {}));
  // Accepted now, because "a" is already the default.
  ASSERT_TRUE(Create(*m, "f", {"fakeip"}));
  ASSERT_FALSE(Create(*m, "g", {"fakeip"}));
  EXPECT_EQ(Tags(*m), (std::vector<std::string>{"a", "f"}));
  ASSERT_NE(m->FakeIP(), nullptr);
  EXPECT_EQ(m->FakeIP()->Tag(), "f");
  // An empty tag is refused before the registry is asked.
  auto empty = m->Create(kit::async::Context::Background(), nullptr, "", "udp", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(kit::Is(empty.error(), adapter::ErrInvalidArgument));
}

TEST_F(ManagerTest, DependencyOrder) {
  struct Case {
    std::vector<std::pair<std::string, Spec>> servers;
    std::vector<std::string> want_started;  // tags in "start" order
    std::string want_error;
  };
  // In the second case a waits for c and b waits for a, so the first pass starts c and the next
  // one a, then b. In the fourth, x starts alone, the following pass gets nowhere, and the walk
  // from a finds the circle.
  const Case cases[] = {
      {{{"a", {"udp", {"b"}}}, {"b", {}}}, {"b", "a"}, ""},
      {{{"a", {"udp", {"c"}}}, {"b", {"udp", {"a"}}}, {"c", {}}}, {"c", "a", "b"}, ""},
      {{{"a", {"udp", {"b"}}}, {"b", {"udp", {"a"}}}}, {}, "circular server dependency: a -> b -> a"},
      {{{"x", {}}, {"a", {"udp", {"b"}}}, {"b", {"udp", {"c"}}}, {"c", {"udp", {"a"}}}},
       {"x"},
       "circular server dependency: a -> b -> c -> a"},
      {{{"a", {"udp", {"zz"}}}}, {}, "dependency[zz] not found for server[a]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    // The fixture's journal is shared by all cases, so each one begins with it empty.
    journal_->clear();
    auto m = Make("");
    for (const auto& [tag, spec] : c.servers) ASSERT_TRUE(Create(*m, tag, spec));
    ASSERT_TRUE(m->Start(StartStage::kInitialize));
    auto st = m->Start(StartStage::kStart);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    std::vector<std::string> started;
    for (const auto& line : *journal_) {
      // Keeps the kStart entries only: "initialize a" does not begin with "start ", whose six
      // characters are cut off to leave the tag.
      if (line.starts_with("start ")) started.push_back(line.substr(6));
    }
    EXPECT_EQ(started, c.want_started);
    (void)m->Close();
  }
}

TEST_F(ManagerTest, StagesRunOnceInOrder) {
  auto m = Make("");
  ASSERT_TRUE(Create(*m, "a", {}));
  ASSERT_TRUE(StartAll(*m));
  EXPECT_EQ(*journal_, (Journal{"initialize a", "start a", "post-start a", "finish-start a"}));
  // The last stage reached is past kStart, so going back is refused.
  auto again = m->Start(StartStage::kStart);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already started");
}

TEST_F(ManagerTest, ReplaceAfterStart) {
  auto m = Make("");
  ASSERT_TRUE(Create(*m, "a", {}));
  ASSERT_TRUE(Create(*m, "b", {}));
  ASSERT_TRUE(StartAll(*m));
  journal_->clear();
  ASSERT_TRUE(Create(*m, "a", {}));
  // The first four entries come from the new transport and "close a" from the old one, which shows
  // that the old one closes only after the new one is fully up.
  EXPECT_EQ(*journal_, (Journal{"initialize a", "start a", "post-start a", "finish-start a",
                                "close a"}));
  // The replacement is added at the end of the list, so "a" now follows "b".
  EXPECT_EQ(Tags(*m), (std::vector<std::string>{"b", "a"}));
  // The replaced default is replaced as default too.
  EXPECT_EQ(m->Default(), m->Transport("a").first);

  // A replaced transport that cannot close stays.
  ASSERT_TRUE(Create(*m, "c", {"udp", {}, "busy"}));
  // The new Spec has no close error, but the transport already in place kept its own "busy", so
  // its Close fails and the replacement is refused.
  auto refused = Create(*m, "c", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "close dns/udp[c]: busy");
  EXPECT_EQ(Tags(*m), (std::vector<std::string>{"b", "a", "c"}));
  (void)m->Close();
}

TEST_F(ManagerTest, Remove) {
  struct Case {
    std::vector<std::pair<std::string, Spec>> servers;
    std::string remove;
    std::string want_error;
    std::vector<std::string> want_tags;
    std::string want_default;
  };
  // Removing the default "a" passes the role to "b"; removing the only server leaves the "local"
  // fallback. A removal is refused when a fakeip server would take over as default, when others
  // depend on the server, or when the tag is unknown.
  const Case cases[] = {
      {{{"a", {}}, {"b", {}}}, "a", "", {"b"}, "b"},
      {{{"a", {}}, {"b", {}}}, "b", "", {"a"}, "a"},
      {{{"a", {}}}, "a", "", {}, "local"},
      {{{"a", {}}, {"f", {"fakeip"}}}, "a", "default server cannot be fakeip", {"a", "f"}, "a"},
      {{{"a", {}}, {"b", {"udp", {"a"}}}, {"c", {"udp", {"a"}}}},
       "a",
       "server[a] is depended by b, c",
       {"a", "b", "c"},
       "a"},
      {{{"a", {}}}, "nosuch", "invalid argument", {"a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove + " " + c.want_error);
    journal_->clear();
    auto m = Make("");
    for (const auto& [tag, spec] : c.servers) ASSERT_TRUE(Create(*m, tag, spec));
    ASSERT_TRUE(StartAll(*m));
    // Drops the start entries, so what follows comes from Remove alone.
    journal_->clear();
    auto st = m->Remove(c.remove);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(*journal_, Journal{"close " + c.remove});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
      // A refused removal must not have closed anything.
      EXPECT_TRUE(journal_->empty());
    }
    EXPECT_EQ(Tags(*m), c.want_tags);
    EXPECT_EQ(m->Default()->Tag(), c.want_default);
    (void)m->Close();
  }
}

// "b" is listed as a dependent of "a", which would block removing "a". Removing "b" first has to
// clear that entry, or the second Remove would fail.
TEST_F(ManagerTest, RemovingADependentFreesItsDependency) {
  auto m = Make("");
  ASSERT_TRUE(Create(*m, "a", {}));
  ASSERT_TRUE(Create(*m, "b", {"udp", {"a"}}));
  ASSERT_TRUE(m->Remove("b"));
  ASSERT_TRUE(m->Remove("a"));
  EXPECT_TRUE(Tags(*m).empty());
}

TEST_F(ManagerTest, Close) {
  auto m = Make("");
  ASSERT_TRUE(Create(*m, "a", {"udp", {}, "boom"}));
  ASSERT_TRUE(Create(*m, "b", {}));
  ASSERT_TRUE(Create(*m, "c", {"udp", {}, "bang"}));
  // Never started: nothing is closed.
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(journal_->empty());
  ASSERT_TRUE(StartAll(*m));
  journal_->clear();
  // "a" and "c" fail to close, yet "b" between them is closed too and both errors come back joined
  // in list order.
  auto st = m->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "(close server/udp[a]: boom | close server/udp[c]: bang)");
  EXPECT_EQ(*journal_, (Journal{"close a", "close b", "close c"}));
  journal_->clear();
  // The first Close emptied the list and reset the started flag, so a second one succeeds and
  // closes nothing, even though the first reported errors.
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(journal_->empty());
}

}  // namespace
}  // namespace pelorix::dns
