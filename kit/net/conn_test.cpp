#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/async/wait_for_loop.h"
#include "kit/base/bytes.h"
#include "kit/net/listen_error.h"
#include "kit/net/test_util.h"
#include "kit/net/udp.h"

namespace kit::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Loops;
using testing::Pair;
using testing::TcpPair;

Task<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads exactly n bytes (or fails).
Task<Result<std::string>> ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::as_writable_bytes(std::span(out.data() + got, n - got)));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return out;
}

// Fills the peer's receive and our send buffers: a write that cannot finish while nobody reads.
void ShrinkBuffers(Conn& c) {
  int fd = c.Caps().native->NativeHandle();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
}

// An integer socket option of an open connection; -1 when it cannot be read.
int IntOption(const ConnPtr& c, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(c->Caps().native->NativeHandle(), level, name, &v, &len) != 0) return -1;
  return v;
}

class ConnTest : public ::testing::Test {
 protected:
  Loops loops_{1};
  // Runs `body` with a fresh pair on the loop.
  template <class Body>
  void WithPair(Body body) {
    loops_.Run(0, [&]() -> Task<void> {
      auto p = co_await TcpPair(co_await asio::this_coro::executor);
      EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
      if (!p) co_return;
      co_await body(*p);
      p->client->Close();
      p->server->Close();
    }());
  }
};

TEST_F(ConnTest, EndOfStreamIsAnError) {
  WithPair([](Pair& p) -> Task<void> {
    EXPECT_TRUE(co_await p.server->Write(AsBytes("hi")));
    EXPECT_TRUE(p.server->CloseWrite());
    auto got = co_await ReadN(*p.client, 2);
    EXPECT_EQ(got.value_or(""), "hi");
    std::byte b[8];
    auto r = co_await p.client->Read(b);
    CO_ASSERT(!(r));
    EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
    EXPECT_TRUE(IsOrdinaryEnding(r.error()));
    // Reading on after the end gives the end again, at once.
    for (int i = 0; i < 2; ++i) {
      auto again = co_await p.client->Read(b);
      CO_ASSERT(!(again));
      EXPECT_TRUE(Is(again.error(), ErrEOF)) << again.error().Message();
    }
  });
}

TEST_F(ConnTest, PastReadDeadlineFailsAtOnceEvenWithDataWaiting) {
  WithPair([](Pair& p) -> Task<void> {
    EXPECT_TRUE(co_await p.server->Write(AsBytes("x")));
    p.client->SetReadDeadline(Clock::now() - 1s);
    std::byte b[8];
    auto r = co_await p.client->Read(b);
    CO_ASSERT(!(r));
    EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
    // Clearing the deadline makes the connection usable again.
    p.client->SetReadDeadline(kNoDeadline);
    auto ok = co_await p.client->Read(b);
    CO_ASSERT(ok);
    EXPECT_EQ(*ok, 1u);
  });
}

// A pending read is woken by a deadline that passes while it waits, by a deadline moved into the
// past, and by one moved later once that passes; it survives a deadline that is cleared, or moved
// later, before it passes.
TEST_F(ConnTest, DeadlineActsOnPendingRead) {
  struct Case {
    const char* name;
    Clock::duration first;  // deadline set before the read starts
    bool move_to_past;      // then moved into the past while the read waits
    bool clear;             // or cleared while it waits
    Clock::duration later;  // or moved this far from now while it waits (zero: not moved)
    bool want_timeout;
  };
  const Case cases[] = {
      {"expires while pending", 50ms, false, false, {}, true},
      {"moved into the past", 1h, true, false, {}, true},
      {"cleared before expiry", 100ms, false, true, {}, false},
      {"moved later, then expires", 50ms, false, false, 150ms, true},
      {"moved later than the data", 50ms, false, false, 1h, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WithPair([&](Pair& p) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      p.client->SetReadDeadline(Clock::now() + tc.first);
      auto reading = asio::co_spawn(
          ex,
          [c = p.client]() -> Task<Result<size_t>> {
            std::byte b[8];
            co_return co_await c->Read(b);
          },
          asio::use_awaitable);
      // Let the read start and wait, then act on it.
      auto poke = [&]() -> Task<void> {
        co_await Sleep(10ms);
        if (tc.move_to_past) p.client->SetReadDeadline(Clock::now() - 1ms);
        if (tc.clear) p.client->SetReadDeadline(kNoDeadline);
        if (tc.later != Clock::duration{}) p.client->SetReadDeadline(Clock::now() + tc.later);
        if (!tc.want_timeout) {
          co_await Sleep(250ms);  // well past the original deadline
          co_await p.server->Write(AsBytes("data"));
        }
      };
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (std::move(reading) && poke());
      if (tc.want_timeout) {
        CO_ASSERT(!(r));
        EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
        EXPECT_TRUE(IsTimeout(r.error()));
      } else {
        CO_ASSERT(r);
        EXPECT_EQ(*r, 4u);
      }
    });
  }
}

