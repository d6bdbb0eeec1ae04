/*
 * Checks the yamux layer over real loopback TCP, with the client on loop 0 and the server on loop
 * 1. Some tests join two sessions; others leave one end a raw connection, so that exact frame
 * bytes can be read or forged there. The test thread blocks on futures and on Loops::Run while the
 * coroutines work on the loops, so code for a session is run on the loop that session was given.
 * Each session test finishes with End, before its Loops go out of scope.
 */
#include "qrvn/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "kit/async/task_group.h"
#include "kit/async/timer.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/test_util.h"

namespace qrvn::mux {
namespace {

using namespace kit::mux;  // the frame constants and codec

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::testing::Loops;

// A loopback TCP pair: the client end on `client_loop`, the server end on `server_loop`.
std::pair<ConnPtr, ConnPtr> TcpPair(Loops& loops, size_t client_loop, size_t server_loop) {
  // Port 0 lets the system choose a free port, so the address to dial has to be read back from the
  // listener.
  auto ln = kit::net::ListenTcp(loops.At(server_loop),
                                kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  EXPECT_TRUE(ln);
  auto addr = (*ln)->Addr();
  // The accept is started without blocking, because the dial on the next line occupies the test
  // thread until it is done.
  auto accepted = boost::asio::co_spawn(loops.At(server_loop), (*ln)->Accept(),
                                        boost::asio::use_future);
  auto dialed = loops.Run(client_loop, kit::net::DialTcp(kit::async::Context::Background(), addr));
  auto server = accepted.get();
  EXPECT_TRUE(dialed && server);
  (*ln)->Close();
  return {*dialed, *server};
}

struct Pair {
  SessionPtr client, server;
};

// The loop numbers match TcpPair's, so each session runs on the loop that owns its socket. Tests
// rely on this when they pass 0 for client work and 1 for server work.
Pair Sessions(Loops& loops, Config cfg = V1Config(), Config server_cfg = V1Config()) {
  auto [c, s] = TcpPair(loops, 0, 1);
  return {Session::Client(c, cfg, loops.At(0)), Session::Server(s, server_cfg, loops.At(1))};
}

// Closes both sessions and waits until they have ended, so no timer of theirs outlives the loops.
void End(Loops& loops, const std::vector<SessionPtr>& sessions) {
  // All sessions are told to close before the first wait, so neither end's wait depends on the
  // other being closed later.
  for (auto& s : sessions) s->Close();
  for (auto& s : sessions) {
    EXPECT_TRUE(loops.Run(0, s->ClosedSignal()->Wait(kit::async::WithTimeout(
                                 kit::async::Context::Background(), std::chrono::seconds(5)))));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Byte i is (31 * i + 7 * id) mod 256, so id 2 starts 14, 45, 76. As 7 is odd, ids below 256 give
// different data, and bytes delivered to the wrong stream show up. The sequence repeats every 256
// bytes, and a full frame of 16372 bytes is no multiple of that, so swapped neighbouring frames
// show up too.
std::string Pattern(size_t id, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + id * 7) & 0xFF);
  return s;
}

// Collects until the peer's FIN, which arrives as ErrEOF and counts as success. On another error
// the bytes gathered so far are dropped and only the error is returned. Without a FIN or an error
// it does not return.
Task<Result<std::string>> ReadAll(kit::net::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (kit::Is(n.error(), kit::ErrEOF)) co_return out;
      co_return kit::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The string is held by reference across the suspension, so it must outlive the task. Awaiting the
// call in the same expression is enough, even for a temporary such as "reply to " + got.
Task<Status> WriteText(kit::net::Conn& c, const std::string& s) {
  co_return co_await c.Write(std::as_bytes(std::span(s)));
}

TEST(Header, GoldenBytes) {
  uint8_t b[kHeaderSize];
  // The length field of a window update carries an increase: 16 MiB less the initial 256 KiB is
  // 0x00FC0000, the last four bytes expected below. Flags, stream id and length are big-endian.
  Header h{0, kTypeWindowUpdate, kFlagSYN, 1, (16u << 20) - kInitialWindow};
  EncodeHeader(h, b);
  const uint8_t want[] = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0xFC, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b, b + 12), std::vector<uint8_t>(want, want + 12));
  EXPECT_EQ(DecodeHeader(b), h);
  // A ping belongs to no stream, so its id is 0, and its length field carries an opaque value
  // instead of a size.
  Header ping{0, kTypePing, kFlagACK, 0, 0xDEADBEEF};
  EncodeHeader(ping, b);
  const uint8_t want_ping[] = {0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(std::vector<uint8_t>(b, b + 12), std::vector<uint8_t>(want_ping, want_ping + 12));
}

// A write larger than a frame goes out as data frames of at most 16372 bytes (each fills one
// 16 KiB record below), the announcement first, the data frames with no flags, in order.
TEST(Session, LargeWritesAreSplitIntoFramesOfOneRecordEach) {
  Loops loops(2);
  auto [c, raw] = TcpPair(loops, 0, 1);
  auto client = Session::Client(c, V1Config(), loops.At(0));
  constexpr size_t kFrame = 16384 - kHeaderSize;
  // Nine full frames and a rest of 5 bytes make 147353 bytes. That is below the initial window of
  // 262144, so the write can finish although the raw end never sends a window update.
  const std::string data = Pattern(1, 9 * kFrame + 5);
  auto wrote = loops.Run(0, [](SessionPtr s, std::string d) -> Task<Status> {
    KIT_CO_ASSIGN_OR_RETURN(auto st, co_await s->Open());
    co_return co_await WriteText(*st, d);
  }(client, data));
  ASSERT_TRUE(wrote);
  std::vector<Header> frames;
  std::string payload;
  auto read = loops.Run(1, [](ConnPtr r, size_t want, std::vector<Header>* frames,
                              std::string* payload) -> Task<Status> {
    uint8_t hb[kHeaderSize];
    while (payload->size() < want) {
      KIT_CO_TRY(co_await kit::net::ReadFull(*r, std::as_writable_bytes(std::span(hb))));
      frames->push_back(DecodeHeader(hb));
      // Only data frames have a body. Reading a window update's length as a size would swallow the
      // frames behind it.
      if (frames->back().type != kTypeData) continue;
      std::string part(frames->back().length, '\0');
      KIT_CO_TRY(co_await kit::net::ReadFull(*r, std::as_writable_bytes(std::span(part))));
      *payload += part;
    }
    co_return kit::Ok();
  }(raw, data.size(), &frames, &payload));
  ASSERT_TRUE(read) << read.error().Message();
  // One window update, nine full data frames and the 5-byte rest.
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(frames[0], (Header{0, kTypeWindowUpdate, kFlagSYN, 1, (16u << 20) - kInitialWindow}));
  for (size_t i = 1; i < frames.size(); ++i) {
    const uint32_t len = i < 10 ? kFrame : 5;
    EXPECT_EQ(frames[i], (Header{0, kTypeData, 0, 1, len})) << i;
  }
  EXPECT_EQ(payload, data);
  raw->Close();
  End(loops, {client});
}

// The opener writes a pattern and half-closes; the acceptor echoes everything back and
// half-closes; the opener checks the echo.
Task<Status> Opener(SessionPtr s, size_t id, size_t size) {
  KIT_CO_ASSIGN_OR_RETURN(auto st, co_await s->Open());
  const std::string data = Pattern(id, size);
  KIT_CO_TRY(co_await WriteText(*st, data));
  // The FIN must go out before the echo is read: Echo answers only after end of stream, so without
  // it both sides would wait for each other.
  KIT_CO_TRY(st->CloseWrite());
  KIT_CO_ASSIGN_OR_RETURN(auto back, co_await ReadAll(*st));
  st->Close();
  if (back != data) co_return kit::Fail(kit::Errorf("stream {}: echo differs", id));
  co_return kit::Ok();
}

// Holds the whole input in memory before it writes, so an opener can send everything first and
// read afterwards without the two writes blocking each other.
Task<Status> Echo(ConnPtr st) {
  KIT_CO_ASSIGN_OR_RETURN(auto got, co_await ReadAll(*st));
  KIT_CO_TRY(co_await WriteText(*st, got));
  KIT_CO_TRY(st->CloseWrite());
  std::vector<std::byte> b(1);
  (void)co_await st->Read(b);
  st->Close();
  co_return kit::Ok();
}

// Accepts exactly n streams and serves each in its own task, so a slow stream does not delay the
// next Accept. The opener must open at least n, or Accept goes on waiting.
Task<Status> EchoServer(SessionPtr s, size_t n) {
  kit::async::TaskGroup g;
  for (size_t i = 0; i < n; ++i) {
    KIT_CO_ASSIGN_OR_RETURN(auto st, co_await s->Accept());
    KIT_CO_TRY(co_await g.Spawn(Echo(st)));
  }
  co_return co_await g.Wait();
}

// The loop index becomes the pattern id, which gives each concurrent stream its own data.
Task<Status> Openers(SessionPtr s, size_t n, size_t size) {
  kit::async::TaskGroup g;
  for (size_t i = 0; i < n; ++i) KIT_CO_TRY(co_await g.Spawn(Opener(s, i, size)));
  co_return co_await g.Wait();
}

TEST(Session, TwoHundredConcurrentStreamsEachWay) {
  Loops loops(2);
  auto p = Sessions(loops);
  constexpr size_t kStreams = 200, kSize = 96 * 1024;
  // Both directions use the same two sessions in turn, so the second pass also shows that 200
  // finished streams leave the session usable.
  for (int dir = 0; dir < 2; ++dir) {
    auto opener = dir == 0 ? p.client : p.server;
    auto acceptor = dir == 0 ? p.server : p.client;
    // The acceptor is started first and runs beside the openers; its result is collected after
    // theirs.
    auto echo = boost::asio::co_spawn(acceptor->Loop(), EchoServer(acceptor, kStreams),
                                      boost::asio::use_future);
    auto open = boost::asio::co_spawn(opener->Loop(), Openers(opener, kStreams, kSize),
                                      boost::asio::use_future);
    auto os = open.get();
    EXPECT_TRUE(os) << os.error().Message();
    auto es = echo.get();
    EXPECT_TRUE(es) << es.error().Message();
  }
  EXPECT_FALSE(p.client->IsClosed());
  End(loops, {p.client, p.server});
}

TEST(Session, HalfCloseLetsTheOtherSideKeepSending) {
  Loops loops(2);
  auto p = Sessions(loops);
  // The session is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // captures would go with the temporary lambda at the end of this statement.
  auto server = boost::asio::co_spawn(
      loops.At(1),
      [](SessionPtr s) -> Task<Status> {
        KIT_CO_ASSIGN_OR_RETURN(auto st, co_await s->Accept());
        KIT_CO_ASSIGN_OR_RETURN(auto got, co_await ReadAll(*st));  // up to the client's FIN
        KIT_CO_TRY(co_await WriteText(*st, "reply to " + got));
        KIT_CO_TRY(co_await WriteText(*st, ", after the FIN"));
        KIT_CO_TRY(st->CloseWrite());
        co_return kit::Ok();
      }(p.server),
      boost::asio::use_future);
  auto got = loops.Run(0, [](SessionPtr s) -> Task<Result<std::string>> {
    KIT_CO_ASSIGN_OR_RETURN(auto st, co_await s->Open());
    KIT_CO_TRY(co_await WriteText(*st, "question"));
    KIT_CO_TRY(st->CloseWrite());
    // Closing the sending side must make later writes fail while reading still works, so a success
    // here is the error.
    auto w = co_await WriteText(*st, "more");
    if (w) co_return kit::Fail("write after half-close succeeded");
    co_return co_await ReadAll(*st);
  }(p.client));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "reply to question, after the FIN");
  EXPECT_TRUE(server.get());
  End(loops, {p.client, p.server});
}

TEST(Session, SlowReaderHoldsTheWriterAtTheWindow) {
  Loops loops(2);
  Config cfg = V1Config();
  // A 1 MiB window against 8 MiB of data: the writer cannot finish before the reader takes
  // something.
  cfg.max_stream_window = 1 << 20;
  auto p = Sessions(loops, cfg, cfg);
  std::atomic<size_t> written{0};
  constexpr size_t kTotal = 8 << 20;
  auto writer = boost::asio::co_spawn(
      loops.At(0),
      [](SessionPtr s, std::atomic<size_t>* written) -> Task<Status> {
        KIT_CO_ASSIGN_OR_RETURN(auto st, co_await s->Open());
        const std::string chunk(16 * 1024, 'w');
        while (written->load() < kTotal) {
          KIT_CO_TRY(co_await WriteText(*st, chunk));
          // Counted only after the write returns, so the chunk that is being held back is not
          // included in the total.
          written->fetch_add(chunk.size());
        }
        KIT_CO_TRY(st->CloseWrite());
        co_return kit::Ok();
      }(p.client, &written),
      boost::asio::use_future);
  // Accepting without reading keeps the received bytes in the stream, so its window is not given
  // back.
  auto accepted = loops.Run(1, p.server->Accept());
  ASSERT_TRUE(accepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Nothing was read: the writer is held at the window the reader grants.
  EXPECT_LE(written.load(), size_t{1} << 20);
  // The lower bound shows that the writer did get going, by at least the 256 KiB of the initial
  // window.
  EXPECT_GE(written.load(), size_t{256} << 10);
  // Reading reopens the window and releases the writer, whose FIN then ends ReadAll.
  auto all = loops.Run(1, ReadAll(**accepted));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kTotal);
  EXPECT_TRUE(writer.get());
  End(loops, {p.client, p.server});
}

TEST(Session, KeepAliveFailureClosesTheSession) {
  Loops loops(2);
  auto [c, s] = TcpPair(loops, 0, 1);
  Config cfg = V1Config();
  // Both times are cut to fractions of a second so that the failure falls well inside the 5-second
  // wait below.
  cfg.keepalive_interval = std::chrono::milliseconds(100);
  cfg.connection_write_timeout = std::chrono::milliseconds(200);
  auto client = Session::Client(c, cfg, loops.At(0));
  // The far end reads everything and never answers a ping.
  boost::asio::co_spawn(loops.At(1), [](ConnPtr s) -> Task<void> { (void)co_await ReadAll(*s); }(s),
                        boost::asio::detached);
  auto ended = loops.Run(0, client->ClosedSignal()->Wait(kit::async::WithTimeout(
                                kit::async::Context::Background(), std::chrono::seconds(5))));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(kit::Is(client->CloseReason(), ErrKeepAlive)) << client->CloseReason().Message();
  // While the peer answers, pings keep the session up.
  auto p = Sessions(loops, cfg, cfg);
  // Seven ping intervals, long enough for a missing answer to have ended the session as it did
  // above.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(p.client->IsClosed()) << p.client->CloseReason().Message();
  s->Close();
  End(loops, {client, p.client, p.server});
}

TEST(Session, RefusedStreamsAndGoAway) {
  Loops loops(2);
  Config server_cfg = V1Config();
  // Only the server's backlog is cut. The client keeps 1024, so its second Open succeeds locally
  // and the refusal appears first on the read.
  server_cfg.accept_backlog = 1;
  auto p = Sessions(loops, V1Config(), server_cfg);
  // Nobody accepts: the first stream waits in the backlog, the second is reset.
  auto r = loops.Run(0, [](SessionPtr s) -> Task<Result<std::string>> {
    KIT_CO_ASSIGN_OR_RETURN(auto a, co_await s->Open());
    KIT_CO_ASSIGN_OR_RETURN(auto b, co_await s->Open());
    KIT_CO_TRY(co_await WriteText(*a, "kept"));
    std::vector<std::byte> buf(8);
    auto n = co_await b->Read(buf);
    if (n) co_return kit::Fail("read from a refused stream");
    // The expected error's text is returned as the value, which keeps it apart from a failure of
    // the steps before it.
    co_return n.error().Message();
  }(p.client));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, ErrStreamReset.Message());
  auto accepted = loops.Run(1, p.server->Accept());
  ASSERT_TRUE(accepted);
  // Go-away: further opens fail.
  ASSERT_TRUE(loops.Run(1, p.server->GoAway()));
  // Leaves the go-away frame time to reach the client; an Open made before that could still
  // succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto o = loops.Run(0, p.client->Open());
  ASSERT_FALSE(o);
  EXPECT_TRUE(kit::Is(o.error(), ErrRemoteGoAway));
  End(loops, {p.client, p.server});
}

TEST(Session, AnUnacknowledgedStreamGivesItsOpenSlotBackWhenForgotten) {
  Loops loops(2);
  Config cfg = V1Config();
  cfg.accept_backlog = 1;  // one open may wait for its acknowledgement
  // Cut from five minutes, since the second Open has to wait this long for the slot.
  cfg.stream_close_timeout = std::chrono::milliseconds(100);
  auto p = Sessions(loops, cfg);
  // The server never accepts, so nothing is acknowledged.
  auto r = loops.Run(0, [](SessionPtr s) -> Task<Status> {
    KIT_CO_ASSIGN_OR_RETURN(auto a, co_await s->Open());
    a->Close();
    // Reset after the close time-out, the first stream frees the slot for the second.
    KIT_CO_ASSIGN_OR_RETURN(auto b, co_await s->Open());
    b->Close();
    co_return kit::Ok();
  }(p.client));
  EXPECT_TRUE(r) << r.error().Message();
  End(loops, {p.client, p.server});
}

TEST(Session, UnknownFrameTypeEndsTheSession) {
  Loops loops(2);
  auto [c, s] = TcpPair(loops, 0, 1);
  auto client = Session::Client(c, V1Config(), loops.At(0));
  // The second byte is the type, and 9 is none that yamux defines. The other fields are zero,
  // version included, so the type alone is at fault.
  const uint8_t bad[12] = {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(loops.Run(1, s->Write(std::as_bytes(std::span(bad)))));
  EXPECT_TRUE(loops.Run(0, client->ClosedSignal()->Wait(kit::async::WithTimeout(
                               kit::async::Context::Background(), std::chrono::seconds(5)))));
  EXPECT_TRUE(kit::Is(client->CloseReason(), ErrProtocol));
  s->Close();
  End(loops, {client});
}

// A data frame larger than the stream's window is refused from its header: the session does
// not wait for (or reserve room for) a body the peer had no right to send.
TEST(Session, AFrameOverTheWindowIsRefusedFromItsHeader) {
  Loops loops(2);
  auto [c, s] = TcpPair(loops, 0, 1);
  auto client = Session::Client(c, V1Config(), loops.At(0));
  uint8_t frame[kHeaderSize];
  // Declares 262145 bytes, one more than the initial window, on a stream that the same frame
  // opens. No body follows, so a session that waited for it would miss the 5-second limit below.
  EncodeHeader({kVersion, kTypeData, kFlagSYN, 2, kInitialWindow + 1}, frame);
  ASSERT_TRUE(loops.Run(1, s->Write(std::as_bytes(std::span(frame)))));
  EXPECT_TRUE(loops.Run(0, client->ClosedSignal()->Wait(kit::async::WithTimeout(
                               kit::async::Context::Background(), std::chrono::seconds(5)))));
  EXPECT_TRUE(kit::Is(client->CloseReason(), ErrProtocol)) << client->CloseReason().Message();
  s->Close();
  End(loops, {client});
}

}  // namespace
}  // namespace qrvn::mux
