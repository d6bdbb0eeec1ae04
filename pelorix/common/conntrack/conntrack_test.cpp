#include "pelorix/common/conntrack/conntrack.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pelorix::common::conntrack {
namespace {

// A connection that only records how often it was closed.
class FakeConn final : public kit::net::Conn {
 public:
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte>) override {
    co_return kit::Fail(kit::ErrEOF);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override { ++closes; }
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  std::atomic<int> closes{0};
};

class ConntrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Close();
    clock_ = std::make_shared<kit::async::ManualClock>();
    SetClockForTesting(clock_);
    SetKillerEnabled(false);
    SetKillerMemoryLimit(0);
  }
  void TearDown() override {
    SetKillerEnabled(false);
    SetClockForTesting(nullptr);
    Close();
  }
  std::shared_ptr<kit::async::ManualClock> clock_;
};

TEST_F(ConntrackTest, CloseClosesEveryTrackedConnectionOnce) {
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  auto wa = NewConn(a);
  auto wb = NewConn(b);
  ASSERT_TRUE(wa && wb);
  EXPECT_EQ(Count(), 2u);
  (*wb)->Close();  // untracked by its own close
  EXPECT_EQ(Count(), 1u);
  Close();
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  // Closing a wrapper after the list was emptied closes the inner connection again and leaves
  // the list alone.
  (*wa)->Close();
  EXPECT_EQ(a->closes, 2);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ConntrackTest, KillerWithLimitZeroClosesEverythingThenWaitsThreeSeconds) {
  ASSERT_GT(MemoryFootprint(), 0u);
  auto old = std::make_shared<FakeConn>();
  auto old_wrapper = NewConn(old);
  ASSERT_TRUE(old_wrapper);
  SetKillerEnabled(true);
  SetKillerMemoryLimit(0);

  auto fresh = std::make_shared<FakeConn>();
  auto r = NewConn(fresh);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), ErrOutOfMemory));
  EXPECT_EQ(r.error().Message(), "out of memory");
  EXPECT_EQ(old->closes, 1);
  EXPECT_GE(fresh->closes, 1);
  EXPECT_EQ(Count(), 0u);

  // Within the 3-second window nothing is measured: new connections are tracked normally.
  clock_->Advance(std::chrono::milliseconds(2999));
  auto within = std::make_shared<FakeConn>();
  auto within_wrapper = NewConn(within);
  EXPECT_TRUE(within_wrapper);
  EXPECT_EQ(Count(), 1u);

  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(KillerCheck());
  EXPECT_EQ(within->closes, 1);
}

TEST_F(ConntrackTest, KillerOffNeverFails) {
  SetKillerMemoryLimit(0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(KillerCheck());
  auto c = std::make_shared<FakeConn>();
  auto w = NewConn(c);
  EXPECT_TRUE(w);
}

}  // namespace
}  // namespace pelorix::common::conntrack