TEST_F(ConnTest, DeadlineActsOnPendingWrite) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved into the past" : "expires while pending");
    WithPair([&](Pair& p) -> Task<void> {
      ShrinkBuffers(*p.client);
      ShrinkBuffers(*p.server);
      std::vector<std::byte> big(16 << 20);
      p.client->SetWriteDeadline(move ? Clock::now() + 1h : Clock::now() + 50ms);
      auto poke = [&]() -> Task<void> {
        co_await Sleep(20ms);
        if (move) p.client->SetWriteDeadline(Clock::now() - 1ms);
      };
      using namespace asio::experimental::awaitable_operators;
      auto st = co_await (p.client->Write(big) && poke());
      CO_ASSERT(!(st));
      EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().Message();
      // A passed write deadline fails the next write at once.
      auto again = co_await p.client->Write(AsBytes("x"));
      CO_ASSERT(!(again));
      EXPECT_TRUE(Is(again.error(), ErrTimeout));
    });
  }
}

TEST_F(ConnTest, CloseWakesPendingOperationsAndIsIdempotent) {
  WithPair([](Pair& p) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ShrinkBuffers(*p.client);
    ShrinkBuffers(*p.server);
    auto c = p.client;
    auto reading = asio::co_spawn(
        ex,
        [c]() -> Task<Result<size_t>> {
          std::byte b[8];
          co_return co_await c->Read(b);
        },
        asio::use_awaitable);
    auto writing = asio::co_spawn(
        ex,
        [c]() -> Task<Status> {
          std::vector<std::byte> big(64 << 20);
          co_return co_await c->Write(big);
        },
        asio::use_awaitable);
    // A writer queued behind the blocked one is woken too.
    auto queued = asio::co_spawn(
        ex, [c]() -> Task<Status> { co_return co_await c->Write(AsBytes("x")); },
        asio::use_awaitable);
    auto closer = [&]() -> Task<void> {
      co_await Sleep(20ms);
      c->Close();
      c->Close();
    };
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(ex, closer(), asio::detached);
    auto [r, w, q] = co_await (std::move(reading) && std::move(writing) && std::move(queued));
    CO_ASSERT(!(r));
    EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
    CO_ASSERT(!(w));
    EXPECT_TRUE(Is(w.error(), ErrClosed)) << w.error().Message();
    CO_ASSERT(!(q));
    EXPECT_TRUE(Is(q.error(), ErrClosed)) << q.error().Message();
    std::byte b[1];
    auto after = co_await c->Read(b);
    CO_ASSERT(!(after));
    EXPECT_TRUE(Is(after.error(), ErrClosed));
    EXPECT_EQ(c->Caps().native->NativeHandle(), -1);
  });
}

// Closing again after the descriptor number was reused must leave the new owner alone.
TEST_F(ConnTest, SecondCloseNeverTouchesAReusedDescriptor) {
  loops_.Run(0, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await TcpPair(ex);
    CO_ASSERT(first);
    int fd = first->client->Caps().native->NativeHandle();
    first->client->Close();
    auto second = co_await TcpPair(ex);  // the lowest free number: usually `fd` again
    CO_ASSERT(second);
    int reused = second->client->Caps().native->NativeHandle();
    first->client->Close();
    EXPECT_TRUE(co_await second->client->Write(AsBytes("ok")));
    auto got = co_await ReadN(*second->server, 2);
    EXPECT_EQ(got.value_or(""), "ok");
    if (fd != reused) GTEST_LOG_(INFO) << "descriptor was not reused; the check is weaker";
    first->server->Close();
    second->client->Close();
    second->server->Close();
  }());
}

