// The "tun" inbound decides on new connections and flows while its stack goes on: a platform
// instance with a TUN device in a network namespace of the test's own, a process rule first in
// its route, and a process lookup that stays pending for one destination until the test lets it
// go. Meanwhile an established connection through the same device must keep carrying data, on
// both stacks; and a reject rule, decided the same way, still answers with a reset or an ICMP
// error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/tun/tun.h"
#include "pelorix/route/router.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using kit::net::Socksaddr;

constexpr const char* kFar = "198.51.100.10";  // routed into the device
constexpr uint16_t kRejectedPort = 81;

// Process lookups answer "not found" at once, except for one destination port, whose lookup
// waits until the test releases it (or gives up after a long while, which the test notices).
class GatedSearcher final : public pelorix::route::ProcessSearcher {
 public:
  explicit GatedSearcher(uint16_t gated_port) : gated_port_(gated_port) {}

  kit::Result<pelorix::adapter::ProcessInfo> FindProcessInfo(
      const pelorix::adapter::ContextPtr&, const std::string&, const Socksaddr&,
      const Socksaddr& destination) override {
    if (destination.Port() == gated_port_) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, 20s, [&] { return released_; })) gave_up_ = true;
    }
    return kit::Fail(kit::Error("no such socket"));
  }

  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool GaveUp() {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  const uint16_t gated_port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, gave_up_ = false;
};

kit::async::Task<void> Echo(kit::net::ConnPtr c) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  c->Close();
}

kit::async::Task<void> Serve(kit::net::TcpListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    kit::async::Spawn(kit::async::CurrentLoop(), Echo(std::move(*c)));
  }
}

sockaddr_in Far(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kFar, &a.sin_addr);
  return a;
}

// A socket of `type` with ten-second timeouts, connected (or, with `wait` false, connecting) to
// the far address; -errno on failure.
int Open(int type, uint16_t port, bool wait = true) {
  int fd = ::socket(AF_INET, type | (wait ? 0 : SOCK_NONBLOCK), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto a = Far(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

bool RoundTrip(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return false;
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return got == text;
}

class TunAdmissionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TunAdmissionTest, PendingVerdictLeavesOtherFlowsMovingAndRejectsStillAnswer) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const std::string dev = "qvadm" + std::to_string(::getpid() % 100000);
  auto st = (*ns)->RunInside([&] {
    // The loops are made here, so that their sockets belong to the namespace.
    auto rt = std::make_shared<kit::async::Runtime>(2);
    auto fast = kit::net::ListenTcp(rt->ExecutorAt(0), Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    auto slow = kit::net::ListenTcp(rt->ExecutorAt(0), Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    ASSERT_TRUE(fast && slow);
    kit::async::Spawn(rt->ExecutorAt(0), Serve(*fast));
    kit::async::Spawn(rt->ExecutorAt(0), Serve(*slow));
    const uint16_t fast_port = (*fast)->Addr().Port(), slow_port = (*slow)->Addr().Port();

    auto registries = pelorix::box::NewRegistries();
    pelorix::protocol::tun::RegisterInbound(*registries.inbound);
    pelorix::protocol::direct::RegisterOutbound(*registries.outbound);
    auto ctx = pelorix::box::Context(kit::async::Context::Background(), std::move(registries));
    // Loopback stands in for the far host: the direct outbound dials the same port there.
    const std::string config =
        R"({"log": {"level": "error"},
            "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": ")" +
        dev + R"(", "address": ["172.19.0.1/30"], "mtu": 1500, "stack": ")" + GetParam() + R"("}],
            "outbounds": [{"type": "direct", "tag": "direct", "override_address": "127.0.0.1"}],
            "route": {"rules": [{"process_name": ["no-such-program"], "action": "reject"},
                                {"port": [81], "action": "reject"}],
                      "final": "direct"}})";
    auto options = pelorix::box::DecodeOptions(ctx, config);
    ASSERT_TRUE(options) << options.error().Message();
    pelorix::box::BoxOptions bo;
    bo.options = std::move(*options);
    bo.context = ctx;
    bo.runtime = rt;
    auto box = pelorix::box::Box::New(std::move(bo));
    ASSERT_TRUE(box) << box.error().Message();
    auto searcher = std::make_shared<GatedSearcher>(slow_port);
    auto* router = dynamic_cast<pelorix::route::Router*>((*box)->Router());
    ASSERT_NE(router, nullptr);
    router->SetProcessSearcher(searcher);
    auto started = (*box)->Start();
    ASSERT_TRUE(started) << started.error().Message();
    auto route = (*ns)->Run({"ip", "route", "add", "198.51.100.0/24", "dev", dev});
    ASSERT_TRUE(route) << route.error().Message();

    // An established connection, then a new one whose verdict waits for its process lookup.
    int established = Open(SOCK_STREAM, fast_port);
    ASSERT_GE(established, 0) << std::strerror(-established);
    ASSERT_TRUE(RoundTrip(established, "before"));
    int pending = Open(SOCK_STREAM, slow_port, false);
    ASSERT_GE(pending, 0);
    ASSERT_TRUE(searcher->WaitEntered());
    // Data keeps moving on the established connection while the verdict is pending.
    EXPECT_TRUE(RoundTrip(established, "while the lookup waits"));
    EXPECT_FALSE(searcher->GaveUp());
    searcher->Release();
    pollfd pfd{pending, POLLOUT, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(pending, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0) << std::strerror(err);
    int flags = ::fcntl(pending, F_GETFL);
    ::fcntl(pending, F_SETFL, flags & ~O_NONBLOCK);
    EXPECT_TRUE(RoundTrip(pending, "after the verdict"));
    ::close(pending);
    ::close(established);

    // Rejected after the same kind of lookup: a reset for TCP, port unreachable for UDP.
    EXPECT_EQ(Open(SOCK_STREAM, kRejectedPort), -ECONNREFUSED);
    int udp = Open(SOCK_DGRAM, kRejectedPort);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(::send(udp, "x", 1, 0), 1);
    char c;
    EXPECT_EQ(::recv(udp, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    ::close(udp);

    (void)(*box)->Close();
    (*fast)->Close();
    (*slow)->Close();
    box->reset();
    rt->Stop();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunAdmissionTest, ::testing::Values("gvisor", "system"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
