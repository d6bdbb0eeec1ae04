/*
 * Exercises URLTest against a local nginx and HistoryStorage on its own. The probe tests go
 * through CountingDialer, whose counter shows how many connections a probe opened, and through
 * Probe, which runs the coroutine to its end on the calling thread.
 */
#include "pelorix/common/urltest/urltest.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "tests/support/nginx.h"

namespace pelorix::common::urltest {
namespace {

// Dials straight out and counts its dials.
class CountingDialer : public adapter::Dialer {
 public:
  int dials = 0;
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string,
                                                           adapter::Socksaddr dest) override {
    ++dials;
    co_return co_await kit::net::DialTcp(ctx, dest);
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                  adapter::Socksaddr) override {
    co_return kit::Fail("no packets");
  }
};

// The 10 s limit is below the 15 s that URLTest allows its request, so a hanging probe ends by
// this context.
kit::Result<uint16_t> Probe(const std::string& link, adapter::Dialer& dialer) {
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(10));
  return kit::async::RunSync(ctx, [&] { return URLTest(ctx, link, dialer); });
}

TEST(URLTest, AnyAnswerCountsAndRedirectsAreNotFollowed) {
  qv::testing::NginxSite site;
  // The redirect points to port 1, where nothing is expected to listen, so following it would make
  // the probe fail.
  site.server =
      "location = /missing { return 404; }\n"
      "location = /moved { return 302 http://127.0.0.1:1/never; }\n";
  auto peer = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(peer) << peer.error().Message();
  const std::string base = "http://127.0.0.1:" + std::to_string((*peer)->Port());
  for (const std::string path : {"/missing", "/moved"}) {
    // Made anew for each path, so the count of 1 below belongs to a single probe.
    CountingDialer dialer;
    auto delay = Probe(base + path, dialer);
    ASSERT_TRUE(delay) << path << ": " << delay.error().Message();
    EXPECT_GE(*delay, 1) << path;
    EXPECT_EQ(dialer.dials, 1) << path;  // the redirect target is never dialled
  }
}

TEST(URLTest, FailuresAreReturned) {
  CountingDialer dialer;
  EXPECT_FALSE(Probe("http://127.0.0.1:1/", dialer));   // refused
  // The bracket is never closed, so parsing fails before the dialer is used.
  EXPECT_FALSE(Probe("http://[::1/", dialer));          // does not parse
}

TEST(HistoryStorage, StoresDeletesAndNotifiesWithoutBlocking) {
  HistoryStorage h;
  int notices = 0;
  bool full = false;
  // A hook that cannot take the notice drops it; the store still happens.
  h.SetHook([&] {
    if (!full) ++notices;
  });
  h.StoreURLTestHistory("a", {std::chrono::system_clock::now(), 42});
  // From here the hook drops its notices, so of the next store and the delete neither is counted
  // and notices stays at 1, while the map still changes.
  full = true;
  h.StoreURLTestHistory("b", {std::chrono::system_clock::now(), 7});
  h.DeleteURLTestHistory("a");
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(h.LoadURLTestHistory("a"));
  ASSERT_TRUE(h.LoadURLTestHistory("b"));
  EXPECT_EQ(h.LoadURLTestHistory("b")->delay, 7);
  ASSERT_TRUE(h.Close());
  h.StoreURLTestHistory("c", {});
  EXPECT_TRUE(h.LoadURLTestHistory("b"));  // entries stay after Close
  EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace pelorix::common::urltest
