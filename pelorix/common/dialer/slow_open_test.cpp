/*
 * Runs the lazy connection against real loopback sockets, with each test body a coroutine driven
 * to its end by RunSync. Three tests build the connection directly and count calls of the dial
 * function, which shows when and how often a connect is tried; the last one gets its connection
 * from the default dialer. Results needed after the coroutine go into locals outside it and are
 * checked once its status is known to be good.
 */
#include "pelorix/common/dialer/slow_open.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/async/timer.h"
#include "kit/net/tcp.h"
#include "pelorix/common/dialer/dialer.h"
#include "tests/support/join.h"

namespace pelorix::common::dialer {
namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

// The counter rises when the dial itself runs, not when the connection object is built. `dials`
// must outlive the returned function, which keeps the bare pointer.
SlowOpenDial FastOpenTo(Socksaddr dest, int* dials) {
  return [dest, dials](kit::async::ContextPtr ctx) -> Task<Result<ConnPtr>> {
    ++*dials;
    kit::net::SocketOptions o;
    o.tcp_fast_open = true;
    co_return co_await kit::net::DialTcp(ctx, dest, o);
  };
}

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(SlowOpenTest, ReadWaitsForTheFirstWrite) {
  auto ctx = kit::async::Context::Background();
  int dials = 0;
  std::string got, addr_before;
  auto st = kit::async::RunSync(ctx, [&]() -> Task<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto ln,
                            kit::net::ListenTcp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
    ConnPtr c = NewSlowOpenConn(ctx, FastOpenTo(ln->Addr(), &dials));
    addr_before = c->RemoteAddr().ToString();
    EXPECT_TRUE(c->Caps().needs_client_first_write);
    // The reader writes into `got`: it has ended before `got` is read, also on failure.
    kit::async::TaskGroup reading;
    // Connection and string are passed as parameters because this task outlives the lambda object;
    // captures would dangle after the first suspension.
    KIT_CO_TRY(co_await reading.Spawn([](ConnPtr c, std::string& got) -> Task<Status> {
      std::array<std::byte, 16> buf;
      auto n = co_await c->Read(buf);
      if (n) got.assign(reinterpret_cast<const char*>(buf.data()), *n);
      co_return kit::Ok();
    }(c, got)));
    ConnPtr server;
    // The exchange runs in its own coroutine so that an early return from KIT_CO_TRY ends only
    // this part and the cleanup below still runs. Capturing by reference works here because the
    // temporary lambda lives until the co_await finishes.
    const Status exchanged = co_await [&]() -> Task<Status> {
      // Gives the reader time to start and block, so the two checks below show that a waiting Read
      // neither dials nor returns.
      KIT_CO_TRY(co_await kit::async::Sleep(ctx, std::chrono::milliseconds(50)));
      EXPECT_EQ(dials, 0);
      EXPECT_EQ(got, "");
      KIT_CO_TRY(co_await c->Write(B("ping")));
      KIT_CO_ASSIGN_OR_RETURN(server, co_await ln->Accept());
      std::array<std::byte, 4> in;
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await server->Read(in));
      EXPECT_EQ(n, 4u);
      KIT_CO_TRY(co_await server->Write(B("pong")));
      co_return kit::Ok();
    }();
    if (!exchanged) c->Close();  // ends a read no answer comes to
    // Joining comes before any return from the outer coroutine, since the reader holds a reference
    // to `got`.
    const Status answered = co_await qv::testing::Join(reading);
    if (exchanged && answered) {
      EXPECT_EQ(c->RemoteAddr(), ln->Addr());
      EXPECT_FALSE(c->Caps().needs_client_first_write);
    }
    c->Close();
    if (server) server->Close();
    ln->Close();
    KIT_CO_TRY(exchanged);
    co_return answered;
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(dials, 1);
  EXPECT_FALSE(Socksaddr().IsValid());
}

TEST(SlowOpenTest, CloseBeforeWriteOpensNothing) {
  auto ctx = kit::async::Context::Background();
  int dials = 0;
  auto st = kit::async::RunSync(ctx, [&]() -> Task<Status> {
    ConnPtr c =
        NewSlowOpenConn(ctx, FastOpenTo(Socksaddr(kit::net::IpAddr::Loopback4(), 9), &dials));
    c->Close();
    // Write stops at the closed flag before it reaches the dial function, and Read fails while
    // waiting for a connection. The destination port is therefore never contacted.
    auto w = co_await c->Write(B("x"));
    EXPECT_TRUE(!w && kit::Is(w.error(), kit::ErrClosed));
    std::array<std::byte, 4> buf;
    auto r = co_await c->Read(buf);
    EXPECT_TRUE(!r && kit::Is(r.error(), kit::ErrClosed));
    co_return kit::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(dials, 0);
}

TEST(SlowOpenTest, ConnectErrorSticks) {
  auto ctx = kit::async::Context::Background();
  int dials = 0;
  auto st = kit::async::RunSync(ctx, [&]() -> Task<Status> {
    // A port nobody listens on: the connect is refused.
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto ln,
                            kit::net::ListenTcp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
    // Binding to port 0 lets the system pick a free port; closing the listener then leaves an
    // address that refuses connections.
    Socksaddr closed = ln->Addr();
    ln->Close();
    ConnPtr c = NewSlowOpenConn(ctx, FastOpenTo(closed, &dials));
    auto first = co_await c->Write(B("x"));
    // This write finds the first attempt finished without a connection and returns its stored
    // error. A second dial would raise the counter to 2 and fail the last check.
    auto second = co_await c->Write(B("y"));
    std::array<std::byte, 4> buf;
    auto read = co_await c->Read(buf);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(read);
    // EXPECT_FALSE does not stop the test, so the errors are read only once all three calls are
    // known to have failed.
    if (!first && !second && !read) {
      EXPECT_EQ(first.error().Message(), second.error().Message());
      EXPECT_EQ(first.error().Message(), read.error().Message());
    }
    co_return kit::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(dials, 1);
}

// The default dialer with tcp_fast_open returns at once and connects with the first write.
TEST(SlowOpenTest, DefaultDialerIsLazy) {
  option::DialerOptions o;
  o.tcp_fast_open = true;
  auto d = NewDefault(nullptr, o);
  ASSERT_TRUE(d) << d.error().Message();
  auto ctx = kit::async::Context::Background();
  std::string got;
  auto st = kit::async::RunSync(ctx, [&]() -> Task<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto ln,
                            kit::net::ListenTcp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await (*d)->DialContext(ctx, "tcp", ln->Addr()));
    // The flag is still set after DialContext has returned, which shows that the dialer handed out
    // a connection not yet opened.
    EXPECT_TRUE(c->Caps().needs_client_first_write);
    KIT_CO_TRY(co_await c->Write(B("first")));
    // Accept has to follow the write: before it there is no connection to accept, and waiting here
    // first would block forever.
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr server, co_await ln->Accept());
    std::array<std::byte, 5> buf;
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await server->Read(buf));
    got.assign(reinterpret_cast<const char*>(buf.data()), n);
    c->Close();
    server->Close();
    ln->Close();
    co_return kit::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, "first");
}

}  // namespace
}  // namespace pelorix::common::dialer
