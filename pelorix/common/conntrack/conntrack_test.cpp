#include "pelorix/common/conntrack/conntrack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelorix::common::conntrack {
namespace {

// A connection that only records how often it was closed.
class FakeConn final : public kit::net::Conn {
 public:
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte>) override {
    co_return kit::Fail(kit::ErrEOF);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override {
    std::lock_guard lock(mu);
    ++closes;
    closed.notify_all();
  }
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
  void WaitClosed() {
    std::unique_lock lock(mu);
    closed.wait(lock, [this] { return closes > 0; });
  }

 private:
  std::mutex mu;
  std::condition_variable closed;
  int closes = 0;
};

TEST(TrackerTest, CloseAllClosesEveryTrackedConnectionOnce) {
  auto tracker = Tracker::New();
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  auto wa = tracker->Track(a);
  auto wb = tracker->Track(b);
  EXPECT_EQ(tracker->Count(), 2u);
  wb->Close();  // untracked by its own close
  EXPECT_EQ(tracker->Count(), 1u);
  tracker->CloseAll();
  EXPECT_EQ(tracker->Count(), 0u);
  EXPECT_EQ(a->Closes(), 1);
  EXPECT_EQ(b->Closes(), 1);
  // Closing a wrapper after the list was emptied closes the inner connection again and leaves
  // the list alone.
  wa->Close();
  EXPECT_EQ(a->Closes(), 2);
  EXPECT_EQ(tracker->Count(), 0u);
  // A dropped wrapper leaves the list; the tracker outlives its last wrapper.
  {
    auto gone = tracker->Track(std::make_shared<FakeConn>());
    EXPECT_EQ(tracker->Count(), 1u);
  }
  EXPECT_EQ(tracker->Count(), 0u);
  std::weak_ptr<Tracker> weak = tracker;
  auto last = tracker->Track(std::make_shared<FakeConn>());
  wa.reset();
  wb.reset();
  tracker.reset();
  EXPECT_FALSE(weak.expired());
  last.reset();
  EXPECT_TRUE(weak.expired());
}

// Two instances keep apart: closing one tracker leaves the other's connections alone.
TEST(TrackerTest, TrackersAreIndependent) {
  auto first = Tracker::New();
  auto second = Tracker::New();
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  auto wa = first->Track(a);
  auto wb = second->Track(b);
  first->CloseAll();
  EXPECT_EQ(a->Closes(), 1);
  EXPECT_EQ(b->Closes(), 0);
  EXPECT_EQ(second->Count(), 1u);
}

TEST(MemoryGuardTest, SampleClosesEverythingOnlyAboveTheLimit) {
  struct Case {
    uint64_t used, limit;
    bool kills;
  };
  const Case cases[] = {{100, 0, true}, {100, 99, true}, {100, 100, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.used << " of " << c.limit);
    auto tracker = Tracker::New();
    auto conn = std::make_shared<FakeConn>();
    auto tracked = tracker->Track(conn);
    MemoryGuard guard(tracker, {.limit = c.limit, .footprint = [&] { return c.used; }});
    EXPECT_EQ(guard.Sample(), c.kills);
    EXPECT_EQ(conn->Closes(), c.kills ? 1 : 0);
    EXPECT_EQ(tracker->Count(), c.kills ? 0u : 1u);
    EXPECT_EQ(guard.Samples(), 1u);
  }
}

// Started, the guard samples on its own thread and closes what is tracked; Close stops it.
TEST(MemoryGuardTest, SamplesOnItsOwnThreadUntilClosed) {
  ASSERT_GT(MemoryFootprint(), 0u);
  auto tracker = Tracker::New();
  auto conn = std::make_shared<FakeConn>();
  auto tracked = tracker->Track(conn);
  MemoryGuard guard(tracker, {.limit = 0, .interval = std::chrono::milliseconds(1)});
  ASSERT_TRUE(guard.Start(adapter::StartStage::kInitialize));
  EXPECT_EQ(guard.Samples(), 0u);  // nothing before the "start" stage
  ASSERT_TRUE(guard.Start(adapter::StartStage::kStart));
  conn->WaitClosed();
  EXPECT_EQ(tracker->Count(), 0u);
  ASSERT_TRUE(guard.Close());
  const uint64_t taken = guard.Samples();
  EXPECT_GE(taken, 1u);
  // Closed for good: a later start does not sample again.
  ASSERT_TRUE(guard.Start(adapter::StartStage::kStart));
  ASSERT_TRUE(guard.Close());
  EXPECT_EQ(guard.Samples(), taken);
}

}  // namespace
}  // namespace pelorix::common::conntrack
