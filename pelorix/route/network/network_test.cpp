/*
 * Tests the manager's option checks and defaults, then its behaviour on real links inside network
 * namespaces. CaptureLogger and FakeConn let the test thread wait for things the monitor's thread
 * does: a logged line or a closed connection. The namespace test moves the default route, removes
 * it and adds it back, and after each step looks at the log, the pause state or the interface a
 * new socket is bound to. Its steps build on each other, so their order matters.
 */
#include "pelorix/route/network/network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/option/codec.h"
#include "tests/support/netns.h"

namespace pelorix::route::network {
namespace {

using namespace std::chrono_literals;

// Stores each line under a mutex and wakes waiters, because the monitor logs from its own thread.
// WaitFor searches all lines since the start, so a text that was logged earlier matches at once;
// wait only for text that is new at that point.
class CaptureLogger : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(message));
    cv_.notify_all();
    return {};
  }
  // Waits until a line at `level` contains `text`.
  bool WaitFor(log::Level level, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] {
      for (const auto& [l, m] : lines_) {
        if (l == level && m.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 protected:
  bool Enabled(const log::Context&, log::Level) const override { return true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Stands in for a tracked connection and records that it was closed. The flag is set under the
// mutex, so WaitClosed cannot miss the wake-up between its check and its wait.
class FakeConn : public kit::net::Conn {
 public:
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte>) override {
    co_return kit::Fail(kit::ErrEOF);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed = true;
    cv_.notify_all();
  }
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  // The network is reset after the change is logged, so a test waits for the close.
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] { return closed.load(); });
  }
  std::atomic<bool> closed{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

option::RouteOptions Route(std::string_view json) {
  option::RouteOptions o;
  auto st = option::DecodeText(json, o);
  // ASSERT cannot be used in a function that returns a value, so bad JSON marks the test failed
  // and the options are returned anyway.
  EXPECT_TRUE(st) << json;
  return o;
}

TEST(NetworkManagerTest, ConstructionChecks) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"override_android_vpn": true})", "`override_android_vpn` is only supported on Android"},
      {R"({"default_network_strategy": "fallback", "default_interface": "eth0",
           "auto_detect_interface": true})",
       "`default_network_strategy` is conflict with `default_interface`"},
      {R"({"default_network_strategy": "hybrid"})",
       "`auto_detect_interface` is required by `default_network_strategy`"},
      {R"({"default_network_strategy": "hybrid", "auto_detect_interface": true})", ""},
      {R"({"default_mark": 7})", ""},
  };
  auto logger = std::make_shared<CaptureLogger>();
  for (const auto& c : cases) {
    // The services are empty, so the manager has no tracker and its weak handles lock to null. The
    // monitor is made but not started, and the manager's destructor closes it all the same.
    auto m = NewNetworkManager(kit::async::Context::Background(), {}, logger, Route(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.json << ": " << m.error().Message();
      EXPECT_NE((*m)->AutoDetectInterfaceFunc(), nullptr);
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
}

TEST(NetworkManagerTest, DefaultOptionsFromTheRouteSection) {
  auto m =
      NewNetworkManager(kit::async::Context::Background(), {}, std::make_shared<CaptureLogger>(),
                        Route(R"({"default_interface": "eth9", "default_mark": 7,
                                       "default_domain_resolver": {"server": "local",
                                         "strategy": "ipv4_only", "rewrite_ttl": 60},
                                       "default_fallback_delay": "250ms"})"));
  ASSERT_TRUE(m);
  auto d = (*m)->DefaultOptions();
  EXPECT_EQ(d.bind_interface, "eth9");
  EXPECT_EQ(d.routing_mark, 7u);
  EXPECT_EQ(d.domain_resolver, "local");
  // The strategy is kept as the number of its enum value, and "ipv4_only" is 3.
  EXPECT_EQ(d.domain_resolve_options.strategy, 3);
  EXPECT_EQ(d.domain_resolve_options.rewrite_ttl, 60u);
  EXPECT_EQ(d.fallback_delay, 250ms);
  // An option that was not given stays without a value, so it can be told apart from a strategy
  // numbered 0.
  EXPECT_FALSE(d.network_strategy.has_value());
  ASSERT_TRUE((*m)->RegisterAutoRedirectOutputMark(1));
  auto again = (*m)->RegisterAutoRedirectOutputMark(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "only one auto-redirect can be configured");
}

// Gives the bound interface's index, 0 for a socket that is not bound, or -1 if the option cannot
// be read.
int BoundIndex(int fd) {
  int index = -1;
  socklen_t len = sizeof(index);
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) != 0) return -1;
  return index;
}

