#include "kit/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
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