// Many coroutines write at once; each call's bytes arrive whole and in call order.
TEST_F(ConnTest, ConcurrentWritersNeverInterleave) {
  WithPair([](Pair& p) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ShrinkBuffers(*p.client);
    constexpr int kWriters = 8;
    constexpr size_t kBlock = 256 << 10;
    std::vector<asio::awaitable<Status>> writes;
    auto c = p.client;
    std::vector<std::future<Status>> done;
    for (int i = 0; i < kWriters; ++i) {
      done.push_back(asio::co_spawn(
          ex,
          [c, i]() -> Task<Status> {
            std::vector<std::byte> block(kBlock, static_cast<std::byte>('A' + i));
            co_return co_await c->Write(block);
          },
          asio::use_future));
    }
    auto got = co_await ReadN(*p.server, kWriters * kBlock);
    CO_ASSERT(got);
    for (int i = 0; i < kWriters; ++i) {
      std::string_view block(got->data() + i * kBlock, kBlock);
      EXPECT_EQ(block.find_first_not_of(static_cast<char>('A' + i)), std::string_view::npos)
          << "block " << i;
    }
    for (auto& f : done) EXPECT_TRUE(f.get());
  });
}

TEST_F(ConnTest, AddressesAndOptions) {
  loops_.Run(0, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    SocketOptions o;
    o.reuse_address = true;
    o.keep_alive_idle = std::chrono::seconds(30);
    o.tcp_fast_open = true;
    o.dont_fragment = true;
    o.receive_buffer = 1 << 16;
    o.send_buffer = 1 << 16;
    o.bind_interface = "lo";  // not applied: the destination is loopback
    auto ln = ListenTcp(ex, Socksaddr(IpAddr::Loopback4(), 0), o);
    CO_ASSERT(ln);
    auto accepted = asio::co_spawn(ex, (*ln)->Accept(), asio::use_awaitable);
    auto ctx = async::Context::Background();
    auto c = co_await DialTcp(ctx, (*ln)->Addr(), o);
    CO_ASSERT(c);
    auto s = co_await std::move(accepted);
    CO_ASSERT(s);
    EXPECT_EQ((*c)->RemoteAddr(), (*ln)->Addr());
    EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
    // Both ends carry the connection options: the accepted one from its listener.
    for (const ConnPtr& end : {*c, *s}) {
      EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(IntOption(end, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_KEEPIDLE), 30);
      EXPECT_EQ(IntOption(end, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    }
    EXPECT_TRUE(co_await (*c)->Write(AsBytes("tfo")));
    auto got = co_await ReadN(**s, 3);
    EXPECT_EQ(got.value_or(""), "tfo");
    (*ln)->Close();
    (*ln)->Close();
    auto after = co_await (*ln)->Accept();
    CO_ASSERT(!(after));
    EXPECT_TRUE(Is(after.error(), ErrClosed));
    auto bad_name = Socksaddr::FromFqdn("bad name!", 80);
    auto bad = co_await DialTcp(ctx, bad_name);
    EXPECT_FALSE(bad);
    auto unknown_if = o;
    unknown_if.bind_interface = "qv-no-such-if";
    auto not_loop = ListenTcp(ex, Socksaddr(IpAddr::Any4(), 0), unknown_if);
    EXPECT_FALSE(not_loop);
    (*c)->Close();
    (*s)->Close();
  }());
}

// The addresses an accepted connection is given without asking the kernel (a listener bound to
// one address) and those it asks for (a wildcard listener) are the kernel's own; the dialled
// end learns its local address when asked; a loopback connect that is refused fails as refused,
// naming the address and port it dialled.
TEST(TcpListenerTest, EndsKnowTheirAddresses) {
  struct Case {
    const char* name;
    IpAddr listen;
    IpAddr dial;
  };
  const Case cases[] = {
      {"specific v4", IpAddr::Loopback4(), IpAddr::Loopback4()},
      {"wildcard v4", IpAddr::Any4(), IpAddr::Loopback4()},
      {"wildcard v6 reached over v4", IpAddr::Any6(), IpAddr::Loopback4()},
      {"specific v6", IpAddr::Loopback6(), IpAddr::Loopback6()},
  };
  Loops loops(2);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ln = ListenTcp(loops.At(0), Socksaddr(tc.listen, 0));
    ASSERT_TRUE(ln) << ln.error().Message();
    loops.Run(1, [&]() -> Task<void> {
      auto here = co_await asio::this_coro::executor;
      auto accepted = asio::co_spawn(here, (*ln)->Accept(here), asio::use_awaitable);
      const Socksaddr target(tc.dial, (*ln)->Addr().Port());
      auto c = co_await DialTcp(async::Context::Background(), target);
      CO_ASSERT(c);
      auto s = co_await std::move(accepted);
      CO_ASSERT(s);
      // The kernel's view, asked directly.
      sockaddr_storage raw{};
      socklen_t len = sizeof(raw);
      const int fd = (*s)->Caps().native->NativeHandle();
      CO_ASSERT(::getsockname(fd, reinterpret_cast<sockaddr*>(&raw), &len) == 0);
      asio::ip::tcp::endpoint kernel;
      std::memcpy(kernel.data(), &raw, std::min<size_t>(len, kernel.capacity()));
      kernel.resize(std::min<size_t>(len, kernel.capacity()));
      const Socksaddr kernel_local(IpAddr(kernel.address()), kernel.port());
      EXPECT_EQ((*s)->LocalAddr().Unwrap(), kernel_local.Unwrap());
      EXPECT_EQ((*s)->LocalAddr().Unwrap(), target);
      EXPECT_EQ((*s)->RemoteAddr().Unwrap(), (*c)->LocalAddr().Unwrap());
      EXPECT_EQ((*c)->RemoteAddr(), target);
      EXPECT_TRUE(co_await (*c)->Write(AsBytes("addr")));
      EXPECT_EQ((co_await ReadN(**s, 4)).value_or(""), "addr");
      (*c)->Close();
      (*s)->Close();
    }());
    // Nobody listens on the port once the listener is closed.
    const uint16_t port = (*ln)->Addr().Port();
    (*ln)->Close();
    kit::async::WaitForLoop(loops.At(0), std::chrono::seconds(5));
    loops.Run(1, [&]() -> Task<void> {
      auto refused = co_await DialTcp(async::Context::Background(), Socksaddr(tc.dial, port));
      CO_ASSERT(!refused);
      EXPECT_TRUE(IsCode(refused.error(), std::errc::connection_refused))
          << refused.error().Message();
      const std::string host = tc.dial.Is6() ? "[::1]" : "127.0.0.1";
      EXPECT_EQ(refused.error().Message().rfind(
                    "dial tcp " + host + ":" + std::to_string(port) + ": ", 0),
                0u)
          << refused.error().Message();
    }());
  }
}