// Two links out of one namespace; the default route moves from the first to the second.
TEST(NetworkManagerTest, FollowsTheDefaultRouteInANamespace) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto a = qv::testing::NetNs::Create();
  auto b = qv::testing::NetNs::Create();
  auto c = qv::testing::NetNs::Create();
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(qv::testing::LinkVeth(**a, "10.77.1.1/24", **b, "10.77.1.2/24"));
  ASSERT_TRUE(qv::testing::LinkVeth(**a, "10.77.2.1/24", **c, "10.77.2.2/24"));
  ASSERT_TRUE((*a)->Run({"ip", "route", "add", "default", "via", "10.77.1.2"}));

  // The instance's connection tracker, as the instance registers it.
  auto tracker = common::conntrack::Tracker::New();
  // The instance's pause manager: the network rests while there is no default route.
  auto pause_owner = std::make_shared<common::pause::Manager>();
  auto& pause = *pause_owner;
  adapter::Services services;
  services.tracker = tracker;
  services.pause = pause_owner;
  auto ctx = kit::async::Context::Background();
  auto logger = std::make_shared<CaptureLogger>();
  std::unique_ptr<NetworkManager> m;
  NetworkInterface first, second;
  // The finder and monitor read the namespace of the thread that makes them, so the manager must
  // be made inside a.
  ASSERT_TRUE((*a)->RunInside([&] {
    // The settle time of 100 ms replaces the normal second, so route changes are reported sooner.
    auto made = NewNetworkManager(ctx, services, logger,
                                  Route(R"({"auto_detect_interface": true})"), 100ms);
    ASSERT_TRUE(made) << made.error().Message();
    m = std::move(*made);
    ASSERT_TRUE(m->Start(adapter::StartStage::kInitialize));
    auto f = m->GetInterfaceFinder()->ByAddr(*kit::net::IpAddr::Parse("10.77.1.1"));
    auto s = m->GetInterfaceFinder()->ByAddr(*kit::net::IpAddr::Parse("10.77.2.9"));
    ASSERT_TRUE(f && s);
    first = *f;
    second = *s;
  }));
  // A failed ASSERT in the lambda leaves only the lambda, so m has to be checked again here.
  ASSERT_TRUE(m);
  // The first check at start only logs.
  ASSERT_TRUE(logger->WaitFor(log::kLevelInfo, "updated default interface " + first.name +
                                                   ", index " + std::to_string(first.index)));
  auto def = m->DefaultNetworkInterface();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->index, first.index);
  // Of these stages only kPostStart changes the manager: it sets started_, and from then on a new
  // default interface resets the network.
  for (auto stage : {adapter::StartStage::kStart, adapter::StartStage::kPostStart,
                     adapter::StartStage::kFinishStart}) {
    ASSERT_TRUE(m->Start(stage));
  }

  // Sockets: a LAN address goes by its own link, anything else by the default one, loopback
  // and multicast stay unbound.
  auto control = m->AutoDetectInterfaceFunc();
  ASSERT_NE(control, nullptr);
  // Gives the index the control bound a fresh socket to, 0 if it left it unbound, and -1 if it
  // failed; -2 would mean the lambda never ran. The socket is made inside a because a socket
  // belongs to the namespace it was created in.
  auto bound = [&](const char* dest) {
    int index = -2;
    EXPECT_TRUE((*a)->RunInside([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto addr = kit::net::Socksaddr(*kit::net::IpAddr::Parse(dest), 80);
      auto st = control("tcp", addr, fd);
      index = st ? BoundIndex(fd) : -1;
      ::close(fd);
    }));
    return index;
  };
  EXPECT_EQ(bound("10.77.2.5"), second.index);
  EXPECT_EQ(bound("192.0.2.1"), first.index);
  EXPECT_EQ(bound("127.0.0.1"), 0);
  EXPECT_EQ(bound("224.0.0.251"), 0);

  // After post-start a change closes tracked connections.
  auto conn = std::make_shared<FakeConn>();
  // The connection has to be tracked before the route changes, or the reset would not find it.
  auto tracked = tracker->Track(conn);
  ASSERT_TRUE((*a)->Run({"ip", "route", "replace", "default", "via", "10.77.2.2"}));
  ASSERT_TRUE(logger->WaitFor(log::kLevelInfo, "updated default interface " + second.name +
                                                   ", index " + std::to_string(second.index)));
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(bound("192.0.2.1"), second.index);

  // No default route: reported, and dials that need one fail.
  ASSERT_TRUE((*a)->Run({"ip", "route", "del", "default"}));
  ASSERT_TRUE(logger->WaitFor(log::kLevelError, "missing default interface"));
  EXPECT_FALSE(m->DefaultNetworkInterface());
  EXPECT_EQ(bound("192.0.2.1"), -1);
  EXPECT_EQ(bound("10.77.1.7"), first.index);
  // This host's own addresses need no interface.
  EXPECT_EQ(bound("127.0.0.1"), 0);
  EXPECT_EQ(bound("0.0.0.0"), 0);
  // NetworkPause runs before the error is logged, so once the line has been seen the pause is
  // already in place.
  EXPECT_TRUE(pause.IsNetworkPaused());

  // A default route again wakes the network.
  std::promise<void> woke;
  // The log cannot show this change, since the same line for the first link was already logged at
  // start. The pause callback is used instead, and call_once guards the promise, which throws if
  // it is set twice.
  std::once_flag once;
  auto registration = pause.RegisterCallback([&](common::pause::Event e) {
    if (e == common::pause::Event::kNetworkWake) std::call_once(once, [&] { woke.set_value(); });
  });
  ASSERT_TRUE((*a)->Run({"ip", "route", "add", "default", "via", "10.77.1.2"}));
  EXPECT_EQ(woke.get_future().wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(pause.IsNetworkPaused());
  // The callback refers to woke and once on this stack, so it is removed before they go out of
  // scope.
  pause.UnregisterCallback(registration);
  ASSERT_TRUE(m->Close());
}

}  // namespace
}  // namespace pelorix::route::network
