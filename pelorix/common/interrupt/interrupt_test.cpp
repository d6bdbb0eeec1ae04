/*
 * Checks the group through fake connections that count their Close calls. The tests cover which
 * connections an interrupt selects, how a wrapper leaves the group, how the context mark is
 * inherited, and whether the list survives concurrent use.
 */
#include "pelorix/common/interrupt/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelorix::common::interrupt {
namespace {

class FakeConn final : public kit::net::Conn {
 public:
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte>) override {
    co_return kit::Fail(kit::ErrEOF);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override { ++closes; }
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  // Atomic because the concurrent test may close a connection from a thread other than the one
  // that made it.
  std::atomic<int> closes{0};
};

struct Case {
  const char* name;
  std::vector<bool> external;      // one connection per entry
  bool interrupt_external;
  std::vector<int> closes_after;   // per connection
  size_t left;
};

TEST(InterruptTest, SelectionChangeClosesTheRightConnections) {
  const Case cases[] = {
      {"only external, keep them", {true, true}, false, {0, 0}, 2},
      {"only external, interrupt all", {true, true}, true, {1, 1}, 0},
      {"mixed, internal only", {true, false, true, false}, false, {0, 1, 0, 1}, 2},
      {"mixed, everything", {true, false}, true, {1, 1}, 0},
      {"empty group", {}, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Group::New();
    std::vector<std::shared_ptr<FakeConn>> inner;
    // Holds the wrappers until the checks are done. If they were dropped at once, their
    // destructors would empty the group and Interrupt would find nothing to close.
    std::vector<kit::net::ConnPtr> wrapped;
    for (bool ext : c.external) {
      inner.push_back(std::make_shared<FakeConn>());
      wrapped.push_back(g->NewConn(inner.back(), ext));
    }
    g->Interrupt(c.interrupt_external);
    for (size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(inner[i]->closes, c.closes_after[i]) << i;
    EXPECT_EQ(g->Size(), c.left);
  }
}

TEST(InterruptTest, WrapperCloseRemovesOnceAndClosesEachTime) {
  auto g = Group::New();
  auto inner = std::make_shared<FakeConn>();
  auto w = g->NewConn(inner, false);
  // Stays registered throughout, so the final size of 1 shows that closing w removed only its own
  // item.
  auto other = g->NewConn(std::make_shared<FakeConn>(), true);
  w->Close();
  w->Close();
  // The second Close finds no item to remove but is still forwarded, hence two closes.
  EXPECT_EQ(inner->closes, 2);
  EXPECT_EQ(g->Size(), 1u);
}

TEST(InterruptTest, ContextMarkTellsExternalConnections) {
  auto bg = kit::async::Context::Background();
  EXPECT_FALSE(IsExternalConnectionFromContext(bg));
  auto marked = ContextWithIsExternalConnection(bg);
  EXPECT_TRUE(IsExternalConnectionFromContext(marked));
  // A derived context sees the mark of its parent.
  EXPECT_TRUE(IsExternalConnectionFromContext(kit::async::WithCancel(marked)));
}

TEST(InterruptTest, ConcurrentDialsClosesAndInterrupts) {
  auto g = Group::New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto c = g->NewConn(std::make_shared<FakeConn>(), (i + t) % 2 == 0);
        if (i % 3 == 0) c->Close();
        // Threads 0 and 2 interrupt everything, 1 and 3 only internal connections. At i = 50 the
        // thread's own connection is still registered and always qualifies: it is external for
        // even t and internal for odd t.
        if (i % 50 == 0) g->Interrupt(t % 2 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  g->Interrupt(true);
  // Wrappers die at the end of each iteration, so a leftover item here would mean that a removal
  // was lost.
  EXPECT_EQ(g->Size(), 0u);
}

}  // namespace
}  // namespace pelorix::common::interrupt
