// Many datagrams in a row: they keep their order and content whether they go at once or
// through the loop, and a reader that always finds one waiting still lets the loop's other
// work run.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "kit/base/bytes.h"
#include "kit/net/test_util.h"
#include "kit/net/udp.h"

namespace kit::net {
namespace {

namespace asio = boost::asio;

Task<void> ManyDatagramsInOrder(bool connected) {
  auto ex = co_await asio::this_coro::executor;
  auto rx = ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
  CO_ASSERT(rx);
  const Socksaddr to = (*rx)->LocalAddr();
  auto tx = connected ? DialUdp(ex, to) : ListenUdp(ex, Socksaddr(IpAddr::Loopback4(), 0));
  CO_ASSERT(tx);
  // Fewer than the receive buffer holds, so that none is lost on loopback.
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const std::string d = "datagram " + std::to_string(i);
    auto st = co_await (*tx)->WriteTo(AsBytes(d), to);
    CO_ASSERT(st);
  }
  // Work queued before the reads: it runs while they go on, not after them all.
  int read_when_posted_ran = -1;
  int read = 0;
  asio::post(ex, [&] { read_when_posted_ran = read; });
  std::byte buf[64];
  for (; read < kCount; ++read) {
    auto p = co_await (*rx)->ReadFrom(buf);
    CO_ASSERT(p);
    EXPECT_EQ(AsText(std::span(buf).first(p->size)), "datagram " + std::to_string(read));
    EXPECT_EQ(p->from.Port(), (*tx)->LocalAddr().Port());
  }
  EXPECT_GE(read_when_posted_ran, 0);
  EXPECT_LT(read_when_posted_ran, kCount / 2);
  (*rx)->Close();
  (*tx)->Close();
}

TEST(UdpStreamTest, ManyDatagramsKeepOrderAndLetTheLoopRun) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    testing::Loops loops(1);
    loops.Run(0, ManyDatagramsInOrder(connected));
  }
}

}  // namespace
}  // namespace kit::net
