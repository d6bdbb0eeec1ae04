#include "kit/async/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kit/async/event.h"
#include "kit/async/runtime.h"

namespace kit::async {
namespace {

namespace asio = boost::asio;
using std::chrono::hours;
using std::chrono::seconds;

// Runs `fn` through RunSync on another thread so that the test thread can move the clock.
template <class Fn>
auto Start(Runtime& rt, Fn fn) {
  return std::async(std::launch::async,
                    [&rt, fn]() mutable { return RunSync(nullptr, fn, rt.NextExecutor()); });
}

// An Asio operation that only ends by cancellation: a steady timer an hour away.
Task<Status> LongOperation(std::atomic<bool>* aborted, std::atomic<bool>* started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, hours(1));
  // The wait below starts before this coroutine yields, so a cancellation after this point
  // finds it pending.
  started->store(true);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>()));
  if (ec == asio::error::operation_aborted) aborted->store(true);
  co_return Ok();
}

class TimerTest : public ::testing::TestWithParam<size_t> {
 protected:
  Runtime rt_{GetParam()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ContextPtr bg_ = Context::Background(clock_);
};

TEST_P(TimerTest, SleepEndsWithTimeOrContext) {
  enum class End { kTime, kCancel, kDeadline };
  struct Case {
    std::string name;
    End end;
    Error want;  // empty: Ok
  };
  const std::vector<Case> cases = {
      {"time passes", End::kTime, Error()},
      {"context cancelled", End::kCancel, ErrCanceled},
      {"context deadline first", End::kDeadline, ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = c.end == End::kDeadline ? WithTimeout(bg_, seconds(5)) : WithCancel(bg_);
    size_t before = clock_->PendingTimers();
    auto fut = Start(rt_, [ctx]() { return Sleep(ctx, seconds(10)); });
    clock_->WaitForTimers(before + 1);
    switch (c.end) {
      case End::kTime:
        clock_->Advance(seconds(9));
        EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        clock_->Advance(seconds(1));
        break;
      case End::kCancel:
        ctx->Cancel();
        break;
      case End::kDeadline:
        clock_->Advance(seconds(5));
        break;
    }
    Status st = fut.get();
    if (c.want.Empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), c.want)) << st.error().Message();
    }
    // Nothing is left armed: the sleep withdrew its timer, or it fired.
    ctx->Cancel();
    EXPECT_EQ(clock_->PendingTimers(), 0u);
  }
}

TEST_P(TimerTest, SleepWithoutWaiting) {
  ContextPtr ended = WithCancel(bg_);
  ended->Cancel();
  Status zero = RunSync(
      nullptr, [&] { return Sleep(bg_, seconds(0)); }, rt_.NextExecutor());
  EXPECT_TRUE(zero.has_value());
  Status st = RunSync(
      nullptr, [&] { return Sleep(ended, seconds(1)); }, rt_.NextExecutor());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
}

TEST_P(TimerTest, WithContextCancelsPendingOperation) {
  struct Case {
    std::string name;
    bool deadline;
    Error want;
  };
  const std::vector<Case> cases = {
      {"cancel", false, ErrCanceled},
      {"deadline", true, ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = c.deadline ? WithTimeout(bg_, seconds(3)) : WithCancel(bg_);
    std::atomic<bool> aborted{false};
    std::atomic<bool> started{false};
    auto fut = Start(rt_, [ctx, &aborted, &started]() -> Task<Status> {
      co_return co_await WithContext(ctx, LongOperation(&aborted, &started));
    });
    while (!started.load()) std::this_thread::yield();
    if (c.deadline) {
      clock_->Advance(seconds(3));
    } else {
      ctx->Cancel();
    }
    Status st = fut.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), c.want)) << st.error().Message();
    // The operation was cancelled through its slot and unwound before WithContext returned.
    EXPECT_TRUE(aborted.load());
  }
}

TEST_P(TimerTest, WithContextPassesResultThrough) {
  ContextPtr ctx = WithCancel(bg_);
  Result<int> r = RunSync(
      nullptr,
      [&]() -> Task<Result<int>> {
        co_return co_await WithContext(ctx, []() -> Task<Result<int>> { co_return 42; }());
      },
      rt_.NextExecutor());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);

  Result<int> failed = RunSync(
      nullptr,
      [&]() -> Task<Result<int>> {
        co_return co_await WithContext(
            ctx, []() -> Task<Result<int>> { co_return Fail(Error("boom")); }());
      },
      rt_.NextExecutor());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "boom");
}

TEST_P(TimerTest, FirstOfReturnsTheFirstAndCancelsTheRest) {
  ContextPtr ctx = WithCancel(bg_);
  Event event;
  auto fut = Start(rt_, [&, ctx]() -> Task<Result<size_t>> {
    std::vector<Task<void>> waits;
    waits.push_back([](ContextPtr c) -> Task<void> { (void)co_await Sleep(c, hours(1)); }(ctx));
    waits.push_back([](Event* e) -> Task<void> { (void)co_await e->Wait(); }(&event));
    waits.push_back(ctx->Wait());
    co_return co_await FirstOf(std::move(waits));
  });
  clock_->WaitForTimers(1);
  event.Set();
  Result<size_t> r = fut.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(clock_->PendingTimers(), 0u);  // the sleep was cancelled and withdrew its timer
  EXPECT_FALSE(ctx->Done());
}

INSTANTIATE_TEST_SUITE_P(Loops, TimerTest, ::testing::Values(1, 4));

TEST(SystemClockTest, TimersFireInOrderAndCancel) {
  SystemClock clock;
  std::promise<std::vector<int>> done;
  std::vector<int> order;
  std::mutex mu;
  auto now = clock.Now();
  auto record = [&](int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
    if (order.size() == 2) done.set_value(order);
  };
  // Far enough ahead that the timer scheduled after it, already due, is in before it fires on a
  // slow machine (2 ms was not under ThreadSanitizer on a loaded one).
  clock.Schedule(now + std::chrono::milliseconds(500), [&] { record(2); });
  auto id = clock.Schedule(now + std::chrono::hours(1), [&] { record(99); });
  clock.Schedule(now, [&] { record(1); });
  EXPECT_TRUE(clock.Cancel(id));
  EXPECT_FALSE(clock.Cancel(id));
  EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2}));
}

TEST(SystemClockTest, RealDeadline) {
  // The one real-time check: a very short deadline ends a context through the timer thread.
  ContextPtr ctx = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  Status st = RunSync(nullptr, [&]() -> Task<Status> {
    co_await ctx->Wait();
    co_return Ok();
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace kit::async
