#include "kit/async/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <algorithm>
#include <thread>
#include <vector>

#include "kit/async/event.h"

namespace kit::async {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, DefaultSize) {
  size_t n = Runtime::DefaultThreads();
  EXPECT_GE(n, 1u);
  EXPECT_EQ(n, std::max(1u, std::thread::hardware_concurrency()));
  Runtime rt;
  EXPECT_EQ(rt.Size(), n);
}

class RuntimeLoopsTest : public ::testing::TestWithParam<size_t> {
 protected:
  Runtime rt_{GetParam()};
};

Task<std::thread::id> ThreadOf() { co_return std::this_thread::get_id(); }

TEST_P(RuntimeLoopsTest, NextExecutorRoundRobin) {
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < 2 * rt_.Size(); ++i) {
    Result<std::thread::id> id = RunSync(
        nullptr, []() -> Task<Result<std::thread::id>> { co_return co_await ThreadOf(); },
        rt_.NextExecutor());
    ASSERT_TRUE(id.has_value());
    threads.insert(*id);
  }
  EXPECT_EQ(threads.size(), rt_.Size());
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_P(RuntimeLoopsTest, RunOnHopsAndComesBack) {
  Executor home = rt_.ExecutorAt(0);
  Executor away = rt_.ExecutorAt(rt_.Size() - 1);
  struct Seen {
    std::thread::id before, there, after;
    bool back_on_home = false;
    bool away_ran_there = false;
  };
  Result<Seen> r = RunSync(
      nullptr,
      [&]() -> Task<Result<Seen>> {
        Seen s;
        s.before = std::this_thread::get_id();
        s.there = co_await RunOn(away, [](Executor ex, bool* ok) -> Task<std::thread::id> {
          *ok = ex.target<asio::io_context::executor_type>()->running_in_this_thread();
          co_return std::this_thread::get_id();
        }(away, &s.away_ran_there));
        s.after = std::this_thread::get_id();
        auto ex = co_await asio::this_coro::executor;
        s.back_on_home = ex == home;
        co_return s;
      },
      home);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->before, r->after);
  EXPECT_TRUE(r->away_ran_there);
  EXPECT_TRUE(r->back_on_home);
  EXPECT_EQ(r->before != r->there, rt_.Size() > 1);
}

TEST_P(RuntimeLoopsTest, RunSyncEndsWithTheContext) {
  ContextPtr ctx = WithCancel(Context::Background());
  Event never;
  std::atomic<bool> waiting{false};
  std::thread canceller([&] {
    while (!waiting.load()) std::this_thread::yield();
    ctx->Cancel();
  });
  Result<int> r = RunSync(
      ctx,
      [&]() -> Task<Result<int>> {
        waiting.store(true);
        Status st = co_await never.Wait();  // cancelled through its slot when ctx ends
        if (st) co_return 1;
        co_return Fail(st.error());
      },
      rt_.NextExecutor());
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST_P(RuntimeLoopsTest, RunSyncRefusesLoopThreads) {
  Result<bool> r = RunSync(
      nullptr,
      [&]() -> Task<Result<bool>> {
        Status inner = RunSync(nullptr, []() -> Task<Status> { co_return Ok(); });
        co_return !inner.has_value() && rt_.InLoopThread() && InAnyLoopThread();
      },
      rt_.NextExecutor());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(rt_.InLoopThread());
}

TEST_P(RuntimeLoopsTest, CurrentLoopIsTheLoopOfTheCallingThread) {
  EXPECT_FALSE(CurrentLoop());
  for (size_t i = 0; i < rt_.Size(); ++i) {
    Executor at = rt_.ExecutorAt(i);
    Result<bool> same = RunSync(
        nullptr, [&]() -> Task<Result<bool>> { co_return CurrentLoop() == at; }, at);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(*same) << "loop " << i;
  }
}

TEST_P(RuntimeLoopsTest, RunSyncReportsAThrowingCoroutine) {
  Status st = RunSync(
      nullptr,
      []() -> Task<Status> {
        throw std::runtime_error("bad");
        co_return Ok();
      },
      rt_.NextExecutor());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("bad"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loops, RuntimeLoopsTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace kit::async
