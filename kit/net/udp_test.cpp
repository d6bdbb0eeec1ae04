#include "kit/net/udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "kit/base/bytes.h"
#include "kit/net/test_util.h"

namespace kit::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<void> CloseTwiceLater(PacketConnPtr conn) {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
  conn->Close();
  conn->Close();
}

Task<void> DatagramsAddressesDeadlinesAndClose() {
  {
    auto ex = co_await asio::this_coro::executor;
    auto a = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
    auto b = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
    CO_ASSERT(a && b);
    EXPECT_NE((*a)->LocalAddr().Port(), 0);
    // Named addresses: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
    const Socksaddr a_addr = (*a)->LocalAddr();
    const Socksaddr b_addr = (*b)->LocalAddr();
    const Socksaddr none;

    // Unconnected: the sender's address comes with the datagram; boundaries are kept.
    auto st1 = co_await (*a)->WriteTo(AsBytes("one"), b_addr);
    CO_ASSERT(st1);
    auto st2 = co_await (*a)->WriteTo(AsBytes("two!"), b_addr);
    CO_ASSERT(st2);
    std::byte buf[64];
    auto p1 = co_await (*b)->ReadFrom(buf);
    CO_ASSERT(p1);
    EXPECT_EQ(AsText(std::span(buf).first(p1->size)), "one");
    EXPECT_EQ(p1->from, (*a)->LocalAddr());
    auto p2 = co_await (*b)->ReadFrom(buf);
    CO_ASSERT(p2);
    EXPECT_EQ(p2->size, 4u);

    // Connected: replies from the peer arrive, and its address is reported.
    auto c = DialUdp(ex, b_addr);
    CO_ASSERT(c);
    auto st3 = co_await (*c)->WriteTo(AsBytes("hello"), none);
    CO_ASSERT(st3);
    auto p3 = co_await (*b)->ReadFrom(buf);
    CO_ASSERT(p3);
    auto st4 = co_await (*b)->WriteTo(AsBytes("back"), p3->from);
    CO_ASSERT(st4);
    auto p4 = co_await (*c)->ReadFrom(buf);
    CO_ASSERT(p4);
    EXPECT_EQ(p4->from, b_addr);

    // A passed deadline fails at once; one that passes while waiting wakes the read.
    (*a)->SetReadDeadline(Clock::now() - 1s);
    auto late = co_await (*a)->ReadFrom(buf);
    CO_ASSERT(!late);
    EXPECT_TRUE(Is(late.error(), ErrTimeout));
    (*a)->SetReadDeadline(Clock::now() + 30ms);
    auto expired = co_await (*a)->ReadFrom(buf);
    CO_ASSERT(!expired);
    EXPECT_TRUE(Is(expired.error(), ErrTimeout));

    // Close wakes a pending read; a second close does nothing.
    (*a)->SetReadDeadline(kNoDeadline);
    auto conn = *a;
    asio::co_spawn(ex, CloseTwiceLater(conn), asio::detached);
    auto closed = co_await conn->ReadFrom(buf);
    CO_ASSERT(!closed);
    EXPECT_TRUE(Is(closed.error(), ErrClosed));
    auto write_closed = co_await conn->WriteTo(AsBytes("x"), b_addr);
    EXPECT_FALSE(write_closed);
    (*b)->Close();
    (*c)->Close();
  }
}

TEST(UdpTest, DatagramsAddressesDeadlinesAndClose) {
  testing::Loops loops(1);
  loops.Run(0, DatagramsAddressesDeadlinesAndClose());
}

// The size of the next datagram is told without taking it, for datagrams of every size, so a
// buffer of that size then takes it whole; the wait for one ends with a deadline or a close.
Task<void> NextPacketSizeTellsWithoutTaking() {
  auto ex = co_await asio::this_coro::executor;
  auto a = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
  auto b = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
  CO_ASSERT(a && b);
  const Socksaddr b_addr = (*b)->LocalAddr();
  for (size_t size : {size_t{0}, size_t{1}, size_t{1200}, size_t{9000}, kMaxPacketSize}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> sent(size, std::byte{0x5A});
    CO_ASSERT(co_await (*a)->WriteTo(sent, b_addr));
    auto told = co_await NextPacketSize(**b);
    CO_ASSERT(told);
    EXPECT_EQ(*told, size);
    auto again = co_await NextPacketSize(**b);  // still there
    CO_ASSERT(again);
    EXPECT_EQ(*again, size);
    std::vector<std::byte> buf(*told);
    auto p = co_await (*b)->ReadFrom(buf);
    CO_ASSERT(p);
    EXPECT_EQ(p->size, size);
    EXPECT_TRUE(buf == sent);
  }
  (*b)->SetReadDeadline(Clock::now() + 30ms);
  auto expired = co_await NextPacketSize(**b);
  CO_ASSERT(!expired);
  EXPECT_TRUE(Is(expired.error(), ErrTimeout));
  (*b)->SetReadDeadline(kNoDeadline);
  auto conn = *b;
  asio::co_spawn(ex, CloseTwiceLater(conn), asio::detached);
  auto closed = co_await NextPacketSize(*conn);
  CO_ASSERT(!closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  (*a)->Close();
}

TEST(UdpTest, NextPacketSizeTellsWithoutTaking) {
  testing::Loops loops(1);
  loops.Run(0, NextPacketSizeTellsWithoutTaking());
}

// The receive buffer grows to what is asked, beyond the system's limit only for a process
// that may (CAP_NET_ADMIN), and a smaller ask never shrinks it (the kernel reports twice the
// bytes asked: its overhead).
TEST(UdpTest, ReceiveBufferGrowsWithinTheSystemLimit) {
  int limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  ASSERT_GT(limit, 0);
  bool may_exceed = false;
  if (int probe = ::socket(AF_INET, SOCK_DGRAM, 0); probe >= 0) {
    const int one = 4096;
    may_exceed = ::setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &one, sizeof one) == 0;
    ::close(probe);
  }
  asio::io_context io;
  auto s = ListenUdp(io.get_executor(), Socksaddr(IpAddr::Loopback4(), 0));
  ASSERT_TRUE(s);
  int before = GrowReceiveBuffer(**s, 0);
  ASSERT_GT(before, 0) << "a socket of ours reports its buffer";
  for (int ask : {64 << 10, 1 << 20, limit + (1 << 20), 16 << 10}) {
    const int now = GrowReceiveBuffer(**s, ask);
    EXPECT_GE(now, before) << ask;
    EXPECT_GE(now, 2 * (may_exceed ? ask : std::min(ask, limit))) << ask;
    before = now;
  }
  (*s)->Close();
}