// A dial still connecting when its loop goes: the loop's end destroys the dial's coroutine, and
// the dial's context, ending later, runs nothing of it (it would post into the destroyed loop).
TEST(TcpDialTest, ContextEndingAfterThePendingDialsLoopIsGone) {
  // A listener with a full accept queue: a further connect stays pending (its SYN is dropped).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const Socksaddr target(IpAddr::Loopback4(), ntohs(addr.sin_port));

  auto ctx = async::WithCancel(async::Context::Background());
  auto dialing = std::make_shared<std::atomic<bool>>(false);
  {
    async::Runtime rt(1);
    async::Spawn(rt.ExecutorAt(0),
                 [](async::ContextPtr ctx, Socksaddr target,
                    std::shared_ptr<std::atomic<bool>> dialing) -> Task<void> {
                   dialing->store(true);
                   auto c = co_await DialTcp(ctx, target);
                   ADD_FAILURE() << "the dial ended: "
                                 << (c ? std::string("connected") : c.error().Message());
                 }(ctx, target, dialing));
    while (!dialing->load()) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // the connect is waiting for its handshake
  }
  ctx->Cancel();
  ::close(filler);
  ::close(listener);
}

// The descriptors some epoll set of this process watches, from the kernel's own listing.
std::vector<int> WatchedDescriptors() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string word; info >> word;) {
      if (word == "tfd:" && info >> word) out.push_back(std::stoi(word));
    }
  }
  return out;
}

