#include "kit/netstack/timers.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace kit::netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Call {
  const char* name;
  int at_ms;
  bool removed = false;
};

struct TimersCase {
  const char* name;
  std::vector<Call> calls;
  std::string want;  // "name@ms" in the order they ran
};

const TimersCase kTimersCases[] = {
    {"in time order, whatever the order added",
     {{"c", 30}, {"a", 10}, {"b", 20}},
     "a@10 b@20 c@30"},
    {"an earlier call added after a later one moves the wake-up",
     {{"late", 50}, {"early", 5}},
     "early@5 late@50"},
    {"withdrawn calls never run", {{"a", 10}, {"b", 20, true}, {"c", 30}}, "a@10 c@30"},
    {"the only call withdrawn", {{"a", 10, true}}, ""},
    {"calls due at once run in the order added", {{"x", 7}, {"y", 7}}, "x@7 y@7"},
    {"a call for a time already passed runs at once", {{"now", 0}}, "now@0"},
};

TEST(TimersTest, RunOnTheLoopAtTheirTime) {
  for (const auto& c : kTimersCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto clock = std::make_shared<async::ManualClock>();
    auto timers = Timers::New(clock, io.get_executor());
    const auto start = clock->Now();
    std::string got;
    std::vector<Timers::Handle> handles;
    for (const auto& call : c.calls) {
      handles.push_back(timers->Add(start + std::chrono::milliseconds(call.at_ms), [&, name = call.name] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - start);
        got += (got.empty() ? "" : " ") + std::string(name) + "@" + std::to_string(ms.count());
      }));
    }
    for (size_t i = 0; i < c.calls.size(); ++i) {
      if (c.calls[i].removed) timers->Remove(handles[i]);
    }
    for (int ms = 0; ms <= 60; ++ms) {
      if (ms > 0) clock->Advance(1ms);
      else clock->Advance({});
      io.poll();
      io.restart();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TimersTest, TimerRearmsAndStops) {
  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  auto timers = Timers::New(clock, io.get_executor());
  Timer t;
  int fired = 0;
  auto step = [&](std::chrono::milliseconds d) {
    clock->Advance(d);
    io.poll();
    io.restart();
  };
  t.Arm(*timers, clock->Now() + 10ms, [&] {
    t.Fired();
    ++fired;
  });
  t.Arm(*timers, clock->Now() + 20ms, [&] {  // replaces the first
    t.Fired();
    fired += 10;
  });
  EXPECT_TRUE(t.Armed());
  step(19ms);
  EXPECT_EQ(fired, 0);
  step(1ms);
  EXPECT_EQ(fired, 10);
  EXPECT_FALSE(t.Armed());
  t.Arm(*timers, clock->Now() + 5ms, [&] { ++fired; });
  t.Stop(*timers);
  EXPECT_FALSE(t.Armed());
  step(10ms);
  EXPECT_EQ(fired, 10);
}

// Steps on a manual clock: "+N" moves it N ms, "[" and "]" enter and leave a moment, "=N" asks
// the time and expects N ms.
struct MomentCase {
  const char* name;
  std::vector<std::string> steps;
};

const MomentCase kMomentCases[] = {
    {"outside a moment every call reads the clock", {"+5", "=5", "+3", "=8"}},
    {"a moment keeps its first reading", {"[", "=0", "+2", "=0", "+3", "=0", "]", "=5"}},
    {"a moment reads the clock when first asked, not when entered",
     {"[", "+4", "=4", "+1", "=4", "]"}},
    {"nested moments share the outermost one's reading",
     {"[", "=0", "[", "+1", "=0", "]", "=0", "]", "=1"}},
    {"each moment reads afresh", {"[", "=0", "]", "+7", "[", "=7", "+1", "]", "[", "=8", "]"}},
};

TEST(TimersTest, MomentReadsTheClockOnce) {
  for (const auto& c : kMomentCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto clock = std::make_shared<async::ManualClock>();
    auto timers = Timers::New(clock, io.get_executor());
    const auto start = clock->Now();
    std::vector<std::unique_ptr<Timers::Moment>> open;
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      if (step == "[") {
        open.push_back(std::make_unique<Timers::Moment>(*timers));
      } else if (step == "]") {
        open.pop_back();
      } else if (step[0] == '+') {
        clock->Advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
      } else {
        EXPECT_EQ(timers->Now() - start, std::chrono::milliseconds(std::stoi(step.substr(1))));
      }
    }
  }
}

// The calls due at one wake-up run at its time, even as the clock moves on under them; a call
// added by one of them for that time runs in the same wake-up, and the next wake-up reads the
// clock again.
TEST(TimersTest, CallsDueAtOneWakeUpShareItsTime) {
  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  auto timers = Timers::New(clock, io.get_executor());
  const auto start = clock->Now();
  std::vector<std::chrono::milliseconds> seen;
  auto note = [&] {
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(timers->Now() - start));
  };
  timers->Add(start + 10ms, [&] {
    note();
    clock->Advance(3ms);  // the work takes time
    timers->Add(timers->Now(), note);
  });
  timers->Add(start + 10ms, note);
  timers->Add(start + 12ms, note);  // due by the real time, not by the wake-up's
  clock->Advance(10ms);
  io.poll();
  io.restart();
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{10ms, 10ms, 10ms}));
  clock->Advance({});  // the wake-up for 12 ms, scheduled when the clock was at 13 ms
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{10ms, 10ms, 10ms, 13ms}));
  EXPECT_EQ(timers->Now() - start, 13ms);
}

// In real time the clock's own thread wakes the loop; timers that go first leave nothing behind.
TEST(TimersTest, RealTimeWakesTheLoop) {
  asio::io_context io;
  auto timers = Timers::New(nullptr, io.get_executor());
  bool ran = false;
  auto work = asio::make_work_guard(io);  // the loop waits for the clock's thread
  timers->Add(timers->Now() + 1ms, [&] {
    ran = true;
    io.stop();
  });
  io.run_for(30s);  // stops as soon as the call runs
  EXPECT_TRUE(ran);

  // The clock's thread runs its calls in time order and the loop runs what they post in
  // order, so the later call of other timers comes after anything the first could still post.
  io.restart();
  bool late = false, after = false;
  timers->Add(timers->Now() + 1ms, [&] { late = true; });
  auto other = Timers::New(nullptr, io.get_executor());
  other->Add(other->Now() + 5ms, [&] {
    after = true;
    io.stop();
  });
  timers.reset();
  io.run_for(30s);
  EXPECT_TRUE(after);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace kit::netstack
