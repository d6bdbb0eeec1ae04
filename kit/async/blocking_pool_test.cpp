#include "kit/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "kit/async/runtime.h"

namespace kit::async {
namespace {

namespace asio = boost::asio;

class BlockingPoolTest : public ::testing::TestWithParam<size_t> {
 protected:
  Runtime rt_{GetParam()};
  BlockingPool pool_{2};
};

TEST_P(BlockingPoolTest, RunsOffTheLoopAndResumesOnIt) {
  struct Seen {
    std::thread::id loop, job, after;
    bool same_executor = false;
    int value = 0;
  };
  Result<Seen> r = RunSync(
      nullptr,
      [&]() -> Task<Result<Seen>> {
        Seen s;
        s.loop = std::this_thread::get_id();
        auto ex = co_await asio::this_coro::executor;
        std::thread::id job;
        Result<int> v = co_await pool_.Run([&job] {
          job = std::this_thread::get_id();
          return 41 + 1;
        });
        s.job = job;
        s.after = std::this_thread::get_id();
        s.same_executor = ex == co_await asio::this_coro::executor;
        s.value = v.value_or(0);
        co_return s;
      },
      rt_.NextExecutor());
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->job, r->loop);
  EXPECT_EQ(r->after, r->loop);
  EXPECT_TRUE(r->same_executor);
  EXPECT_EQ(r->value, 42);
}

TEST_P(BlockingPoolTest, ResultShapes) {
  Status st = RunSync(
      nullptr,
      [&]() -> Task<Status> {
        Status void_ok = co_await pool_.Run([] {});
        Result<std::string> passed =
            co_await pool_.Run([]() -> Result<std::string> { return Fail(Error("no file")); });
        Result<int> threw = co_await pool_.Run([]() -> int { throw std::runtime_error("kaboom"); });
        if (!void_ok) co_return Fail(Error("void failed"));
        if (passed || passed.error().Message() != "no file") co_return Fail(Error("result lost"));
        if (threw || threw.error().Message().find("blocking job panic: kaboom") != 0) {
          co_return Fail(Error("panic not reported"));
        }
        co_return Ok();
      },
      rt_.NextExecutor());
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// The caller of an owned job stops waiting when its context ends; the job runs on to its end
// with what it owns, and its result goes nowhere. Without an end the result comes back.
TEST_P(BlockingPoolTest, AnOwnedJobIsLeftWhenTheContextEnds) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false, done = false;
  };
  for (const bool end : {true, false}) {
    auto gate = std::make_shared<Gate>();
    auto ctx = WithCancel(nullptr);
    std::thread canceller([&] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->entered; });
      if (end) {
        lock.unlock();
        ctx->Cancel();
        lock.lock();
      }
      gate->open = true;
      gate->cv.notify_all();
    });
    Result<std::string> r = RunSync(
        nullptr,
        [&]() -> Task<Result<std::string>> {
          auto job = [gate, text = std::string("owned")]() -> std::string {
            std::unique_lock lock(gate->mu);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->open; });
            gate->done = true;
            gate->cv.notify_all();
            return text;
          };
          co_return co_await pool_.RunOwned(ctx, std::move(job));
        },
        rt_.NextExecutor());
    canceller.join();
    if (end) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, "owned");
    }
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->done; });
  }
}

// A context that ends while the job runs ends the wait, even when the job then finishes before
// the caller's coroutine has come to await it.
TEST_P(BlockingPoolTest, AnEndDuringTheJobWinsOverItsLaterResult) {
  for (int i = 0; i < 50; ++i) {
    auto ctx = WithCancel(nullptr);
    Result<int> r = RunSync(
        nullptr,
        [&]() -> Task<Result<int>> {
          auto job = [ctx] {
            ctx->Cancel();
            return 7;
          };
          co_return co_await pool_.RunOwned(ctx, std::move(job));
        },
        rt_.NextExecutor());
    ASSERT_FALSE(r.has_value()) << "round " << i;
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, BlockingPoolTest, ::testing::Values(1, 4));

TEST(BlockingPoolDefaultTest, RunBlocking) {
  // On the process-wide runtime: a pool thread may still be leaving its post into a loop when
  // the caller has resumed, so the loops must outlive the pool (as the global ones do).
  Result<int> r = RunSync(
      nullptr, []() -> Task<Result<int>> { co_return co_await RunBlocking([] { return 5; }); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

}  // namespace
}  // namespace kit::async