// A duplicate handed out keeps the kernel's socket open after its connection closes, and epoll
// keeps a descriptor's entry for as long as the socket is open: the close must take the socket
// out of its loop's wait set itself, or the peer's next bytes wake the loop for a socket it has
// forgotten. The duplicate still reads them.
TEST(TcpConnTest, ADuplicateOutlivesItsClosedConnection) {
  Loops loops(1);
  loops.Run(0, []() -> Task<void> {
    auto p = co_await TcpPair(co_await asio::this_coro::executor);
    CO_ASSERT(p);
    EXPECT_TRUE(co_await p->server->Write(AsBytes("a")));
    EXPECT_EQ((co_await ReadN(*p->client, 1)).value_or(""), "a");
    const int fd = p->client->Caps().native->NativeHandle();
    const int dup = p->client->Caps().native->Duplicate();
    CO_ASSERT(dup >= 0);
    p->client->Close();  // on its own loop: done when it returns
    const auto watched = WatchedDescriptors();
    EXPECT_EQ(std::count(watched.begin(), watched.end(), fd), 0);
    EXPECT_TRUE(co_await p->server->Write(AsBytes("after")));
    // Loopback hands the bytes over at once; the bound only keeps a lost write from hanging.
    std::string got;
    for (int tries = 0; tries < 5000 && got.size() < 5; ++tries) {
      char buf[8];
      const ssize_t n = ::recv(dup, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      } else {
        co_await Sleep(1ms);
      }
    }
    EXPECT_EQ(got, "after");
    ::close(dup);
    p->server->Close();
  }());
}

