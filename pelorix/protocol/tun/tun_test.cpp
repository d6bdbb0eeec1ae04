#include "pelorix/protocol/tun/tun.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kit/async/context.h"
#include "kit/async/runtime.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/option/codec.h"
#include "tests/support/netns.h"

namespace pelorix::protocol::tun {
namespace {

TEST(TunRangeTest, ParsesUserIdRanges) {
  struct Case {
    const char* text;
    uint32_t start, end;
    const char* error;  // empty: success
  } cases[] = {
      {"1000:2000", 1000, 2000, ""},
      {"0x10:0x20", 16, 32, ""},
      {"5:3", 5, 3, ""},  // accepted as given
      {"0o10:1_000", 8, 1000, ""},
      {"1000", 0, 0, "missing ':' in range: 1000"},
      {":5", 0, 0, "missing range start: :5"},
      {"5:", 0, 0, "missing range end: 5:"},
      {"x:5", 0, 0, "parse range start: "},
      {"5:99999999999", 0, 0, "parse range end: "},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text);
    if (*c.error == 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.start) << c.text;
      EXPECT_EQ(r->second, c.end) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
}

TEST(TunRangeTest, MultiPendingPacketsFollowsStackAndMtu) {
  struct Case {
    const char* stack;
    uint32_t configured, mtu;
    bool want;
  } cases[] = {{"gvisor", 0, 65535, false}, {"system", 0, 65535, true}, {"gvisor", 1500, 1500, true},
               {"mixed", 9001, 9001, false}, {"mixed", 9000, 9000, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(MultiPendingPackets(c.stack, c.configured, c.mtu), c.want)
        << c.stack << " " << c.configured;
  }
}

kit::Result<std::shared_ptr<Inbound>> Make(option::TunInboundOptions o) {
  return NewInbound(kit::async::Context::Background(), nullptr,
                    log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", std::move(o));
}

TEST(TunInboundTest, ConstructionRefusesWhatThisSystemCannotDo) {
  option::TunInboundOptions redirect_alone;
  redirect_alone.auto_redirect = true;
  auto r = Make(redirect_alone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "`auto_route` is required by `auto_redirect`");
  option::TunInboundOptions redirect;
  redirect.auto_redirect = redirect.auto_route = true;
  r = Make(redirect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "initialize auto-redirect: invalid argument");
  option::TunInboundOptions bad_range;
  bad_range.include_uid_range = {"1000"};
  r = Make(bad_range);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse include_uid_range: missing ':' in range: 1000");
  option::TunInboundOptions unknown_set;
  unknown_set.route_address_set = {"geoip-xx"};
  r = Make(unknown_set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse route_address_set: rule-set not found: geoip-xx");
}

TEST(TunInboundTest, UnknownStackFailsAtStartAndNeverStartedClosesCleanly) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto st = (*ns)->RunInside([] {
    option::TunInboundOptions o;
    o.stack = "lwip";
    auto never = Make(o);
    ASSERT_TRUE(never);
    EXPECT_TRUE((*never)->Close());
    auto in = Make(o);
    ASSERT_TRUE(in);
    auto started = (*in)->Start(adapter::StartStage::kStart);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "unknown stack: lwip");
    EXPECT_TRUE((*in)->InterfaceName().starts_with("tun"));
    EXPECT_TRUE((*in)->Close());
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// A reconnect closes the inbound, then the router, and may then free the router: once Close has
// returned, the stack (which closes on its loop) must hand nothing more to it. Here the loop is
// busy when Close is called, as when a flow's admission holds it: Close returns only after the
// loop has run past the stack's close.
TEST(TunInboundTest, CloseReturnsOnceTheStackHasClosedOnItsLoop) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto st = (*ns)->RunInside([] {
    kit::async::Runtime rt(1);
    option::TunInboundOptions o;
    ASSERT_TRUE(option::DecodeText(R"({"address": ["172.19.0.1/30"], "stack": "gvisor"})", o));
    auto in = NewInbound(adapter::WithRuntime(kit::async::Context::Background(), &rt), nullptr,
                         log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", o);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kPostStart));

    std::mutex mu;
    std::condition_variable cv;
    bool busy = false, released = false, closed = false;
    boost::asio::post(rt.ExecutorAt(0), [&] {
      std::unique_lock lock(mu);
      busy = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return busy; });
    }
    std::thread closer([&] {
      EXPECT_TRUE((*in)->Close());
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    });
    bool closed_while_busy;
    {
      // Long enough for a Close that does not wait to have returned; one that waits cannot.
      std::unique_lock lock(mu);
      closed_while_busy = cv.wait_for(lock, std::chrono::seconds(1), [&] { return closed; });
      released = true;
      cv.notify_all();
    }
    closer.join();
    EXPECT_FALSE(closed_while_busy);
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace pelorix::protocol::tun
