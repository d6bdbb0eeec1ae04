/*
 * Checks the fragmenting wrapper from the outside: real hello records go in, and the tests look at
 * what reaches the connection beneath. A recording connection keeps the bytes and time of each
 * write, which is enough to check cuts, joins and pauses without a network. One further test runs
 * over loopback TCP, where segment borders show as separate reads. Wherever a cut is expected a
 * fresh wrapper is made, because a wrapper spends its one chance on its first write.
 */
#include "pelorix/common/tlsfragment/fragment.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "pelorix/adapter/inbound_context.h"
#include "tests/support/join.h"

namespace pelorix::common::tlsfragment {
namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A ClientHello record as our Chrome profile sends it for `name`.
Bytes HelloRecord(const std::string& name) {
  kit::tls::ClientConfig c;
  c.server_name = name;
  auto h = kit::tls::BuildHelloForTest(c);
  EXPECT_TRUE(h);
  Bytes hs = h->Marshal();
  // Record header: type 22 (handshake), version bytes 3 and 1, then the payload length with the
  // high byte first. A hello of 517 bytes gives length bytes 2 and 5.
  Bytes rec = {22, 3, 1, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(FragmentTest, IndexesTheServerName) {
  Bytes rec = HelloRecord("www.example.com");
  auto n = IndexTLSServerName(rec);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ServerName, "www.example.com");
  EXPECT_EQ(n->Length, 15u);
  // Index must point into the whole record, header included, so the name can be cut out of the
  // buffer directly.
  EXPECT_EQ(std::string(rec.begin() + n->Index, rec.begin() + n->Index + 15), "www.example.com");
  Bytes more = rec;
  more.push_back(0);  // not exactly one hello
  EXPECT_FALSE(IndexTLSServerName(more));
  Bytes app = rec;
  app[0] = 23;
  EXPECT_FALSE(IndexTLSServerName(app));
  EXPECT_FALSE(IndexTLSServerName(HelloRecord("")));
  // Feeds prefixes of the record in steps of 7 bytes. No result is checked: a read past the span
  // would show as a crash or a sanitizer report.
  for (size_t cut = 0; cut < rec.size(); cut += 7) {
    (void)IndexTLSServerName(std::span(rec).first(cut));  // never reads past the end
  }
}

// Records every write with its time.
class RecordingConn final : public kit::net::Conn {
 public:
  // Reads end at once, as the tests on this connection look at the writing side alone.
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return kit::Fail(kit::ErrEOF); }
  Task<Status> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    writes.emplace_back(p, p + b.size());
    times.push_back(std::chrono::steady_clock::now());
    co_return kit::Ok();
  }
  void Close() override {}
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
  std::vector<Bytes> writes;
  std::vector<std::chrono::steady_clock::time_point> times;
};

// Runs one write to its end on a background context, so the caller may look at the recorded writes
// as soon as it returns.
Status WriteAll(const ConnPtr& c, const Bytes& b) {
  auto ctx = kit::async::Context::Background();
  return kit::async::RunSync(
      ctx, [&]() -> Task<Status> { co_return co_await c->Write(std::as_bytes(std::span(b))); });
}

// Splits a byte stream into its records' payloads.
std::vector<Bytes> Records(const Bytes& stream) {
  std::vector<Bytes> out;
  // Walks from header to header: bytes 3 and 4 hold the payload length, and the next record starts
  // 5 + length further on. For 23 3 3 0 1 9 the payload is the single byte 9 and the walk ends at
  // 6. The stream must end on a record border, as the payload is taken without a check.
  for (size_t p = 0; p + 5 <= stream.size();) {
    size_t len = stream[p + 3] << 8 | stream[p + 4];
    out.emplace_back(stream.begin() + p + 5, stream.begin() + p + 5 + len);
    p += 5 + len;
  }
  return out;
}

TEST(FragmentTest, RecordModeCutsInsideTheFirstLabel) {
  Bytes rec = HelloRecord("first.second.test");
  auto idx = IndexTLSServerName(rec);
  // The cut is random, so one pass could hit a good place by luck; twenty rounds, each with a new
  // wrapper, give the bounds below a fair trial.
  for (int round = 0; round < 20; ++round) {
    auto raw = std::make_shared<RecordingConn>();
    ConnPtr c = NewConn(raw, nullptr, false, true, 0ns);
    ASSERT_TRUE(WriteAll(c, rec));
    ASSERT_EQ(raw->writes.size(), 1u);  // gathered into one write
    auto records = Records(raw->writes[0]);
    ASSERT_EQ(records.size(), 2u);
    // The original's 5 header bytes are left out of the sum: both new records bring their own
    // header, and the payloads alone must add up.
    EXPECT_EQ(records[0].size() + records[1].size(), rec.size() - 5);
    Bytes joined = records[0];
    joined.insert(joined.end(), records[1].begin(), records[1].end());
    EXPECT_EQ(joined, Bytes(rec.begin() + 5, rec.end()));
    // Turns the first payload's size back into an offset in the original record, namely that of
    // the first byte of the second piece. With the name at offset 100, the cut must fall on 100 to
    // 104.
    size_t cut = 5 + records[0].size();
    EXPECT_GE(cut, idx->Index);
    EXPECT_LT(cut, idx->Index + 5);  // inside "first"
    ASSERT_TRUE(WriteAll(c, rec));   // later writes pass unchanged
    EXPECT_EQ(raw->writes[1], rec);
  }
}

