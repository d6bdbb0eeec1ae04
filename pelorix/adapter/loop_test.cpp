#include "pelorix/adapter/loop.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"

namespace pelorix::adapter {
namespace {

TEST(InstanceRuntime, IsTheOneTheContextNames) {
  kit::async::Runtime first(1), second(1);
  auto ctx = WithRuntime(kit::async::Context::Background(), first);
  EXPECT_EQ(&RuntimeOf(ctx), &first);
  // The nearest wins, as with any context value.
  EXPECT_EQ(&RuntimeOf(WithRuntime(ctx, second)), &second);
  // Off every loop and without a connection's loop, a task goes to the runtime's next loop.
  bool ran_on_first = false;
  auto st = kit::async::RunSync(
      ctx,
      [&]() -> kit::async::Task<kit::Status> {
        ran_on_first = first.InLoopThread();
        co_return kit::Ok();
      },
      LoopOf(ctx));
  ASSERT_TRUE(st);
  EXPECT_TRUE(ran_on_first);
}

// A context made without its runtime is a programming fault: debug builds stop at it, so the
// part that was given such a context is found at once.
TEST(InstanceRuntime, MissingOneStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH((void)RuntimeOf(kit::async::Context::Background()), "without its runtime");
}

}  // namespace
}  // namespace pelorix::adapter
