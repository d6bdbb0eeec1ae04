// The QRVN-V3 tunnel between two network namespaces joined by a veth pair. In the server's
// namespace the kernel's own echo replies are off and a small raw-socket responder answers
// every echo request of the tunnel: it queues the datagrams that requests carry and puts the
// oldest into each reply, so what the client writes comes back to it. The server's address is
// reachable from the client's namespace only by packets that carry the protect mark (a policy
// rule), as the program's own sockets do in "tun" mode; the tunnel works through the protect
// hook and fails without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <set>
#include <thread>

#include "kit/base/bytes.h"
#include "kit/os/protect.h"
#include "qrvn/v3/conn.h"
#include "tests/support/netns.h"

namespace {

using namespace qrvn::v3;
using Bytes = std::vector<uint8_t>;
using kit::async::Task;

constexpr uint32_t kMark = 0x5151;
// The receive buffer of both raw sockets. The tunnel is as lossy as its path: a request or a
// reply that finds the socket's buffer full is gone, and nothing here sends it again. With
// the system's default (about 90 echo messages) a busy machine that is late to read either
// end overflows it now and then while up to 48 datagrams and 64 polls are on the way; the
// test is about the tunnel carrying every datagram, so its path must not drop any.
constexpr int kRawBuffer = 8 << 20;

// Sets the receive buffer of `fd` past the system's limit, as root may.
bool LargeReceiveBuffer(int fd) {
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRawBuffer, sizeof(kRawBuffer)) == 0;
}

// The client's protect hook: the mark, and room for every reply on the way.
kit::Status ProtectWithRoom(int fd) {
  KIT_TRY(kit::os::Protect(fd));
  if (!LargeReceiveBuffer(fd)) return kit::Fail("SO_RCVBUFFORCE failed");
  return kit::Ok();
}
constexpr const char* kServer = "10.80.0.2";
constexpr uint16_t kChannel = 7;

// Answers echo requests of this protocol on a raw socket until stopped; the kernel of its
// namespace must not answer them too.
class Responder {
 public:
  explicit Responder(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  size_t Requests() const { return requests_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto body = Ipv4Body(std::span(buf.data(), static_cast<size_t>(n)));
      if (!body) continue;
      auto e = ReadEcho(*body);
      if (!e || e->type != kEchoRequest) continue;
      auto p_in = ReadPayload(e->data, kRequestMagic);
      if (!p_in) continue;
      ++requests_;
      // Bounded as a server's queue would be: beyond it, data is dropped.
      if (!p_in->data.empty() && queue_.size() < 4096)
        queue_.emplace_back(p_in->data.begin(), p_in->data.end());
      Bytes data;
      if (!queue_.empty()) {
        data = std::move(queue_.front());
        queue_.pop_front();
      }
      Bytes payload(kPayloadSize), message(kMessageSize);
      if (!WritePayload(kReplyMagic, p_in->channel, p_in->session, data, payload)) continue;
      if (!WriteEcho(kEchoReply, e->id, e->seq, payload, message)) continue;
      // A reply the system could not take (its buffers full on a busy machine) keeps its data
      // for the next request.
      if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   len) < 0 &&
          !data.empty()) {
        queue_.push_front(std::move(data));
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_{0};
  std::deque<Bytes> queue_;
  std::thread thread_;
};

// Datagram `i`: its index, then bytes that follow from it; sizes cover 1 to 1208.
Bytes Datagram(uint32_t i) {
  const size_t size = 4 + (i * 397u) % (kMaxDatagram - 3);
  Bytes d(std::min(size, kMaxDatagram));
  uint32_t x = i * 2654435761u + 1;
  for (size_t k = 0; k < d.size(); ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d[k] = static_cast<uint8_t>(x);
  }
  if (d.size() >= 4) kit::StoreBE<uint32_t>(d.data(), i);
  return d;
}

class V3Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!Available()) GTEST_SKIP() << "no raw ICMP sockets here";
    client_ = qv::testing::NetNs::Create().value();
    server_ = qv::testing::NetNs::Create().value();
    ASSERT_TRUE(qv::testing::LinkVeth(*client_, "10.79.0.1/24", *server_, "10.79.0.2/24"));
    ASSERT_TRUE(server_->Run({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
    ASSERT_TRUE(server_->Run({"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"}));
    ASSERT_TRUE(
        client_->Run({"ip", "rule", "add", "fwmark", std::to_string(kMark), "lookup", "100"}));
    ASSERT_TRUE(client_->Run(
        {"ip", "route", "add", std::string(kServer) + "/32", "via", "10.79.0.2", "table", "100"}));
    // Replies come from an address the main table does not route: no reverse-path filter.
    ASSERT_TRUE(client_->Run(
        {"sh", "-c", "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"}));
    int fd = -1;
    ASSERT_TRUE(server_->RunInside([&] {
      fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      sockaddr_in a{.sin_family = AF_INET};
      ::inet_pton(AF_INET, kServer, &a.sin_addr);
      if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                      !LargeReceiveBuffer(fd))) {
        ::close(fd);
        fd = -1;
      }
    }));
    ASSERT_GE(fd, 0);
    responder_ = std::make_unique<Responder>(fd);
    kit::os::SetProtectMark(kMark);
  }
  void TearDown() override {
    kit::os::SetProtectMark(0);
    responder_.reset();
    server_.reset();
    client_.reset();
  }

  // Runs `task` on a loop of its own inside the client's namespace (where the tunnel's socket is
  // then made) until it returns.
  void InClient(std::function<Task<void>()> task) {
    ASSERT_TRUE(client_->RunInside([&] {
      boost::asio::io_context io(1);
      auto done = boost::asio::co_spawn(io, task(), boost::asio::use_future);
      io.run();
      done.get();
    }));
  }

  std::unique_ptr<qv::testing::NetNs> client_, server_;
  std::unique_ptr<Responder> responder_;
};

