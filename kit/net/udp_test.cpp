#include "kit/net/udp.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace
}  // namespace kit::net
