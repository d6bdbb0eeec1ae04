#include "kit/async/runtime.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kit/async/event.h"
#include "kit/async/timer.h"

namespace kit::async {
namespace {

namespace asio = boost::asio;

// The process-wide loops are never stopped, so connections may still be hashing and sealing
// while the process exits: OpenSSL's state has to outlive them. Exiting while a loop fetches
// and runs a digest without pause must end the process with its own status.
TEST(RuntimeDeathTest, CryptoOnALoopWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> hashing{false};
        asio::post(Runtime::Global().NextExecutor(), [&hashing] {
          const unsigned char in[64] = {};
          unsigned char out[EVP_MAX_MD_SIZE];
          for (;;) {
            EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            unsigned int n = 0;
            if (md) EVP_Digest(in, sizeof in, out, &n, md, nullptr);
            EVP_MD_free(md);
            hashing.store(true);
          }
        });
        while (!hashing.load()) std::this_thread::yield();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(RuntimeTest, DefaultSize) {
  size_t n = Runtime::DefaultThreads();
  EXPECT_GE(n, 1u);
  EXPECT_EQ(n, std::max(1u, std::thread::hardware_concurrency()));
  Runtime rt;
  EXPECT_EQ(rt.Size(), n);
}

// Waits still suspended when a runtime goes away: sleeps and timed waits on the process-wide
// clock, a context a test thread cancels later, an event set later. The runtime's destruction
// destroys their coroutines without resuming them, and the completions arriving afterwards (on
// the clock's thread, on this thread) are dropped, never posted into a destroyed loop.
TEST(RuntimeTest, WaitsPendingAtDestructionAreDroppedNotPosted) {
  using namespace std::chrono_literals;
  auto clock = SystemClock::Get();
  // Far enough ahead that every wait is suspended before it comes, on a loaded machine too.
  const auto due = clock->Now() + 1s;
  auto cancel_later = WithCancel(Context::Background());
  auto event = std::make_shared<Event>();

  struct Probe {
    std::atomic<int> started{0}, resumed{0}, destroyed{0};
  };
  auto probe = std::make_shared<Probe>();
  // Counts the frame's destruction; a resumed wait would count too.
  struct Frame {
    std::shared_ptr<Probe> p;
    ~Frame() { p->destroyed++; }
  };
  using Wait = std::function<Task<Status>()>;
  std::vector<Wait> waits = {
      [&] { return SleepUntil(Context::Background(), due); },
      [&] { return Sleep(Context::Background(), 900ms); },
      [&] { return SleepUntil(WithDeadline(Context::Background(), due - 500ms), due); },
      [&] { return SleepUntil(cancel_later, due); },
      [&]() -> Task<Status> {
        co_await WithDeadline(Context::Background(), due)->Wait();
        co_return Ok();
      },
      [&]() -> Task<Status> {
        co_await cancel_later->Wait();
        co_return Ok();
      },
      [&] { return event->Wait(WithDeadline(Context::Background(), due)); },
      [&] { return event->Wait(); },
  };
  {
    Runtime rt(2);
    for (size_t i = 0; i < 2 * waits.size(); ++i) {
      Spawn(rt.ExecutorAt(i), [](Task<Status> wait, std::shared_ptr<Probe> p) -> Task<void> {
        Frame f{p};
        p->started++;
        (void)co_await std::move(wait);
        p->resumed++;
      }(waits[i % waits.size()](), probe));
    }
    while (probe->started.load() < static_cast<int>(2 * waits.size())) std::this_thread::yield();
  }
  EXPECT_EQ(probe->destroyed.load(), static_cast<int>(2 * waits.size()));
  EXPECT_EQ(probe->resumed.load(), 0);

  // The completions now arrive for loops that are gone.
  cancel_later->Cancel();
  event->Set();
  // The clock fires in time order on one thread: once this marker has run, every timer above
  // has fired.
  std::promise<void> fired;
  clock->Schedule(due + 1ms, [&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_EQ(probe->resumed.load(), 0);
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
