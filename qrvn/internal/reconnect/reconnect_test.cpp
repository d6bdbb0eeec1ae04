/*
 * Drives Watch on a manual clock, so pauses of seconds pass without real waiting and attempt times
 * can be compared exactly. The io_context usually runs on a second thread while the test thread
 * sets the loss event, advances the clock and polls the recorded attempts. Each advance has to
 * wait until the watcher is asleep on its timer. Short real sleeps only give an unwanted attempt
 * the chance to show up.
 */
#include "qrvn/internal/reconnect/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace qrvn::reconnect {
namespace {

using namespace std::chrono_literals;

// Shared by the test thread and the loop thread: `mu` guards `attempts`, and `fail_left` is
// atomic. The connect function captures `this`, so the fixture has to outlive the loop, which the
// tests ensure by joining the thread first.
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
      // fetch_sub returns the old value, so 8 makes attempts 1 to 8 fail and the ninth succeed.
      // Below zero the attempts go on succeeding.
      if (fail_left.fetch_sub(1) > 0) co_return kit::Fail(fail_with);
      co_return kit::Ok();
    };
  }
  size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  void WaitAttempts(size_t n) {
    // Polls in real time for about 5 s at least before giving up. The assertion that follows
    // returns from this helper only, not from the calling test.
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
    // Advancing before the watcher sleeps would change the time from which the failed attempt's
    // pause is counted, and the exact differences checked below would no longer hold.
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
  // Eight pauses separate nine attempts. After 4 s the doubling would give 8 s, so the cap holds
  // the rest at 5 s.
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
  // 5 s is the longest ordinary pause, so still seeing one attempt shows that the rejection pause
  // is in force. The remaining 25 s complete the 30 s.
  f.clock->Advance(5s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.Attempts(), 1u);
  f.clock->Advance(kRejectedPause - 5s);
  f.WaitAttempts(2);
  done.get();
  loop.join();
}

// A server that accepts every set-up and drops the session at once: each new session's watcher
// (started by the connect, as a client does) sees a short-lived session, and the handshakes
// follow the pause schedule instead of coming back to back. A session that lasts starts the
// schedule again: its loss is followed by an immediate attempt.
TEST(Watch, SessionsLostAtOnceCountAsFailures) {
  Fixture f;
  auto backoff = std::make_shared<Backoff>();
  std::atomic<bool> drop{true};
  std::mutex lost_mu;
  std::shared_ptr<kit::async::Event> last_lost;
  // Refers to itself by reference so that each new session's watcher can reconnect in the same
  // way. The variable has to live until the loop thread is joined.
  ConnectFunc connect = [&](kit::async::ContextPtr ctx) -> kit::async::Task<kit::Status> {
    {
      std::lock_guard lock(f.mu);
      f.attempts.push_back(f.clock->Now());
    }
    auto lost = std::make_shared<kit::async::Event>();
    Options o;
    o.backoff = backoff;
    o.established = f.clock->Now();
    boost::asio::co_spawn(f.io, Watch(ctx, lost, connect, o), boost::asio::detached);
    // Setting the event at once gives the new watcher a session of age zero, which it records as a
    // failure in the shared schedule.
    if (drop) {
      lost->Set();
    } else {
      std::lock_guard lock(lost_mu);
      last_lost = lost;
    }
    co_return kit::Ok();
  };
  Options first;
  first.backoff = backoff;
  // An age of one hour is past kShortSession, so the first loss resets the schedule and is retried
  // without a pause.
  first.established = f.clock->Now() - 1h;  // a session that lasted
  boost::asio::co_spawn(f.io, Watch(f.ctx, f.lost, connect, first), boost::asio::detached);
  std::thread loop([&] { f.io.run(); });
  f.lost->Set();
  f.WaitAttempts(1);
  const std::vector<std::chrono::milliseconds> pauses = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s};
  for (size_t i = 0; i < pauses.size(); ++i) {
    f.clock->WaitForTimers(1);
    // Has to change before the clock reaches the due time, since the connect reads it during the
    // attempt that this advance triggers.
    if (i + 1 == pauses.size()) drop = false;  // the last session lasts
    f.clock->Advance(pauses[i] - 1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f.Attempts(), i + 1);
    f.clock->Advance(1ms);
    f.WaitAttempts(i + 2);
  }
  // It lived past kShortSession: its loss is retried at once.
  for (int i = 0; i < 5000; ++i) {
    // The attempt is recorded before `last_lost` is assigned, so having seen the attempt does not
    // yet mean the event is there.
    std::lock_guard lock(lost_mu);
    if (last_lost) break;
    std::this_thread::sleep_for(1ms);
  }
  // Exactly 5 s is enough, because Watch counts only ages strictly below kShortSession as short.
  f.clock->Advance(kShortSession);
  {
    std::lock_guard lock(lost_mu);
    ASSERT_TRUE(last_lost);
    last_lost->Set();
  }
  f.WaitAttempts(pauses.size() + 2);
  // The newest session is never lost, so its watcher would keep the loop running; cancelling lets
  // the join return.
  f.ctx->Cancel();
  loop.join();
  std::lock_guard lock(f.mu);
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(f.attempts[i + 1] - f.attempts[i], pauses[i]) << i;
  }
  EXPECT_EQ(f.attempts.back() - f.attempts[pauses.size()], kShortSession);
  // And the schedule starts again from its first pause.
  EXPECT_EQ(backoff->Next(), kFirstPause);
}

TEST(Watch, EndsWithItsContext) {
  Fixture f;
  f.fail_left = 1000;
  auto done = boost::asio::co_spawn(f.io, Watch(f.ctx, f.lost, f.Connect()), boost::asio::use_future);
  std::thread loop([&] { f.io.run(); });
  f.lost->Set();
  f.WaitAttempts(1);
  // The cancel has to arrive during the pause, to show that it ends the sleep without another
  // attempt.
  f.clock->WaitForTimers(1);
  f.ctx->Cancel();
  done.get();
  loop.join();
  EXPECT_EQ(f.Attempts(), 1u);
  // A watcher whose client already ended never connects.
  Fixture g;
  g.ctx->Cancel();
  auto d2 = boost::asio::co_spawn(g.io, Watch(g.ctx, g.lost, g.Connect()), boost::asio::use_future);
  // Runs on the test thread: with the context already cancelled the watcher ends at its first wait
  // and the loop runs out of work.
  g.io.run();
  d2.get();
  EXPECT_EQ(g.Attempts(), 0u);
}

}  // namespace
}  // namespace qrvn::reconnect
