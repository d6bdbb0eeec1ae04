/*
 * Checks the record layer from both ends. Most tests run on in-memory connections: a Writer seals
 * records, its captured bytes go to a Reader whose key halves are swapped, and each coroutine is
 * driven to its end on the calling thread. That makes sizes, counters, tampering and closing
 * checkable to the byte. The last tests join two connections over loopback TCP and run their loop
 * on a thread, because cover traffic and the idle watch depend on real time. There, coroutines are
 * spawned before the thread starts, and results come back through atomics or futures.
 */
#include "qrvn/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "kit/async/timer.h"
#include "kit/net/tcp.h"
#include "tests/support/mem_conn.h"

namespace qrvn {
namespace {

using kit::async::Task;
using qv::testing::MemConn;

// As 7 is odd, no value repeats within the 64 bytes (byte 0 is 1, byte 32 is 225). The two halves
// therefore differ, and opening with the wrong direction's key fails.
Bytes Keys() {
  Bytes k(64);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}
// Gives the same secret as the other side needs it: its write key is this side's read key. `k`
// must hold at least 32 bytes.
Bytes Swapped(const Bytes& k) {
  Bytes s(k.begin() + 32, k.end());
  s.insert(s.end(), k.begin(), k.begin() + 32);
  return s;
}

template <class T>
T Drive(boost::asio::io_context& io, Task<T> t) {
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  // A loop that ran out of work stays stopped, so without the restart a second Drive on the same
  // `io` would return from run() at once and then wait on the future for ever.
  io.restart();
  io.run();
  return f.get();
}

struct Writer {
  boost::asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>();
  // `io` and `mem` are declared first because this initializer uses both.
  std::shared_ptr<Conn> conn =
      Conn::New(io.get_executor(), mem, std::make_unique<kit::net::BufferedReader>(*mem), Keys());
};

// A reader over `wire`, with the keys of the other side.
struct Reader {
  // The member initializers below run before this body, so `mem` exists by now. The whole wire
  // image is in place before the first read.
  explicit Reader(const std::string& wire) { mem->Feed(wire); }
  boost::asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>();
  std::shared_ptr<Conn> conn = Conn::New(io.get_executor(), mem,
                                         std::make_unique<kit::net::BufferedReader>(*mem),
                                         Swapped(Keys()));
  kit::Result<Record> Next() { return Drive(io, conn->ReadRecord()); }
  kit::Result<std::string> ReadAll() {
    // The connection is passed as a parameter, which the coroutine frame keeps; a capture would
    // live only as long as the lambda object.
    return Drive(io, [](std::shared_ptr<Conn> c) -> Task<kit::Result<std::string>> {
      std::string out;
      std::vector<std::byte> b(100000);
      for (;;) {
        auto n = co_await c->Read(b);
        if (!n) {
          // Only a clean end returns the text. Any other error discards what was read so far, so a
          // wire that fails at its second record gives an error and not a partial string.
          if (kit::Is(n.error(), kit::ErrEOF)) co_return out;
          co_return kit::Fail(n.error());
        }
        out.append(reinterpret_cast<const char*>(b.data()), *n);
      }
    }(conn));
  }
};

TEST(Record, WriteSplitsIntoRecordsOfAtMost16KiB) {
  // Each record costs 37 bytes beyond its payload (sealed length, type and payload length, two
  // tags). A run of records goes to the connection in one write of up to five records.
  struct Case {
    size_t size;
    std::vector<size_t> records;  // payload sizes
    size_t writes;
  } cases[] = {{16384, {16384}, 1},
               {16385, {16384, 1}, 1},
               {1, {1}, 1},
               {5 * 16384 + 7, {16384, 16384, 16384, 16384, 16384, 7}, 2}};
  for (const auto& c : cases) {
    Writer w;
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
    ASSERT_TRUE(Drive(w.io, w.conn->Write(std::as_bytes(std::span(data)))));
    EXPECT_EQ(w.mem->Writes().size(), c.writes) << c.size;
    // One counter value seals the header and one the body, so the six records of the last case
    // leave the counter at 12.
    EXPECT_EQ(w.conn->WriteCounter(), 2 * c.records.size()) << c.size;
    size_t wire = 0;
    for (size_t r : c.records) wire += r + 37;
    // For the last case this is 81927 payload bytes plus 6 * 37, or 82149.
    EXPECT_EQ(w.mem->Written().size(), wire) << c.size;
    Reader r(w.mem->Written());
    std::vector<size_t> sizes;
    std::string back;
    for (size_t i = 0; i < c.records.size(); ++i) {
      auto rec = r.Next();
      ASSERT_TRUE(rec) << rec.error().Message();
      EXPECT_EQ(rec->type, kRecordData);
      sizes.push_back(rec->payload.size());
      back.append(rec->payload.begin(), rec->payload.end());
    }
    EXPECT_EQ(sizes, c.records) << c.size;
    EXPECT_EQ(back, data);
  }
}

TEST(Record, SizeBounds) {
  Writer w;
  const Bytes big(16385, 1), max(16384, 1);
  // One byte too much payload, one byte too much padding, and negative padding. Each must be
  // refused before anything reaches the connection.
  for (auto [payload, pad] : std::vector<std::pair<size_t, int64_t>>{{16385, 0}, {0, 16385}, {0, -1}}) {
    auto st = Drive(w.io, w.conn->WriteRecord(kRecordData, std::span(big).first(payload), pad));
    ASSERT_FALSE(st);
    EXPECT_TRUE(kit::Is(st.error(), ErrBadRecord));
  }
  EXPECT_TRUE(w.mem->Writes().empty());
  ASSERT_TRUE(Drive(w.io, w.conn->WriteRecord(kRecordData, max, 16384)));
  ASSERT_EQ(w.mem->Writes().size(), 1u);
  // Both limits at once: 18 (sealed length) + 3 (type and payload length) + 16384 + 16384 + 16
  // (tag) = 32805.
  EXPECT_EQ(w.mem->Writes()[0].size(), 32805u);
  // This reader starts at counter 0, so the record opens only if the three refused calls used up
  // no counter values.
  Reader r(w.mem->Written());
  auto rec = r.Next();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->payload, max);
}

TEST(Record, NoncesCountTwoPerRecord) {
  Writer w;
  ASSERT_TRUE(Drive(w.io, w.conn->WriteRecord(kRecordData, Bytes{1, 2, 3}, 4)));
  ASSERT_TRUE(Drive(w.io, w.conn->WriteRecord(kRecordCover, {}, 0)));
  const Bytes keys = Keys();
  // Opens the records by hand, without Conn, using the first 32 key bytes, which are the half the
  // writer seals with.
  Aead open{std::span<const uint8_t>(keys).first(32)};
  uint64_t counter = 0;
  for (const auto& rec : w.mem->Writes()) {
    const auto* p = reinterpret_cast<const uint8_t*>(rec.data());
    uint8_t len[2];
    // The sealed header is 18 bytes: the 2-byte length and a 16-byte tag.
    ASSERT_TRUE(open.Open(counter, {}, std::span(p, 18), len));
    // The length covers type, payload length, payload and padding, but not the tag. The first
    // record gives 3 + 3 + 4 = 10, so 26 sealed body bytes follow; the empty cover record gives 3.
    const size_t l = kit::GetU16BE(len);
    Bytes body(l);
    ASSERT_TRUE(open.Open(counter + 1, {}, std::span(p + 18, l + 16), body.data()));
    counter += 2;
  }
  EXPECT_EQ(counter, 4u);
  // The nonce is 12 bytes with the counter's low byte first.
  const auto n = Aead::Nonce(3);
  EXPECT_EQ(Bytes(n.begin(), n.end()), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Sealed with counter 0, so it opens only as the first header of a connection. It has a valid tag
// whatever the length says, which lets a test get past authentication to the range check.
std::string SealedHeader(uint16_t l) {
  const Bytes keys = Keys();
  Aead seal{std::span<const uint8_t>(keys).first(32)};
  uint8_t len[2];
  kit::PutU16BE(len, l);
  std::string out(18, '\0');
  EXPECT_TRUE(seal.Seal(0, {}, len, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

TEST(Record, HeaderLengthOutOfRangeIsRejectedBeforeTheBody) {
  // The valid range is 3 (type and payload length alone) to 3 + 16384 + 16384 = 32771; these are
  // the values just outside it. For 32772 the 100 filler bytes are far too few for a body, so the
  // error has to come from the header.
  for (uint16_t l : {uint16_t{2}, uint16_t{32772}}) {
    Reader r(SealedHeader(l) + std::string(100, 'x'));
    auto rec = r.Next();
    ASSERT_FALSE(rec);
    EXPECT_TRUE(kit::Is(rec.error(), ErrBadRecord)) << l;
  }
}

TEST(Record, TamperedSwappedOrRepeatedRecordsFail) {
  Writer w;
  ASSERT_TRUE(Drive(w.io, w.conn->WriteRecord(kRecordData, Bytes{1, 2, 3}, 0)));
  ASSERT_TRUE(Drive(w.io, w.conn->WriteRecord(kRecordData, Bytes{4, 5}, 2)));
  const auto& recs = w.mem->Writes();
  // Both cases hold intact records in the wrong place. Swapped, the first header was sealed with
  // counter 2 but is opened with 0; repeated, the first record opens and its copy fails at counter
  // 2.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"swapped", recs[1] + recs[0]},
      {"repeated", recs[0] + recs[0]},
  };
  const std::string all = recs[0] + recs[1];
  // The records are 40 and 41 bytes long, so every third byte gives 27 positions, which fall in
  // the sealed lengths, the bodies and the tags of both.
  for (size_t i = 0; i < all.size(); i += 3) {
    std::string t = all;
    t[i] ^= 0x01;
    cases.push_back({"byte " + std::to_string(i), t});
  }
  for (const auto& [name, wire] : cases) {
    Reader r(wire);
    auto got = r.ReadAll();
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(kit::Is(got.error(), ErrBadRecord)) << name << ": " << got.error().Message();
  }
}

TEST(Record, ReadSkipsNonDataAndEndsAtClose) {
  Writer w;
  // Cover, hello and the unknown type 9 are skipped, and the empty data record must not be taken
  // for the end of the stream. The close record ends it, so the data after it is not delivered.
  for (auto [type, payload] : std::vector<std::pair<uint8_t, std::string>>{
           {kRecordCover, ""}, {kRecordData, "ab"}, {kRecordHello, "{}"}, {kRecordData, ""},
           {9, "zz"}, {kRecordData, "cd"}, {kRecordClose, ""}, {kRecordData, "never"}}) {
    ASSERT_TRUE(Drive(w.io, w.conn->WriteRecord(type, Span(payload), 5)));
  }
  Reader r(w.mem->Written());
  auto got = r.ReadAll();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "abcd");
}

TEST(Record, CloseSendsACloseRecord) {
  Writer w;
  w.conn->Close();
  w.io.restart();
  // The closing runs as a coroutine on the loop, so its effects can be checked only once the loop
  // has run.
  w.io.run();
  EXPECT_TRUE(w.mem->Closed());
  ASSERT_EQ(w.mem->Writes().size(), 1u);
  const size_t size = w.mem->Writes()[0].size();
  // 37 bytes is a record with neither payload nor padding; the upper bound leaves room for up to
  // 31 bytes of padding.
  EXPECT_GE(size, 37u);
  EXPECT_LE(size, 37u + 31);
  Reader r(w.mem->Written());
  auto rec = r.Next();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, kRecordClose);
  EXPECT_TRUE(w.conn->Done()->IsSet());
}

TEST(Record, BetweenStaysInRange) {
  EXPECT_EQ(Between(5, 5), 5);
  EXPECT_EQ(Between(7, 3), 7);
  // Both ends belong to the range. With 33 possible values, 1000 draws would almost surely show a
  // result that strays one past either end.
  for (int i = 0; i < 1000; ++i) {
    const int v = Between(8, 40);
    ASSERT_GE(v, 8);
    ASSERT_LE(v, 40);
  }
}

}  // namespace
}  // namespace qrvn

namespace qrvn {
namespace {

// Record connections on both ends of a loopback TCP pair, on one loop.
struct Live {
  // Declared first and so destroyed last, after the connections and the thread that use it.
  boost::asio::io_context io;
  std::shared_ptr<Conn> a, b;
  std::thread thread;
  Live() {
    auto ln = kit::net::ListenTcp(io.get_executor(),
                                  kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    auto accepted = boost::asio::co_spawn(io, (*ln)->Accept(), boost::asio::use_future);
    auto dialed = boost::asio::co_spawn(
        io, kit::net::DialTcp(kit::async::Context::Background(), (*ln)->Addr()),
        boost::asio::use_future);
    // Returns once both the accept and the dial have finished, so the two get() calls below do not
    // block. The restart makes the loop usable again for Run.
    io.run();
    io.restart();
    auto x = *dialed.get();
    auto y = *accepted.get();
    a = Conn::New(io.get_executor(), x, std::make_unique<kit::net::BufferedReader>(*x), Keys());
    b = Conn::New(io.get_executor(), y, std::make_unique<kit::net::BufferedReader>(*y),
                  Swapped(Keys()));
  }
  // Separate from the constructor so that a test can start its timers and coroutines before
  // another thread runs the loop. The work guard keeps the loop running while nothing is pending.
  void Run() {
    thread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Live() {
    a->Close();
    b->Close();
    // Gives the closing coroutines time to finish before the loop stops. The thread is joined
    // before any member is destroyed; it is not joinable if Run was never called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// Written on the loop's thread and read by the test's, hence the atomics. A `first_cover_ms` of -1
// means no cover record has arrived.
struct Seen {
  std::atomic<int> covers{0}, data{0};
  std::atomic<int64_t> first_cover_ms{-1};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Task<void> Count(std::shared_ptr<Conn> c, Seen* seen) {
  for (;;) {
    auto r = co_await c->ReadRecord();
    if (!r) co_return;
    if (r->type == kRecordData) seen->data.fetch_add(1);
    // fetch_add returns the old count, so only the first cover record stores its time. The type is
    // tested first, so other records do not raise the count.
    if (r->type == kRecordCover && seen->covers.fetch_add(1) == 0) {
      seen->first_cover_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - seen->start)
                                 .count();
    }
  }
}

// `one` lives in the coroutine frame, so the span handed to WriteRecord stays valid while the
// write is suspended.
Task<void> Flow(std::shared_ptr<Conn> c, int records) {
  const Bytes one{1};
  for (int i = 0; i < records; ++i) {
    (void)co_await c->WriteRecord(kRecordData, one, 0);
    (void)co_await kit::async::Sleep(kit::async::Context::Background(),
                                     std::chrono::milliseconds(100));
  }
}

TEST(Record, CoverFillsOnlySilence) {
  Live l;
  Seen seen;
  l.a->StartCover(Cover{});  // the defaults: 1 s +- 20 %
  boost::asio::co_spawn(l.io, Count(l.b, &seen), boost::asio::detached);
  // Data every 100 ms for 2.5 s: no cover record.
  boost::asio::co_spawn(l.io, Flow(l.a, 25), boost::asio::detached);
  l.Run();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The gaps of 100 ms are well below the shortest cover wait of 800 ms, so no wait passes in
  // silence.
  EXPECT_EQ(seen.covers.load(), 0);
  EXPECT_GE(seen.data.load(), 20);
  // Once the flow stops, a cover record follows: the wait that was running when the last data
  // record went out sends nothing, the next one does (so within two waits, at most 2.4 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_GE(seen.covers.load(), 1);
  EXPECT_LE(seen.first_cover_ms.load(), 2500 + 2600);
  // Waits last at least 0.8 s, so at most four can end within 2.6 s (say at 0, 0.8, 1.6 and 2.4),
  // and the first of them sends nothing.
  EXPECT_LE(seen.covers.load(), 3);
}

TEST(Record, IdleWatchClosesASilentConnection) {
  // The silence counts from the connection's making: the clock starts before it.
  const auto start = std::chrono::steady_clock::now();
  Live l;
  // The other end writes nothing and starts no cover, so `a` hears only silence.
  l.a->WatchIdle(std::chrono::milliseconds(200));
  l.Run();
  auto ended = boost::asio::co_spawn(
      l.io, l.a->Done()->Wait(kit::async::WithTimeout(kit::async::Context::Background(),
                                                       std::chrono::seconds(3))),
      boost::asio::use_future);
  // If the watch never fires, the wait gives up after 3 s and this fails instead of hanging.
  EXPECT_TRUE(ended.get());
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed after more than 200 ms of silence, on a tick of 100 ms.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LE(took, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace qrvn