// A listen on an address already taken fails with the system's error and its usual text, and
// carries the address it asked for, for a caller to tell its own port from other binds'.
TEST(TcpListenerTest, TakenAddressIsMarkedWithIt) {
  Loops loops(1);
  auto tcp = ListenTcp(loops.At(0), Socksaddr(IpAddr::Loopback4(), 0));
  ASSERT_TRUE(tcp);
  auto udp = ListenUdp(loops.At(0), Socksaddr(IpAddr::Loopback4(), 0), SocketOptions{});
  ASSERT_TRUE(udp);
  struct Case {
    const char* name;
    Status got;
    Socksaddr at;
  };
  const Socksaddr tcp_at = (*tcp)->Addr(), udp_at = (*udp)->LocalAddr();
  auto status = [](const auto& r) -> Status {
    if (r) return Ok();
    return Fail(r.error());
  };
  const Case cases[] = {
      {"tcp", status(ListenTcp(loops.At(0), tcp_at)), tcp_at},
      {"udp", status(ListenUdp(loops.At(0), udp_at, SocketOptions{})), udp_at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(IsListenFailure(c.got.error(), c.at.Port(), std::errc::address_in_use));
    EXPECT_FALSE(IsListenFailure(c.got.error(), static_cast<uint16_t>(c.at.Port() + 1),
                                 std::errc::address_in_use));
    EXPECT_FALSE(IsListenFailure(c.got.error(), c.at.Port(), std::errc::permission_denied));
    EXPECT_EQ(c.got.error().Message(),
              std::string("listen ") + c.name + " " + c.at.ToString() + ": Address already in use");
  }
  (*tcp)->Close();
  (*udp)->Close();
}

// Accept called from a task on another loop hops onto the listener's loop and hands the new
// connection to the loop asked for; Close from that other loop ends a pending Accept.
TEST(TcpListenerTest, AcceptFromAnotherLoop) {
  Loops loops(2);
  auto ln = ListenTcp(loops.At(0), Socksaddr(IpAddr::Loopback4(), 0));
  ASSERT_TRUE(ln);
  loops.Run(1, [&]() -> Task<void> {
    auto here = co_await asio::this_coro::executor;
    auto accepted = asio::co_spawn(here, (*ln)->Accept(here), asio::use_awaitable);
    auto c = co_await DialTcp(async::Context::Background(), (*ln)->Addr());
    CO_ASSERT(c);
    auto s = co_await std::move(accepted);
    CO_ASSERT(s);
    EXPECT_TRUE((*s)->Caps().native->Loop() == here);
    EXPECT_TRUE(co_await (*c)->Write(AsBytes("hop")));
    EXPECT_EQ((co_await ReadN(**s, 3)).value_or(""), "hop");
    auto pending = asio::co_spawn(here, (*ln)->Accept(here), asio::use_awaitable);
    (*ln)->Close();
    auto after = co_await std::move(pending);
    CO_ASSERT(!after);
    EXPECT_TRUE(Is(after.error(), ErrClosed));
    (*c)->Close();
    (*s)->Close();
  }());
}

// TryAccept takes the connections already waiting, each onto the loop given, then answers
// null without waiting; after that Accept still waits for the next one as before.
TEST(TcpListenerTest, TryAcceptTakesWhatWaitsAndNeverWaits) {
  constexpr int kWaiting = 3;
  Loops loops(2);
  auto ln = ListenTcp(loops.At(0), Socksaddr(IpAddr::Loopback4(), 0));
  ASSERT_TRUE(ln);
  loops.Run(0, [&]() -> Task<void> {
    auto here = co_await asio::this_coro::executor;
    auto none = (*ln)->TryAccept(loops.At(1));
    CO_ASSERT(none);
    EXPECT_EQ(*none, nullptr);
    std::vector<ConnPtr> clients, servers;
    for (int i = 0; i < kWaiting; ++i) {
      auto c = co_await DialTcp(async::Context::Background(), (*ln)->Addr());
      CO_ASSERT(c);
      clients.push_back(*c);
    }
    for (;;) {
      auto s = (*ln)->TryAccept(loops.At(1));
      CO_ASSERT(s);
      if (!*s) break;
      EXPECT_TRUE((*s)->Caps().native->Loop() == loops.At(1));
      EXPECT_EQ(IntOption(*s, IPPROTO_TCP, TCP_NODELAY), 1);
      servers.push_back(*s);
    }
    EXPECT_EQ(servers.size(), static_cast<size_t>(kWaiting));
    auto accepted = asio::co_spawn(here, (*ln)->Accept(here), asio::use_awaitable);
    auto c = co_await DialTcp(async::Context::Background(), (*ln)->Addr());
    CO_ASSERT(c);
    auto s = co_await std::move(accepted);
    CO_ASSERT(s);
    EXPECT_TRUE(co_await (*c)->Write(AsBytes("hop")));
    EXPECT_EQ((co_await ReadN(**s, 3)).value_or(""), "hop");
    (*c)->Close();
    (*s)->Close();
    for (auto& x : clients) x->Close();
    // The accepted ones live on the other loop: they are closed from there.
    for (auto& x : servers) x->Close();
    (*ln)->Close();
  }());
}

TEST_F(ConnTest, DialPastDeadlineTimesOut) {
  loops_.Run(0, []() -> Task<void> {
    // The deadline has passed before the attempt starts.
    // Arguments are named variables: g++ 12 mishandles non-trivial temporaries inside a
    // co_await expression.
    Socksaddr dest(IpAddr::V4(127, 0, 0, 1), 1);
    auto ctx = async::WithDeadline(async::Context::Background(), Clock::now() - 1s);
    auto r = co_await DialTcp(ctx, dest);
    CO_ASSERT(!(r));
    EXPECT_TRUE(IsOrdinaryEnding(r.error())) << r.error().Message();
  }());
}

}  // namespace
}  // namespace kit::net
