// Semaphore, Event and Channel: behaviour, cancellation, and hand-over races across loops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/async/semaphore.h"
#include "kit/async/task_group.h"
#include "kit/async/timer.h"

namespace kit::async {
namespace {

using std::chrono::seconds;

class SyncTest : public ::testing::TestWithParam<size_t> {
 protected:
  template <class Fn>
  auto Run(Fn&& fn) {
    return RunSync(nullptr, std::forward<Fn>(fn), rt_.NextExecutor());
  }
  template <class Fn>
  auto Start(Fn fn) {
    return std::async(std::launch::async, [this, fn]() mutable { return Run(fn); });
  }
  Runtime rt_{GetParam()};
};

TEST_P(SyncTest, SemaphoreCounts) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(Run([&] { return sem.Acquire(); }).has_value());
  EXPECT_FALSE(sem.TryAcquire());
  auto waiting = Start([&] { return sem.Acquire(); });
  while (sem.Waiting() == 0) std::this_thread::yield();
  sem.Release();  // handed to the waiter, not left free
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_EQ(sem.Available(), 0u);
  sem.Release(2);
  EXPECT_EQ(sem.Available(), 2u);
}

TEST_P(SyncTest, WaitsEndWithTheirContext) {
  // Each blocking wait, ended by cancel and by deadline (on a manual clock).
  struct Case {
    std::string name;
    std::function<Task<Status>(ContextPtr)> wait;
  };
  Semaphore sem(0);
  Event event;
  Channel<int> chan(1);
  const std::vector<Case> cases = {
      {"semaphore", [&](ContextPtr c) { return sem.Acquire(c); }},
      {"event", [&](ContextPtr c) { return event.Wait(c); }},
      {"channel",
       [&](ContextPtr c) -> Task<Status> {
         Result<int> r = co_await chan.Pop(c);
         if (!r) co_return Fail(r.error());
         co_return Ok();
       }},
  };
  for (const auto& c : cases) {
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(c.name + (deadline ? " deadline" : " cancel"));
      auto clock = std::make_shared<ManualClock>();
      ContextPtr bg = Context::Background(clock);
      ContextPtr ctx = deadline ? WithTimeout(bg, seconds(1)) : WithCancel(bg);
      auto fut = Start([&c, ctx] { return c.wait(ctx); });
      while (sem.Waiting() == 0 && c.name == "semaphore") std::this_thread::yield();
      if (deadline) {
        clock->Advance(seconds(1));
      } else {
        ctx->Cancel();
      }
      Status st = fut.get();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), deadline ? ErrDeadlineExceeded : ErrCanceled))
          << st.error().Message();
    }
  }
  // Nobody is left queued, and a permit released now stays free.
  EXPECT_EQ(sem.Waiting(), 0u);
  sem.Release();
  EXPECT_EQ(sem.Available(), 1u);
}

TEST_P(SyncTest, SemaphoreNeverLosesPermitsToCancellation) {
  // Acquirers whose contexts are cancelled while permits are released at the same time:
  // every permit is either held (and given back) or still free at the end.
  constexpr size_t kPermits = 3;
  Semaphore sem(kPermits);
  for (int round = 0; round < 15; ++round) {
    std::vector<ContextPtr> ctxs;
    std::vector<std::future<Status>> futs;
    for (int i = 0; i < 6; ++i) {
      ctxs.push_back(WithCancel(Context::Background()));
      futs.push_back(Start([&sem, ctx = ctxs.back()]() -> Task<Status> {
        Status st = co_await sem.Acquire(ctx);
        if (st) sem.Release();
        co_return st;
      }));
    }
    for (auto& c : ctxs) c->Cancel();
    for (auto& f : futs) (void)f.get();
    ASSERT_EQ(sem.Available(), kPermits);
    ASSERT_EQ(sem.Waiting(), 0u);
  }
}