// Thousands of datagrams of every size go out in echo requests and come back in the replies,
// intact and each once; at most 48 are on the way at a time, as a window would keep them.
// The tunnel is as lossy as its path, and a machine too busy to read a reply within the 1 s a
// request waits for it is such a path: the reply is dropped, as it must be. So a datagram may
// be missing (the window then counts it as lost after a read finds nothing for 2 s), but what
// arrives is intact and arrives once, the flow goes on after a loss, and nearly all arrive.
TEST_F(V3Netns, DatagramsLoopThroughTheServer) {
  constexpr uint32_t kCount = 3000;
  constexpr uint32_t kWindow = 48;
  // Losses allowed in all: the test is about carrying datagrams, not about a busy machine.
  constexpr uint32_t kMaxLost = kCount / 20;
  uint32_t received = 0, lost = 0;
  std::set<uint32_t> seen;
  InClient([&]() -> Task<void> {
    auto ctx = kit::async::Context::Background();
    auto pc =
        co_await dial(ctx, std::string(kServer) + ":" + std::to_string(kChannel), ProtectWithRoom);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    auto conn = *pc;
    uint32_t sent = 0, in_flight = 0;
    Bytes buf(2048);
    while (received + lost < kCount && lost <= kMaxLost) {
      if (sent < kCount && in_flight < kWindow) {
        Bytes d = Datagram(sent);
        auto st = co_await conn->WriteTo(std::as_bytes(std::span(d)), {});
        EXPECT_TRUE(st) << st.error().Message();
        if (!st) break;
        ++sent;
        ++in_flight;
        continue;
      }
      conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(2));
      auto p = co_await conn->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!p) {
        EXPECT_TRUE(kit::IsTimeout(p.error())) << p.error().Message();
        if (!kit::IsTimeout(p.error())) break;
        lost += in_flight;
        in_flight = 0;
        continue;
      }
      EXPECT_EQ(p->from.ToString(), std::string(kServer) + ":" + std::to_string(kChannel));
      EXPECT_GE(p->size, 4u);
      const uint32_t i = kit::LoadBE<uint32_t>(buf.data());
      EXPECT_LT(i, sent);
      if (i >= sent) break;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(p->size)), Datagram(i))
          << "datagram " << i;
      EXPECT_TRUE(seen.insert(i).second) << "datagram " << i << " twice";
      ++received;
      // One counted as lost that came after all leaves the window only once.
      if (in_flight > 0) {
        --in_flight;
      } else if (lost > 0) {
        --lost;
      }
    }
    conn->Close();
  });
  EXPECT_EQ(received + lost, kCount);
  EXPECT_LE(lost, kMaxLost);
  EXPECT_EQ(seen.size(), received);
  // The polls ran as well: more requests reached the server than datagrams were sent.
  EXPECT_GT(responder_->Requests(), received);
}

// Without the protect hook the socket carries no mark, the server is not routed, and writing
// fails; the hook's own error fails the dial.
TEST_F(V3Netns, ProtectHookKeepsTheSocketOnItsRoute) {
  InClient([&]() -> Task<void> {
    auto ctx = kit::async::Context::Background();
    const std::string server = std::string(kServer) + ":" + std::to_string(kChannel);
    auto pc = co_await dial(ctx, server, nullptr);
    EXPECT_TRUE(pc);
    if (pc) {
      const Bytes d = {1, 2, 3};
      auto st = co_await (*pc)->WriteTo(std::as_bytes(std::span(d)), {});
      EXPECT_FALSE(st);
      (*pc)->Close();
    }
    auto refused = co_await dial(ctx, server, [](int) { return kit::Status(kit::Fail("no")); });
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().Message(),
              "QRVN-V3: ICMP socket unavailable (ping_group_range or CAP_NET_RAW required): no");
  });
}

}  // namespace
