#include "qrvn/internal/reconnect/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace qrvn::reconnect {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<kit::async::ManualClock> clock = std::make_shared<kit::async::ManualClock>();
  kit::async::ContextPtr ctx = kit::async::WithCancel(kit::async::Context::Background(clock));
  std::shared_ptr<kit::async::Event> lost = std::make_shared<kit::async::Event>();
  boost::asio::io_context io;
  std::mutex mu;
  std::vector<kit::async::Clock::TimePoint> attempts;
  std::atomic<int> fail_left{0};
  kit::Error fail_with{"dial tcp: connection refused"};

  ConnectFunc Connect() {
    return [this](kit::async::ContextPtr) -> kit::async::Task<kit::Status> {
      {
        std::lock_guard lock(mu);
        attempts.push_back(clock->Now());
      }
      if (fail_left.fetch_sub(1) > 0) co_return kit::Fail(fail_with);
      co_return kit::Ok();
    };
  }
  size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  void WaitAttempts(size_t n) {
    for (int i = 0; i < 5000 && Attempts() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(Attempts(), n);
  }
};

TEST(Watch, ReconnectsAtOnceThenOnTheBackoffSchedule) {
  Fixture f;
  f.fail_left = 8;
  auto done = boost::asio::co_spawn(f.io, Watch(f.ctx, f.lost, f.Connect()), boost::asio::use_future);
  std::thread loop([&] { f.io.run(); });
  // Nothing happens before the loss.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.Attempts(), 0u);
  const auto lost_at = f.clock->Now();
  f.lost->Set();
  f.WaitAttempts(1);
  const std::vector<std::chrono::milliseconds> pauses = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s};
  for (size_t i = 0; i < pauses.size(); ++i) {
    f.clock->WaitForTimers(1);
    // Just short of the pause: no attempt yet.
    f.clock->Advance(pauses[i] - 1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f.Attempts(), i + 1);
    f.clock->Advance(1ms);
    f.WaitAttempts(i + 2);
  }
  done.get();
  loop.join();
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.attempts.size(), pauses.size() + 1);
  EXPECT_EQ(f.attempts[0], lost_at);
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(f.attempts[i + 1] - f.attempts[i], pauses[i]) << i;
  }
}

TEST(Watch, RejectedDeviceSlowsTheRetries) {
  Fixture f;
  f.fail_left = 1;
  f.fail_with = kit::Error("qrvn: server rejected the device");
  Options o;
  o.rejected = [](const kit::Error& e) { return e.Message() == "qrvn: server rejected the device"; };
  auto done = boost::asio::co_spawn(f.io, Watch(f.ctx, f.lost, f.Connect(), o),
                                    boost::asio::use_future);
  std::thread loop([&] { f.io.run(); });
  f.lost->Set();
  f.WaitAttempts(1);
  f.clock->WaitForTimers(1);
  f.clock->Advance(5s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.Attempts(), 1u);
  f.clock->Advance(kRejectedPause - 5s);
  f.WaitAttempts(2);
  done.get();
  loop.join();
}

TEST(Watch, EndsWithItsContext) {
  Fixture f;
  f.fail_left = 1000;
  auto done = boost::asio::co_spawn(f.io, Watch(f.ctx, f.lost, f.Connect()), boost::asio::use_future);
  std::thread loop([&] { f.io.run(); });
  f.lost->Set();
  f.WaitAttempts(1);
  f.clock->WaitForTimers(1);
  f.ctx->Cancel();
  done.get();
  loop.join();
  EXPECT_EQ(f.Attempts(), 1u);
  // A watcher whose client already ended never connects.
  Fixture g;
  g.ctx->Cancel();
  auto d2 = boost::asio::co_spawn(g.io, Watch(g.ctx, g.lost, g.Connect()), boost::asio::use_future);
  g.io.run();
  d2.get();
  EXPECT_EQ(g.Attempts(), 0u);
}

}  // namespace
}  // namespace qrvn::reconnect