// The application data record (type 23) uses up the single inspection, so the hello behind it
// passes whole although both modes are on.
TEST(FragmentTest, FirstWriteNotAHelloPassesAndIsTheOnlyOneExamined) {
  auto raw = std::make_shared<RecordingConn>();
  ConnPtr c = NewConn(raw, nullptr, true, true, 1ms);
  Bytes other = {23, 3, 3, 0, 1, 9};
  Bytes rec = HelloRecord("a.test");
  ASSERT_TRUE(WriteAll(c, other));
  ASSERT_TRUE(WriteAll(c, rec));
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0], other);
  EXPECT_EQ(raw->writes[1], rec);
  // Asked after the first write: from then on the wrapper leaves writes as they are, and the flag
  // has to say so.
  EXPECT_TRUE(c->Caps().writer_replaceable);
}

TEST(FragmentTest, PacketModeOnOtherConnectionsSleepsBetweenPieces) {
  // The second round passes zero, which stands for the 500 ms default, so it takes at least half a
  // second.
  for (auto delay : {30ms, 0ms}) {
    auto raw = std::make_shared<RecordingConn>();
    ConnPtr c = NewConn(raw, nullptr, true, false, delay);
    Bytes rec = HelloRecord("name.test");
    ASSERT_TRUE(WriteAll(c, rec));
    ASSERT_EQ(raw->writes.size(), 2u);
    Bytes joined = raw->writes[0];
    joined.insert(joined.end(), raw->writes[1].begin(), raw->writes[1].end());
    // Without record mode no header is added, so the pieces joined must equal the input byte for
    // byte.
    EXPECT_EQ(joined, rec);
    auto want = delay.count() ? delay : std::chrono::milliseconds(kDefaultFallbackDelay);
    // Just the lower bound is tested, since a busy machine may stretch a sleep but cannot shorten
    // it.
    EXPECT_GE(raw->times[1] - raw->times[0], want);
  }
}

// Over TCP: the server reads the pieces as separate segments, in both modes, and the socket's
// no-delay setting is what it was before.
TEST(FragmentTest, TcpSegmentsAndRecords) {
  for (bool record : {false, true}) {
    auto ctx = kit::async::Context::Background();
    Bytes rec = HelloRecord("segment.test");
    std::vector<size_t> reads;
    Bytes received;
    int no_delay_before = -1, no_delay_after = -1;
    auto st = kit::async::RunSync(ctx, [&]() -> Task<Status> {
      auto ex = co_await boost::asio::this_coro::executor;
      KIT_CO_ASSIGN_OR_RETURN(
          auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
      auto accepted = boost::asio::co_spawn(ex, ln->Accept(), boost::asio::use_awaitable);
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr client, co_await kit::net::DialTcp(ctx, ln->Addr()));
      // The kernel completes the handshake for a listening socket, so the dial above can finish
      // before the accept is awaited.
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr server, co_await std::move(accepted));
      // The wrapper works on this same socket, so reading the option here and again after the
      // write shows whether it was put back.
      int fd = client->Caps().native->NativeHandle();
      socklen_t len = sizeof(int);
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay_before, &len);
      ConnPtr c = NewConn(client, ctx, true, record, 100ms);
      // The reader writes into the test's locals: it has ended before they are read, also when
      // the write fails.
      auto reader = [&]() -> Task<Status> {
        std::array<std::byte, 4096> buf;
        // Record mode adds one 5-byte header for the second record; without counting it the reader
        // would stop before the end.
        while (received.size() < rec.size() + (record ? 5 : 0)) {
          KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await server->Read(buf));
          reads.push_back(n);
          auto p = reinterpret_cast<const uint8_t*>(buf.data());
          received.insert(received.end(), p, p + n);
        }
        co_return kit::Ok();
      };
      // The reader starts ahead of the write. If it came later, both segments could already lie in
      // the socket buffer and come out of a single read.
      kit::async::TaskGroup reading;
      KIT_CO_TRY(co_await reading.Spawn(reader()));
      const Status wrote = co_await c->Write(std::as_bytes(std::span(rec)));
      if (!wrote) server->Close();  // ends a read that waits for what never comes
      const Status all_read = co_await qv::testing::Join(reading);
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay_after, &len);
      // Closing comes after the second getsockopt, which needs the descriptor open.
      c->Close();
      server->Close();
      ln->Close();
      // The write's error goes first: when the write fails, the server is closed above, and the
      // reader's error is a mere consequence.
      KIT_CO_TRY(wrote);
      co_return all_read;
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(reads.size(), 2u) << "record mode " << record;
    if (record) {
      auto records = Records(received);
      ASSERT_EQ(records.size(), 2u);
      // With both modes on, the segment border falls on the record border. A first payload of 200
      // bytes must give a first read of 205.
      EXPECT_EQ(reads[0], records[0].size() + 5);
    } else {
      EXPECT_EQ(received, rec);
    }
    EXPECT_EQ(no_delay_after, no_delay_before);
  }
}

// With no option set the same pointer comes back, so unaffected connections carry no extra layer.
// With the record option the wrapper names the raw connection as its upstream, and a hello arrives
// as two records.
TEST(FragmentTest, RouteOptionsChooseTheWrap) {
  auto raw = std::make_shared<RecordingConn>();
  adapter::InboundContext md;
  EXPECT_EQ(ForRoute(raw, nullptr, md).get(), raw.get());
  md.tls_record_fragment = true;
  ConnPtr wrapped = ForRoute(raw, nullptr, md);
  EXPECT_NE(wrapped.get(), raw.get());
  EXPECT_EQ(wrapped->Caps().upstream, raw.get());
  ASSERT_TRUE(WriteAll(wrapped, HelloRecord("route.test")));
  EXPECT_EQ(Records(raw->writes[0]).size(), 2u);
}

}  // namespace
}  // namespace pelorix::common::tlsfragment
