/*
 * Exercises how contexts end, pass their ending on, run registered functions and look up values.
 * Deadline cases use a ManualClock, whose Advance runs due timers on the calling thread, so the
 * outcome can be checked right afterwards without sleeping. The other single-threaded cases rely
 * on Cancel running the registered functions before it returns. The last two tests add racing
 * threads and coroutines waiting on a Runtime's loops, and there the counters are read after a
 * join or after a no-op has run on the loops.
 */
#include "kit/async/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/runtime.h"

namespace kit::async {
namespace {

using std::chrono::seconds;

// The root is shared by the whole process. Cancel returns early on it, so this call cannot disturb
// other contexts derived from it.
TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Context::Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().Empty());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_TRUE(bg->IsBackground());
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  ContextPtr root = WithCancel(Context::Background());
  ContextPtr child = WithCancel(root);
  // WithValue builds its node the same way as WithCancel, so a value node is linked to its parent
  // and ends with it.
  ContextPtr grandchild = WithValue(child, 7);
  ContextPtr sibling = WithCancel(root);

  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(Is(grandchild->Err(), ErrCanceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());

  root->Cancel();
  EXPECT_TRUE(sibling->Done());
  // A child made from an ended parent is born ended.
  EXPECT_TRUE(WithCancel(root)->Done());
}

// Deadlines: a child's deadline is the earlier of its own and its parent's; Err tells a
// deadline from a cancellation.
TEST(ContextTest, DeadlinePropagation) {
  // All times are whole seconds counted from the clock's start.
  struct Case {
    std::string name;
    int parent_s;   // parent timeout (0: no deadline)
    int child_s;    // child timeout
    int advance_s;  // time moved forward
    int want_deadline_s;
    bool want_parent_done;
    bool want_child_done;
  };
  // In the "child later" rows the child inherits the parent's deadline of 5, and as 5 <= 10 it
  // arms no timer of its own; the parent's end reaches it through the link, with the parent's
  // error. In the last row -1 is already past, so the child ends while being made and Advance(0)
  // has nothing to fire.
  const std::vector<Case> cases = {
      {"child earlier, before it", 10, 5, 4, 5, false, false},
      {"child earlier, at it", 10, 5, 5, 5, false, true},
      {"child later, parent ends it", 5, 10, 5, 5, true, true},
      {"child later, between", 5, 10, 4, 5, false, false},
      {"no parent deadline", 0, 3, 3, 3, false, true},
      {"past deadline", 0, -1, 0, -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto start = clock->Now();
    ContextPtr bg = Context::Background(clock);
    // A zero timeout would end the parent at once, so 0 selects a plain cancellable parent
    // instead.
    ContextPtr parent = c.parent_s ? WithTimeout(bg, seconds(c.parent_s)) : WithCancel(bg);
    ContextPtr child = WithTimeout(parent, seconds(c.child_s));
    ASSERT_TRUE(child->Deadline().has_value());
    EXPECT_EQ(*child->Deadline(), start + seconds(c.want_deadline_s));
    // A timer due exactly at the new time fires too, which is what separates advancing 4 from
    // advancing 5.
    clock->Advance(seconds(c.advance_s));
    EXPECT_EQ(parent->Done(), c.want_parent_done);
    EXPECT_EQ(child->Done(), c.want_child_done);
    if (c.want_child_done) {
      EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
      EXPECT_FALSE(Is(child->Err(), ErrCanceled));
    } else {
      EXPECT_TRUE(child->Err().Empty());
    }
  }
}

TEST(ContextTest, FirstEndingWins) {
  auto clock = std::make_shared<ManualClock>();
  ContextPtr ctx = WithTimeout(Context::Background(clock), seconds(1));
  ctx->Cancel();
  clock->Advance(seconds(2));
  EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
  // The cancelled context withdrew its timer.
  EXPECT_EQ(clock->PendingTimers(), 0u);

  // The clock now stands at start + 2 s, so this deadline is start + 3 s and the next Advance
  // lands exactly on it.
  ContextPtr ctx2 = WithTimeout(Context::Background(clock), seconds(1));
  clock->Advance(seconds(1));
  ctx2->Cancel();
  EXPECT_TRUE(Is(ctx2->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DroppedContextWithdrawsTimerAndLink) {
  auto clock = std::make_shared<ManualClock>();
  ContextPtr parent = WithCancel(Context::Background(clock));
  {
    // The parent's callback and the timer hold weak pointers, so leaving this scope destroys the
    // child, and its destructor withdraws both.
    ContextPtr child = WithTimeout(parent, seconds(5));
    EXPECT_EQ(clock->PendingTimers(), 1u);
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
  parent->Cancel();  // must not touch the dropped child
}

TEST(ContextTest, AfterFunc) {
  struct Case {
    std::string name;
    bool stop_before;   // Stop before the context ends
    bool cancel_first;  // the context has already ended when registering
    bool want_stop_result;
    int want_calls;
  };
  const std::vector<Case> cases = {
      {"runs once", false, false, false, 1},
      {"stopped before end", true, false, true, 0},
      {"registered after end runs at once", false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = WithCancel(Context::Background());
    // Registering on an ended context runs the function on the spot and returns an empty handle,
    // so a later Stop reports false.
    if (c.cancel_first) ctx->Cancel();
    int calls = 0;
    AfterFuncHandle h = ctx->AfterFunc([&] { ++calls; });
    bool stopped = false;
    if (c.stop_before) stopped = h.Stop();
    ctx->Cancel();
    ctx->Cancel();
    if (!c.stop_before) stopped = h.Stop();  // after it ran: reports it did not prevent it
    EXPECT_EQ(stopped, c.want_stop_result);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_FALSE(h.Stop());
  }
}

// End stores the error and marks the context done before it runs the functions, so the outer one
// sees ErrCanceled and the nested one runs immediately. Holding the non-recursive mutex during the
// call would deadlock the nested registration.
TEST(ContextTest, AfterFuncMaySeeErrAndRegisterMore) {
  ContextPtr ctx = WithCancel(Context::Background());
  Error seen;
  int nested = 0;
  ctx->AfterFunc([&] {
    seen = ctx->Err();
    ctx->AfterFunc([&] { ++nested; });  // no lock is held while it runs
  });
  ctx->Cancel();
  EXPECT_TRUE(Is(seen, ErrCanceled));
  EXPECT_EQ(nested, 1);
}

TEST(ContextTest, ValuesLookThroughParents) {
  struct User {
    std::string name;
  };
  struct Tag {
    int id;
  };
  ContextPtr a = WithValue(Context::Background(), User{"outer"});
  ContextPtr b = WithCancel(a);
  ContextPtr c = WithValue(b, Tag{3});
  ContextPtr d = WithValue(c, User{"inner"});

  ASSERT_NE(c->Value<User>(), nullptr);
  // The lookup starts at c, passes its Tag because the type differs, then b, which holds nothing,
  // and finds the User at a.
  EXPECT_EQ(c->Value<User>()->name, "outer");
  EXPECT_EQ(d->Value<User>()->name, "inner");
  EXPECT_EQ(d->Value<Tag>()->id, 3);
  // Lookup goes upwards, so a value stored in a child stays invisible to its parent.
  EXPECT_EQ(b->Value<Tag>(), nullptr);
  EXPECT_EQ(Context::Background()->Value<User>(), nullptr);
}

TEST(ContextTest, ConcurrentCancelRunsFuncsOnce) {
  for (int round = 0; round < 20; ++round) {
    ContextPtr parent = WithCancel(Context::Background());
    std::vector<ContextPtr> children;
    std::atomic<int> calls{0};
    for (int i = 0; i < 8; ++i) {
      children.push_back(WithCancel(parent));
      children.back()->AfterFunc([&] { calls.fetch_add(1); });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // One thread ends the children through the parent while three cancel them directly. The done
      // flag is tested and set under the child's lock, so one caller wins per child and 8 children
      // give 8 calls. The index is captured by value because the loop goes on changing it.
      threads.emplace_back([&, i] {
        if (i == 0) {
          parent->Cancel();
        } else {
          for (auto& c : children) c->Cancel();
        }
      });
    }
    // A Cancel that loses the race returns while the winner may still be running the function, so
    // the count is final only after all threads have joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 8);
    for (auto& c : children) EXPECT_TRUE(Is(c->Err(), ErrCanceled));
  }
}

class ContextLoopsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ContextLoopsTest, WaitWakesOnEveryLoop) {
  Runtime rt(GetParam());
  ContextPtr ctx = WithCancel(Context::Background());
  std::atomic<int> woken{0};
  // The context and counter come in as parameters, so the coroutine frame keeps its own reference
  // to the context while it is suspended.
  auto waiter = [](ContextPtr c, std::atomic<int>* n) -> Task<void> {
    co_await c->Wait();
    // Wait also returns when the awaiting operation is cancelled, so Done confirms that the
    // context itself ended.
    if (c->Done()) n->fetch_add(1);
  };
  const int kWaiters = 16;
  for (int i = 0; i < kWaiters; ++i) Spawn(rt.NextExecutor(), waiter(ctx, &woken));
  // A waiter that first runs after this point still counts, because Wait returns at once on an
  // ended context.
  ctx->Cancel();
  // Each loop runs its handlers in order: once a no-op posted now has run there, the wake-ups
  // posted by Cancel have run too.
  for (size_t i = 0; i < rt.Size(); ++i) {
    Status st = RunSync(
        nullptr, []() -> Task<Status> { co_return Ok(); }, rt.ExecutorAt(i));
    EXPECT_TRUE(st.has_value());
  }
  EXPECT_EQ(woken.load(), kWaiters);
}

// The parameter is the number of loops in the Runtime.
INSTANTIATE_TEST_SUITE_P(Loops, ContextLoopsTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace kit::async