TEST_P(SyncTest, EventWakesEveryWaiter) {
  Event event;
  constexpr int kWaiters = 12;
  std::atomic<int> ok{0};
  TaskGroup group;
  auto fut = Start([&]() -> Task<Status> {
    for (int i = 0; i < kWaiters; ++i) {
      co_await group.Spawn(rt_.NextExecutor(), [](Event* e, std::atomic<int>* n) -> Task<Status> {
        Status st = co_await e->Wait();
        if (st) n->fetch_add(1);
        co_return st;
      }(&event, &ok));
    }
    co_return co_await group.Wait();
  });
  event.Set();
  event.Set();
  EXPECT_TRUE(fut.get().has_value());
  EXPECT_EQ(ok.load(), kWaiters);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(Run([&] { return event.Wait(); }).has_value());  // already set: at once
}

TEST_P(SyncTest, EventDestroyedWakesWaiters) {
  Status st = Run([]() -> Task<Status> {
    auto event = std::make_unique<Event>();
    Channel<Status> out(1);
    auto ex = co_await boost::asio::this_coro::executor;
    Spawn(ex, [](Event* e, Channel<Status>* out) -> Task<void> {
      out->TryPush(co_await e->Wait());
    }(event.get(), &out));
    // The loop runs handlers in order: after this hop the waiter is queued on the event.
    co_await boost::asio::post(ex, boost::asio::use_awaitable_t<Executor>());
    event.reset();
    Result<Status> r = co_await out.Pop();
    co_return r ? *r : Fail(r.error());
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrClosed));
}

TEST_P(SyncTest, ChannelQueueAndClose) {
  Channel<std::string> chan(2);
  EXPECT_TRUE(chan.TryPush("a"));
  EXPECT_TRUE(chan.TryPush("b"));
  std::string c = "c";
  EXPECT_FALSE(chan.TryPush(c));  // full: the value stays with the caller
  EXPECT_EQ(c, "c");
  EXPECT_EQ(Run([&] { return chan.Pop(); }).value(), "a");
  EXPECT_TRUE(chan.TryPush(std::move(c)));
  chan.Close();
  EXPECT_FALSE(chan.TryPush("d"));
  // Items queued before Close are still delivered, then ErrClosed.
  EXPECT_EQ(Run([&] { return chan.Pop(); }).value(), "b");
  EXPECT_EQ(chan.TryPop().value(), "c");
  Result<std::string> end = Run([&] { return chan.Pop(); });
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrClosed));
}

TEST_P(SyncTest, ChannelCloseWakesPoppers) {
  Channel<int> chan(1);
  std::vector<std::future<Result<int>>> futs;
  for (int i = 0; i < 3; ++i) futs.push_back(Start([&] { return chan.Pop(); }));
  // Hand one item over to a waiting popper, then close on the rest.
  while (!chan.TryPush(7)) std::this_thread::yield();
  chan.Close();
  int got = 0, closed = 0;
  for (auto& f : futs) {
    Result<int> r = f.get();
    if (r) {
      EXPECT_EQ(*r, 7);
      ++got;
    } else {
      EXPECT_TRUE(Is(r.error(), ErrClosed));
      ++closed;
    }
  }
  EXPECT_EQ(got, 1);
  EXPECT_EQ(closed, 2);
}

TEST_P(SyncTest, ChannelDeliversEverythingAcrossLoops) {
  // Producers on test threads, consumers on the loops; every value arrives exactly once.
  constexpr int kConsumers = 4, kItems = 2000;
  Channel<int> chan(8);
  std::vector<std::future<Result<long>>> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.push_back(Start([&chan]() -> Task<Result<long>> {
      long sum = 0;
      for (;;) {
        Result<int> r = co_await chan.Pop();
        if (!r) co_return Is(r.error(), ErrClosed) ? Result<long>(sum) : Fail(r.error());
        sum += *r;
      }
    }));
  }
  std::thread producer([&] {
    for (int i = 1; i <= kItems; ++i) {
      while (!chan.TryPush(i)) std::this_thread::yield();
    }
    // Let the consumers drain before closing; Close keeps queued items anyway.
    chan.Close();
  });
  producer.join();
  long total = 0;
  for (auto& f : consumers) total += f.get().value();
  EXPECT_EQ(total, long{kItems} * (kItems + 1) / 2);
}