// Datagrams written as one batch: `count` of `segment` bytes, the last `last` bytes, each
// filled with its own index.
struct BatchCase {
  const char* name;
  size_t segment, count, last;
};
constexpr BatchCase kBatchCases[] = {
    {"one datagram", 1200, 1, 1200},
    {"equal sizes, more than one segmented send takes", 1200, 60, 1200},
    {"a shorter last one", 1000, 20, 300},
    {"too large to segment: one per datagram", 33000, 3, 20000},
};

Task<void> BatchesKeepDatagramsWhole() {
  auto ex = co_await asio::this_coro::executor;
  SocketOptions big;
  big.receive_buffer = 1 << 20;
  auto a = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
  auto b = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0), big);
  CO_ASSERT(a && b);
  const Socksaddr a_addr = (*a)->LocalAddr(), b_addr = (*b)->LocalAddr(), none;
  auto c = DialUdp(ex, b_addr);
  CO_ASSERT(c);
  PacketBatch* rb = (*b)->Caps().batch;
  CO_ASSERT(rb && (*a)->Caps().batch && (*c)->Caps().batch);
  constexpr size_t kSlot = 33001;
  std::vector<std::byte> buf(kSlot * 8);
  std::vector<Packet> got(8);
  for (const BatchCase& t : kBatchCases) {
    SCOPED_TRACE(t.name);
    std::vector<std::byte> data;
    for (size_t i = 0; i < t.count; ++i) {
      data.insert(data.end(), i + 1 == t.count ? t.last : t.segment, std::byte(i));
    }
    // Unconnected and connected senders; the receiver reads batches (the unconnected one)
    // or one at a time (the connected one).
    for (bool connected : {false, true}) {
      PacketConn& from = connected ? **c : **a;
      auto st = co_await from.Caps().batch->WriteBatch(data, t.segment, connected ? none : b_addr);
      CO_ASSERT(st);
      size_t seen = 0;
      while (seen < t.count) {
        auto n = co_await rb->ReadBatch(buf, kSlot, got);
        CO_ASSERT(n && *n > 0);
        for (size_t i = 0; i < *n; ++i, ++seen) {
          EXPECT_EQ(got[i].size, seen + 1 == t.count ? t.last : t.segment);
          EXPECT_EQ(got[i].from, connected ? (*c)->LocalAddr() : a_addr);
          const auto d = std::span(buf).subspan(i * kSlot, got[i].size);
          EXPECT_EQ(std::count(d.begin(), d.end(), std::byte(seen)), static_cast<long>(d.size()));
        }
      }
    }
  }
  // Once batches are read, ReadFrom still takes datagrams one by one, even those the kernel
  // received together.
  {
    std::vector<std::byte> three(1500, std::byte{7});
    auto sent = co_await (*a)->Caps().batch->WriteBatch(three, 500, b_addr);
    CO_ASSERT(sent);
    for (int i = 0; i < 3; ++i) {
      auto p = co_await (*b)->ReadFrom(std::span(buf).first(2000));
      CO_ASSERT(p);
      EXPECT_EQ(p->size, 500u);
      EXPECT_EQ(p->from, a_addr);
    }
  }
  // A datagram from WriteTo reads in a batch; one longer than its slot is cut.
  auto st = co_await (*a)->WriteTo(AsBytes("hello"), b_addr);
  CO_ASSERT(st);
  auto n = co_await rb->ReadBatch(std::span(buf).first(4), 4, got);
  CO_ASSERT(n && *n == 1);
  EXPECT_EQ(got[0].size, 4u);
  EXPECT_EQ(AsText(std::span(buf).first(4)), "hell");
  // No room for a datagram is an error, not a wait.
  auto none_room = co_await rb->ReadBatch(std::span(buf).first(3), 4, got);
  EXPECT_FALSE(none_room);

  // Deadlines and Close, as for single datagrams.
  (*b)->SetReadDeadline(Clock::now() + 30ms);
  auto expired = co_await rb->ReadBatch(buf, kSlot, got);
  CO_ASSERT(!expired);
  EXPECT_TRUE(Is(expired.error(), ErrTimeout));
  (*b)->SetReadDeadline(kNoDeadline);
  asio::co_spawn(ex, CloseTwiceLater(*b), asio::detached);
  auto closed = co_await rb->ReadBatch(buf, kSlot, got);
  CO_ASSERT(!closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  auto write_closed = co_await (*b)->Caps().batch->WriteBatch(buf, 1000, a_addr);
  EXPECT_FALSE(write_closed);
  (*a)->Close();
  (*c)->Close();
}

TEST(UdpTest, BatchesKeepDatagramsWhole) {
  testing::Loops loops(1);
  loops.Run(0, BatchesKeepDatagramsWhole());
}

}  // namespace
}  // namespace kit::net
