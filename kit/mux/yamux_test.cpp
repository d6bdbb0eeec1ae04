#include "kit/mux/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/mux/test_pair.h"
#include "kit/net/test_util.h"

namespace kit::mux {
namespace {

namespace asio = boost::asio;
using async::Task;
using net::ConnPtr;
using net::testing::Loops;

using testing::TcpPair;

// Reads everything the session sends until the connection ends; `seen` is set once `want`
// bytes have come.
Task<void> Drain(ConnPtr peer, size_t want, std::shared_ptr<async::Event> seen) {
  std::vector<std::byte> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = co_await peer->Read(buf);
    if (!n) break;
    total += *n;
    if (total >= want) seen->Set();
  }
  seen->Set();
}

// Yields to the loop `n` times, so that what was started gets to its waiting point.
Task<void> Yield(int n) {
  for (int i = 0; i < n; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Closed from another thread while its loop is held, the session ends there and then: when
// Close returns it reads as closed and holds no stream; once the loop runs again a reader waiting
// for data, a writer waiting for send credit and a waiting Accept fail with the session's error.
TEST(YamuxSession, ACloseFromAnotherThreadEndsItAtOnce) {
  Loops loops(1);
  loops.Run(0, []() -> Task<void> {
    auto pair = co_await TcpPair();
    CO_ASSERT(pair);
    auto ex = co_await asio::this_coro::executor;
    auto s = Session::Client(pair->client, Config{}, ex);
    auto a = co_await s->Open();
    auto b = co_await s->Open();
    CO_ASSERT(a && b);
    auto window_sent = std::make_shared<async::Event>();
    asio::co_spawn(ex, Drain(pair->server, kInitialWindow, window_sent), asio::detached);

    struct Outcome {
      Status status = Ok();
      async::Event done;
    };
    auto read = std::make_shared<Outcome>(), write = std::make_shared<Outcome>(),
         accept = std::make_shared<Outcome>();
    asio::co_spawn(
        ex,
        [](ConnPtr c, std::shared_ptr<Outcome> o) -> Task<void> {
          std::vector<std::byte> buf(100);
          auto r = co_await c->Read(buf);
          o->status = r ? Ok() : Status(Fail(r.error()));
          o->done.Set();
        }(*a, read),
        asio::detached);
    asio::co_spawn(
        ex,
        [](ConnPtr c, std::shared_ptr<Outcome> o) -> Task<void> {
          const std::string data(kInitialWindow + 1, 'x');
          o->status = co_await c->Write(std::as_bytes(std::span(data)));
          o->done.Set();
        }(*b, write),
        asio::detached);
    asio::co_spawn(
        ex,
        [](SessionPtr s, std::shared_ptr<Outcome> o) -> Task<void> {
          auto r = co_await s->Accept();
          o->status = r ? Ok() : Status(Fail(r.error()));
          o->done.Set();
        }(s, accept),
        asio::detached);
    CO_ASSERT(co_await window_sent->Wait());
    co_await Yield(10);
    EXPECT_EQ(s->NumStreams(), 2u);

    // The loop is held while the other thread closes the session.
    std::thread closer([s] {
      s->Close();
      EXPECT_TRUE(s->IsClosed());
      EXPECT_EQ(s->NumStreams(), 0u);
      EXPECT_TRUE(s->ClosedSignal()->IsSet());
    });
    closer.join();

    for (auto* o : {read.get(), write.get(), accept.get()}) {
      CO_ASSERT(co_await o->done.Wait());
      CO_ASSERT(!o->status);
      EXPECT_EQ(o->status.error().Message(), ErrSessionShutdown.Message());
    }
    pair->server->Close();
  }());
}

// A session closed from another thread while its loop never runs again lets go of everything:
// once the loop is gone, so is the session, though its keep-alive was still far off.
TEST(YamuxSession, AClosedSessionWhoseLoopNeverRunsAgainIsFreed) {
  std::weak_ptr<Session> weak;
  {
    Loops loops(1);
    SessionPtr s;
    ConnPtr stream, peer;
    loops.Run(0, [&]() -> Task<void> {
      auto pair = co_await TcpPair();
      CO_ASSERT(pair);
      s = Session::Client(pair->client, Config{}, co_await asio::this_coro::executor);
      auto st = co_await s->Open();
      CO_ASSERT(st);
      stream = *st;
      peer = pair->server;
    }());
    ASSERT_TRUE(s);
    std::promise<void> release, held;
    asio::post(loops.At(0), [released = release.get_future().share(), &held] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    s->Close();
    EXPECT_TRUE(s->IsClosed());
    EXPECT_EQ(s->NumStreams(), 0u);
    weak = s;
    s.reset();
    stream.reset();
    peer->Close();
    peer.reset();
    release.set_value();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kit::mux
