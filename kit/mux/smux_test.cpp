#include "kit/mux/smux.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/context.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/mux/test_pair.h"
#include "kit/net/test_util.h"

namespace kit::mux::smux {
namespace {

using async::Task;
using net::ConnPtr;
using net::testing::Loops;

TEST(SmuxHeader, GoldenBytes) {
  uint8_t b[kHeaderSize];
  const Header h{kVersion, kPSH, 0x1234, 0x01020304};
  EncodeHeader(h, b);
  const std::vector<uint8_t> want = {1, 2, 0x34, 0x12, 4, 3, 2, 1};
  EXPECT_EQ(std::vector<uint8_t>(b, b + kHeaderSize), want);
  EXPECT_EQ(DecodeHeader(b), h);
}

// The peer's side of the wire: whole frames.
Task<Result<std::pair<Header, std::string>>> ReadFrame(net::Conn& c) {
  uint8_t hb[kHeaderSize];
  KIT_CO_TRY(co_await net::ReadFull(c, std::as_writable_bytes(std::span(hb))));
  const Header h = DecodeHeader(hb);
  std::string body(h.length, '\0');
  KIT_CO_TRY(co_await net::ReadFull(c, std::as_writable_bytes(std::span(body))));
  co_return std::pair{h, std::move(body)};
}

Task<Status> WriteFrame(net::Conn& c, uint8_t cmd, uint32_t id, std::string_view body,
                        uint8_t version = kVersion) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader({version, cmd, static_cast<uint16_t>(body.size()), id},
               reinterpret_cast<uint8_t*>(out.data()));
  out.append(body);
  co_return co_await c.Write(std::as_bytes(std::span(out)));
}

Task<Result<std::string>> ReadSome(net::Conn& c) {
  std::vector<std::byte> buf(64 * 1024);
  KIT_CO_ASSIGN_OR_RETURN(const size_t n, co_await c.Read(buf));
  co_return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

using testing::TcpPair;

Config Quiet() {
  Config c;
  c.keepalive_interval = {};
  return c;
}

// Runs `body` on a loop of its own with a client session over loopback TCP and the peer's end
// of its connection (where the test plays the other side by hand), then closes both.
using SessionBody = std::function<Task<void>(std::shared_ptr<Session> s, net::Conn& peer)>;
void WithSession(const Config& cfg, const SessionBody& body) {
  Loops loops(1);
  loops.Run(0, [&]() -> Task<void> {
    auto pair = co_await TcpPair();
    CO_ASSERT(pair);
    auto s = Session::Client(pair->client, cfg, co_await boost::asio::this_coro::executor);
    co_await body(s, *pair->server);
    s->Close();
    pair->server->Close();
  }());
}

// A stream's life on the wire: SYN when opened, data split at the frame size, FIN on
// half-close; the peer's data and FIN come back as bytes and the end of the stream.
TEST(SmuxSession, StreamFramesFollowTheDefinition) {
  WithSession(Quiet(), [](std::shared_ptr<Session> s, net::Conn& peer) -> Task<void> {
    auto st = co_await s->Open();
    CO_ASSERT(st);
    auto syn = co_await ReadFrame(peer);
    CO_ASSERT(syn);
    EXPECT_EQ(syn->first, (Header{kVersion, kSYN, 0, 3}));

    const std::string data(40000, 'x');
    CO_ASSERT(co_await (*st)->Write(std::as_bytes(std::span(data))));
    auto first = co_await ReadFrame(peer);
    auto second = co_await ReadFrame(peer);
    CO_ASSERT(first && second);
    EXPECT_EQ(first->first, (Header{kVersion, kPSH, 32768, 3}));
    EXPECT_EQ(second->first, (Header{kVersion, kPSH, 40000 - 32768, 3}));
    EXPECT_EQ(first->second + second->second, data);
    CO_ASSERT((*st)->CloseWrite());
    auto fin = co_await ReadFrame(peer);
    CO_ASSERT(fin);
    EXPECT_EQ(fin->first, (Header{kVersion, kFIN, 0, 3}));

    CO_ASSERT(co_await WriteFrame(peer, kPSH, 3, "hello"));
    CO_ASSERT(co_await WriteFrame(peer, kFIN, 3, ""));
    auto got = co_await ReadSome(**st);
    CO_ASSERT(got);
    EXPECT_EQ(*got, "hello");
    auto end = co_await ReadSome(**st);
    CO_ASSERT(!end);
    EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().Message();
    EXPECT_EQ(s->NumStreams(), 1u);
    (*st)->Close();
    EXPECT_EQ(s->NumStreams(), 0u);
  });
}

// A stream whose reader lags by more than its buffer holds the session back (smux has no
// window of its own, so memory stays bounded); once the reader catches up, the other stream's
// bytes come.
TEST(SmuxSession, ALaggingReaderHoldsTheSessionUntilItCatchesUp) {
  Config cfg = Quiet();
  cfg.stream_buffer = 1000;
  WithSession(cfg, [](std::shared_ptr<Session> s, net::Conn& peer) -> Task<void> {
    auto lagging = co_await s->Open();
    auto other = co_await s->Open();
    CO_ASSERT(lagging && other);
    CO_ASSERT(co_await WriteFrame(peer, kPSH, 3, std::string(2000, 'a')));
    CO_ASSERT(co_await WriteFrame(peer, kPSH, 5, "b"));
    (*other)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(300));
    auto held = co_await ReadSome(**other);
    CO_ASSERT(!held);
    EXPECT_TRUE(Is(held.error(), ErrTimeout)) << held.error().Message();
    auto a = co_await ReadSome(**lagging);
    CO_ASSERT(a);
    EXPECT_EQ(*a, std::string(2000, 'a'));
    (*other)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto b = co_await ReadSome(**other);
    CO_ASSERT(b);
    EXPECT_EQ(*b, "b");
  });
}

// A frame of another version ends the session: its streams fail with the reason.
TEST(SmuxSession, AnotherVersionEndsTheSession) {
  WithSession(Quiet(), [](std::shared_ptr<Session> s, net::Conn& peer) -> Task<void> {
    auto st = co_await s->Open();
    CO_ASSERT(st);
    CO_ASSERT(co_await WriteFrame(peer, kPSH, 3, "x", 2));
    auto r = co_await ReadSome(**st);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Message(), "smux: bad version 2");
    EXPECT_TRUE(s->IsClosed());
  });
}

// Closed from another thread while its loop runs, the session ends there and then: when Close
// returns it reads as closed and holds no stream, and a stream's waiting reader fails with the
// reason.
TEST(SmuxSession, ACloseFromAnotherThreadEndsItAtOnce) {
  WithSession(Quiet(), [](std::shared_ptr<Session> s, net::Conn&) -> Task<void> {
    auto st = co_await s->Open();
    CO_ASSERT(st);
    std::thread closer([s] {
      s->Close();
      EXPECT_TRUE(s->IsClosed());
      EXPECT_EQ(s->NumStreams(), 0u);
    });
    auto r = co_await ReadSome(**st);
    closer.join();
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Message(), "smux: session shutdown");
  });
}

}  // namespace
}  // namespace kit::mux::smux