TEST_P(SyncTest, ChannelNeverLosesItemsToCancellation) {
  // Poppers whose contexts end while items are handed over: each item pushed is either
  // received or still queued, never dropped between a hand-over and a cancellation.
  Channel<int> chan(4);
  for (int round = 0; round < 15; ++round) {
    std::vector<ContextPtr> ctxs;
    std::vector<std::future<Result<int>>> futs;
    for (int i = 0; i < 6; ++i) {
      ctxs.push_back(WithCancel(Context::Background()));
      futs.push_back(Start([&chan, ctx = ctxs.back()] { return chan.Pop(ctx); }));
    }
    int pushed = 0;
    for (int i = 0; i < 6; ++i) {
      if (i % 2 == 0) ctxs[i]->Cancel();
      if (chan.TryPush(int{i})) ++pushed;
    }
    for (auto& c : ctxs) c->Cancel();
    int received = 0;
    for (auto& f : futs) {
      Result<int> r = f.get();
      if (r) {
        ++received;
      } else {
        EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
      }
    }
    int left = 0;
    while (chan.TryPop()) ++left;
    ASSERT_EQ(received + left, pushed);
  }
}

TEST_P(SyncTest, TaskGroupLimitsConcurrencyAndWaitsForAll) {
  constexpr size_t kLimit = 3;
  constexpr int kTasks = 20;
  TaskGroup group(kLimit);
  std::atomic<int> running{0}, max_running{0}, finished{0};
  auto member = [](std::atomic<int>* running, std::atomic<int>* max_running,
                   std::atomic<int>* finished, int i) -> Task<Status> {
    int now = running->fetch_add(1) + 1;
    int seen = max_running->load();
    while (now > seen && !max_running->compare_exchange_weak(seen, now)) {
    }
    // Yield to the loop a few times so members overlap.
    for (int k = 0; k < 3; ++k) (void)co_await Sleep(nullptr, std::chrono::seconds(0));
    running->fetch_sub(1);
    finished->fetch_add(1);
    if (i == 5) co_return Fail(Error("member 5 failed"));
    co_return Ok();
  };
  Status st = Run([&]() -> Task<Status> {
    for (int i = 0; i < kTasks; ++i) {
      Status spawned =
          co_await group.Spawn(rt_.NextExecutor(), member(&running, &max_running, &finished, i));
      if (!spawned) co_return spawned;
    }
    co_return co_await group.Wait();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "member 5 failed");
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_LE(max_running.load(), int{kLimit});
  EXPECT_EQ(group.Running(), 0u);
}

TEST_P(SyncTest, TaskGroupSpawnHonoursContextAndPanics) {
  TaskGroup group(1);
  Event gate;
  ContextPtr ctx = WithCancel(Context::Background());
  Status st = Run([&]() -> Task<Status> {
    // The only slot is taken by a member held at the gate.
    co_await group.Spawn([](Event* g) -> Task<Status> { co_return co_await g->Wait(); }(&gate));
    ctx->Cancel();
    Status second = co_await group.Spawn([]() -> Task<Status> { co_return Ok(); }(), ctx);
    if (second || !Is(second.error(), ErrCanceled)) co_return Fail(Error("spawn not refused"));
    gate.Set();
    co_await group.Spawn([]() -> Task<Status> {
      throw std::runtime_error("oops");
      co_return Ok();
    }());
    co_return co_await group.Wait();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("panic: oops"), std::string::npos) << st.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Loops, SyncTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace kit::async
