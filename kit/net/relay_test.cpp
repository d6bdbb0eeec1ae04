#include "kit/net/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/loop_work.h"
#include "kit/base/bytes.h"
#include "kit/base/sanitizer.h"
#include "kit/net/test_util.h"

#if defined(KIT_SANITIZE_ADDRESS) || defined(KIT_SANITIZE_THREAD)
// The sanitizers' allocator keeps the heap; their runtime answers for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kit::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::Loops;
using testing::Pair;
using testing::TcpPair;

#if defined(KIT_SANITIZE_THREAD)
constexpr uint64_t kBig = 64ull << 20;  // ThreadSanitizer is slow; the paths are the same
#else
constexpr uint64_t kBig = 1ull << 30;
#endif
constexpr uint64_t kBack = 16ull << 20;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::span<const std::byte> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes `total` pseudo-random bytes, then half-closes; returns their SHA-256.
Task<Result<std::string>> Send(ConnPtr c, uint64_t total, uint64_t seed) {
  Sha256 sha;
  std::vector<uint64_t> chunk(128 * 1024 / 8);
  uint64_t x = seed | 1;
  for (uint64_t sent = 0; sent < total;) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    auto bytes =
        std::as_bytes(std::span(chunk))
            .first(static_cast<size_t>(std::min<uint64_t>(total - sent, chunk.size() * 8)));
    sha.Update(bytes);
    KIT_CO_TRY(co_await c->Write(bytes));
    sent += bytes.size();
  }
  KIT_CO_TRY(c->CloseWrite());
  co_return sha.Hex();
}

struct Received {
  uint64_t bytes = 0;
  std::string sha;
};

// Reads until end of stream; returns the count and SHA-256.
Task<Result<Received>> Receive(ConnPtr c) {
  Sha256 sha;
  std::vector<std::byte> buf(256 * 1024);
  Received out;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return Fail(n.error());
    }
    sha.Update(std::span(buf).first(*n));
    out.bytes += *n;
  }
  out.sha = sha.Hex();
  co_return out;
}

struct Counters {
  std::atomic<uint64_t> up{0}, down{0};
  RelayOptions Options(bool splice) {
    RelayOptions o;
    o.allow_splice = splice;
    o.on_bytes = [this](bool a_to_b, size_t n) { (a_to_b ? up : down) += n; };
    return o;
  }
};

// source <-> [a relay b] <-> sink, with the source, relay and sink on loops 0, 1, 2 (mod the
// number of loops).
struct Chain {
  Pair left, right;  // left.client = source, left.server = a; right.client = b, right.server = sink
  static Chain Make(Loops& loops) {
    Chain ch;
    auto l = loops.Run(0, TcpPair(loops.At(1)));
    auto r = loops.Run(1, TcpPair(loops.At(2)));
    EXPECT_TRUE(l && r);
    if (l) ch.left = *l;
    if (r) ch.right = *r;
    return ch;
  }
  ConnPtr source() { return left.client; }
  ConnPtr sink() { return right.server; }
};

struct BigCase {
  bool splice;
  size_t loops;
};

class RelayBigTest : public ::testing::TestWithParam<BigCase> {};

// A large transfer one way and a smaller one back at the same time, across loops: both arrive
// intact, the relay ends cleanly and its byte counts are exact.
TEST_P(RelayBigTest, TransfersIntactBothWays) {
  Loops loops(GetParam().loops);
  Chain ch = Chain::Make(loops);
  ASSERT_TRUE(ch.source() && ch.sink());
  Counters counters;
  auto relay = asio::co_spawn(
      loops.At(1), Relay(ch.left.server, ch.right.client, counters.Options(GetParam().splice)),
      asio::use_future);
  auto sent = asio::co_spawn(loops.At(0), Send(ch.source(), kBig, 42), asio::use_future);
  auto got_back = asio::co_spawn(loops.At(0), Receive(ch.source()), asio::use_future);
  auto got = asio::co_spawn(loops.At(2), Receive(ch.sink()), asio::use_future);
  auto sent_back = asio::co_spawn(loops.At(2), Send(ch.sink(), kBack, 7), asio::use_future);

  auto s = sent.get();
  auto g = got.get();
  auto sb = sent_back.get();
  auto gb = got_back.get();
  auto st = relay.get();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(sb) << sb.error().Message();
  ASSERT_TRUE(gb) << gb.error().Message();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(g->bytes, kBig);
  EXPECT_EQ(g->sha, *s);
  EXPECT_EQ(gb->bytes, kBack);
  EXPECT_EQ(gb->sha, *sb);
  EXPECT_EQ(counters.up.load(), kBig);
  EXPECT_EQ(counters.down.load(), kBack);
  ch.source()->Close();
  ch.sink()->Close();
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayBigTest,
                         ::testing::Values(BigCase{true, 1}, BigCase{true, 4}, BigCase{false, 1},
                                           BigCase{false, 4}),
                         [](const auto& info) {
                           return std::string(info.param.splice ? "Splice" : "Copy") +
                                  std::to_string(info.param.loops) + "Loops";
                         });

class RelayEndTest : public ::testing::TestWithParam<bool> {};

// Each side half-closes in turn; the other direction keeps flowing until it ends too.
TEST_P(RelayEndTest, HalfCloseEitherSideFirst) {
  const bool splice = GetParam();
  for (bool source_first : {true, false}) {
    SCOPED_TRACE(source_first ? "source ends first" : "sink ends first");
    Loops loops(1);
    Chain ch = Chain::Make(loops);
    ASSERT_TRUE(ch.source() && ch.sink());
    Counters counters;
    auto relay = asio::co_spawn(loops.At(0),
                                Relay(ch.left.server, ch.right.client, counters.Options(splice)),
                                asio::use_future);
    ConnPtr first = source_first ? ch.source() : ch.sink();
    ConnPtr second = source_first ? ch.sink() : ch.source();
    auto result = loops.Run(0, [&]() -> Task<Result<std::string>> {
      // The first side says its piece and ends its writing...
      KIT_CO_TRY(co_await first->Write(AsBytes("question")));
      KIT_CO_TRY(first->CloseWrite());
      // ...the second reads it to the end, then answers and ends too.
      auto q = co_await Receive(second);
      if (!q) co_return Fail(q.error());
      if (q->bytes != 8) co_return Fail(Errorf("got {} bytes", q->bytes));
      KIT_CO_TRY(co_await second->Write(AsBytes("answer!")));
      KIT_CO_TRY(second->CloseWrite());
      std::string answer(7, '\0');
      size_t got = 0;
      while (got < answer.size()) {
        auto n = co_await first->Read(std::as_writable_bytes(std::span(answer)).subspan(got));
        if (!n) co_return Fail(n.error());
        got += *n;
      }
      std::byte extra[1];
      auto end = co_await first->Read(extra);
      if (end || !Is(end.error(), ErrEOF)) co_return Fail(Error("no end of stream after answer"));
      co_return answer;
    }());
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(*result, "answer!");
    auto st = relay.get();
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(counters.up.load(), source_first ? 8u : 7u);
    EXPECT_EQ(counters.down.load(), source_first ? 7u : 8u);
    ch.source()->Close();
    ch.sink()->Close();
  }
}

// A reset is an ordinary ending: the relay returns success and closes the other side, whose peer
// then sees its stream end.
TEST_P(RelayEndTest, ResetEndsRelayAndClosesOtherSide) {
  Loops loops(1);
  Chain ch = Chain::Make(loops);
  ASSERT_TRUE(ch.source() && ch.sink());
  Counters counters;
  auto relay = asio::co_spawn(loops.At(0),
                              Relay(ch.left.server, ch.right.client, counters.Options(GetParam())),
                              asio::use_future);
  auto result = loops.Run(0, [&]() -> Task<Status> {
    linger lg{1, 0};
    int fd = ch.source()->Caps().native->NativeHandle();
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ch.source()->Close();  // sends a reset
    auto r = co_await Receive(ch.sink());
    if (r) co_return Ok();
    co_return IsOrdinaryEnding(r.error()) ? Ok() : Fail(r.error());
  }());
  EXPECT_TRUE(result) << result.error().Message();
  auto st = relay.get();
  EXPECT_TRUE(st) << st.error().Message();
  ch.sink()->Close();
}

// Ending the relayed connection's context closes both sides; the relay returns without failure.
TEST_P(RelayEndTest, ContextEndClosesBothSides) {
  Loops loops(2);
  Chain ch = Chain::Make(loops);
  ASSERT_TRUE(ch.source() && ch.sink());
  Counters counters;
  RelayOptions o = counters.Options(GetParam());
  o.ctx = async::WithCancel(async::Context::Background());
  auto relay =
      asio::co_spawn(loops.At(1), Relay(ch.left.server, ch.right.client, o), asio::use_future);
  auto sink_end = asio::co_spawn(loops.At(0), Receive(ch.sink()), asio::use_future);
  auto source_end = asio::co_spawn(loops.At(0), Receive(ch.source()), asio::use_future);
  o.ctx->Cancel();  // from this thread, not a loop
  EXPECT_TRUE(relay.get());
  auto s = sink_end.get();
  auto src = source_end.get();
  // Both far ends see their streams end (cleanly or by reset).
  EXPECT_TRUE(s || IsOrdinaryEnding(s.error()));
  EXPECT_TRUE(src || IsOrdinaryEnding(src.error()));
  ch.source()->Close();
  ch.sink()->Close();
}

// Writes `total` bytes of `byte` in calls of `block_size` bytes.
Task<Status> SendConstant(ConnPtr c, size_t total, size_t block_size, char byte) {
  std::vector<std::byte> block(block_size, static_cast<std::byte>(byte));
  for (size_t sent = 0; sent < total; sent += block.size()) {
    KIT_CO_TRY(co_await c->Write(block));
  }
  co_return Ok();
}

Task<Result<std::string>> ReceiveAll(ConnPtr c) {
  std::string out;
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Another task writes to a relayed connection while the relay moves data into it: its bytes
// arrive whole, never cut by the relay's.
TEST_P(RelayEndTest, WriterBesideRelayStaysWhole) {
  constexpr size_t kBulk = 32 << 20, kMarker = 1 << 20;
  Loops loops(1);
  Chain ch = Chain::Make(loops);
  ASSERT_TRUE(ch.source() && ch.sink());
  Counters counters;
  auto relay = asio::co_spawn(loops.At(0),
                              Relay(ch.left.server, ch.right.client, counters.Options(GetParam())),
                              asio::use_future);
  auto got = asio::co_spawn(loops.At(0), ReceiveAll(ch.sink()), asio::use_future);
  auto bulk = asio::co_spawn(loops.At(0), SendConstant(ch.source(), kBulk, 256 << 10, 'a'),
                             asio::use_future);
  // One call: its megabyte must arrive in one piece.
  auto marker = asio::co_spawn(loops.At(0), SendConstant(ch.right.client, kMarker, kMarker, 'M'),
                               asio::use_future);
  EXPECT_TRUE(marker.get());
  EXPECT_TRUE(bulk.get());
  loops.Run(0, [&]() -> Task<void> {
    (void)ch.source()->CloseWrite();
    co_return;
  }());
  auto data = got.get();
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->size(), kBulk + kMarker);
  auto first = data->find('M');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(data->find_first_not_of('M', first), first + kMarker);
  EXPECT_EQ(data->find('M', first + kMarker), std::string::npos);
  ch.sink()->Close();
  ch.source()->Close();
  EXPECT_TRUE(relay.get());
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

size_t OpenDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

// Runs a short exchange both ways through the relay of `ch`.
Task<Status> PingPong(Chain& ch) {
  KIT_CO_TRY(co_await ch.source()->Write(AsBytes("ping")));
  std::byte buf[4];
  for (size_t got = 0; got < 4;) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await ch.sink()->Read(std::span(buf).subspan(got)));
    got += n;
  }
  KIT_CO_TRY(co_await ch.sink()->Write(AsBytes("pong")));
  for (size_t got = 0; got < 4;) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await ch.source()->Read(std::span(buf).subspan(got)));
    got += n;
  }
  co_return Ok();
}

// Connections that moved data and went quiet hold no pipes: the descriptors are the sockets and
// a small pool of the loop's idle pipes.
TEST(RelayPipeTest, IdleConnectionsHoldNoPipes) {
  constexpr size_t kConnections = 64;
  constexpr size_t kPoolBound = 2 * 16;
  Loops loops(1);
  const size_t before = OpenDescriptors();
  std::vector<Chain> chains;
  std::vector<std::future<Status>> relays;
  for (size_t i = 0; i < kConnections; ++i) {
    chains.push_back(Chain::Make(loops));
    ASSERT_TRUE(chains.back().source() && chains.back().sink());
    relays.push_back(asio::co_spawn(loops.At(0),
                                    Relay(chains.back().left.server, chains.back().right.client),
                                    asio::use_future));
  }
  for (auto& ch : chains) ASSERT_TRUE(loops.Run(0, PingPong(ch)));
  EXPECT_LE(OpenDescriptors(), before + 4 * kConnections + kPoolBound);
  for (auto& ch : chains) {
    loops.Run(0, [&]() -> Task<void> {
      ch.source()->Close();
      ch.sink()->Close();
      co_return;
    }());
  }
  for (auto& r : relays) EXPECT_TRUE(r.get());
}

// What a loop shows it has waiting besides a bulk copy (async/loop_work.h), so that a copy
// whose source never runs dry lets it run: its connections until a relay copies them, and a
// listener of its with a connection to accept.
TEST(RelayTurnTest, LoopShowsSetupAndPendingAccepts) {
  Loops loops(3);
  Chain ch = Chain::Make(loops);  // a and b on loop 1
  ASSERT_TRUE(ch.source() && ch.sink());
  const auto loop = loops.At(1);
  EXPECT_TRUE(async::OthersWaiting(loop)) << "a and b are being set up";
  auto relay = asio::co_spawn(loop, Relay(ch.left.server, ch.right.client), asio::use_future);
  ASSERT_TRUE(loops.Run(0, PingPong(ch)));
  EXPECT_FALSE(async::OthersWaiting(loop)) << "a and b are copied in bulk";

  auto ln = ListenTcp(loop, Socksaddr(IpAddr::Loopback4(), 0));
  ASSERT_TRUE(ln);
  EXPECT_FALSE(async::OthersWaiting(loop)) << "nobody to accept";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*ln)->Addr().Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  EXPECT_TRUE(async::OthersWaiting(loop)) << "a connection to accept";
  auto accepted = loops.Run(1, (*ln)->Accept());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(async::OthersWaiting(loop)) << "the accepted connection is being set up";
  accepted->reset();
  EXPECT_FALSE(async::OthersWaiting(loop)) << "gone";

  (*ln)->Close();
  ::close(fd);
  ch.source()->Close();
  ch.sink()->Close();
  EXPECT_TRUE(relay.get());
}

// Bytes of heap in use by the process.
int64_t HeapInUse() {
#if defined(KIT_SANITIZE_ADDRESS) || defined(KIT_SANITIZE_THREAD)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

class RelayIdleTest : public ::testing::TestWithParam<bool> {};

// Relays that moved data both ways and went quiet hold no copy buffer: each takes less than half
// of what one buffer would be.
TEST_P(RelayIdleTest, IdleRelaysHoldNoBuffers) {
  constexpr size_t kConnections = 64;
  const bool splice = GetParam();
  Loops loops(1);
  std::vector<Chain> chains;
  std::vector<std::future<Status>> relays;
  chains.reserve(kConnections + 1);
  relays.reserve(kConnections + 1);
  auto add = [&] {
    chains.push_back(Chain::Make(loops));
    Chain& ch = chains.back();
    ASSERT_TRUE(ch.source() && ch.sink());
    RelayOptions o;
    o.allow_splice = splice;
    relays.push_back(
        asio::co_spawn(loops.At(0), Relay(ch.left.server, ch.right.client, o), asio::use_future));
    ASSERT_TRUE(loops.Run(0, PingPong(ch)));
  };
  // The first one fills the loop's buffer and pipe pools, which the others then share.
  add();
  const int64_t before = HeapInUse();
  for (size_t i = 0; i < kConnections; ++i) add();
  const int64_t per = (HeapInUse() - before) / static_cast<int64_t>(kConnections);
  EXPECT_LT(per, static_cast<int64_t>(RelayOptions{}.buffer_size / 2)) << per << " bytes each";
  for (auto& ch : chains) {
    loops.Run(0, [&]() -> Task<void> {
      ch.source()->Close();
      ch.sink()->Close();
      co_return;
    }());
  }
  for (auto& r : relays) EXPECT_TRUE(r.get());
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayIdleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

// Reads until end of stream; returns the count.
Task<Result<uint64_t>> Count(ConnPtr c) {
  std::vector<std::byte> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return total;
      co_return Fail(n.error());
    }
    total += *n;
  }
}

class RelayTurnTest : public ::testing::TestWithParam<bool> {};

// A source that never runs dry (a fast download through a busy relay) does not keep the relay's
// loop: a task queued on that loop while the bytes flow runs before the relay has moved much
// more (a few turns' worth; left alone, the burst would go on to the end of the transfer).
TEST_P(RelayTurnTest, BusyRelayLetsItsLoopServeOthers) {
  constexpr uint64_t kBytes = 64ull << 20;
  constexpr uint64_t kQueueAt = 4ull << 20;  // well into the transfer
  constexpr uint64_t kBound = 8ull << 20;
  // The relay is made slower than the source, so that the source always has bytes waiting.
  constexpr auto kRelayWork = std::chrono::microseconds(200);
  Loops loops(3);
  Chain ch = Chain::Make(loops);
  ASSERT_TRUE(ch.source() && ch.sink());
  const auto relay_loop = loops.At(1);
  // Touched on the relay's loop only; read once the relay has ended.
  uint64_t moved = 0;
  uint64_t queued_at = 0, ran_at = 0;
  RelayOptions o;
  o.allow_splice = GetParam();
  o.on_bytes = [&](bool a_to_b, size_t n) {
    if (!a_to_b) return;
    std::this_thread::sleep_for(kRelayWork);
    moved += n;
    if (queued_at == 0 && moved >= kQueueAt) {
      queued_at = moved;
      asio::post(relay_loop, [&] { ran_at = moved; });
    }
  };
  auto relay =
      asio::co_spawn(relay_loop, Relay(ch.left.server, ch.right.client, o), asio::use_future);
  auto got = asio::co_spawn(loops.At(2), Count(ch.sink()), asio::use_future);
  auto sent = loops.Run(0, [&]() -> Task<Status> {
    KIT_CO_TRY(co_await SendConstant(ch.source(), kBytes, 1 << 20, 'x'));
    co_return ch.source()->CloseWrite();
  }());
  ASSERT_TRUE(sent) << sent.error().Message();
  auto g = got.get();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(*g, kBytes);
  ch.source()->Close();
  ch.sink()->Close();
  EXPECT_TRUE(relay.get());
  ASSERT_GT(queued_at, 0u);
  ASSERT_GT(ran_at, 0u);
  EXPECT_LE(ran_at - queued_at, kBound) << "queued at " << queued_at << ", ran at " << ran_at;
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTurnTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

// Without a pipe to be had (the descriptor limit reached), the spliced relay copies through a
// buffer instead of dropping the connection.
TEST(RelayPipeTest, NoPipeFallsBackToCopy) {
  constexpr uint64_t kBytes = 8 << 20;
  Loops loops(1);  // a fresh loop thread: its pipe pool is empty
  {
    // The same road once with descriptors to spare, so that the sanitizers have checked its
    // types before descriptors run out (their checks need some).
    Chain warm = Chain::Make(loops);
    ASSERT_TRUE(warm.source() && warm.sink());
    auto relay = asio::co_spawn(
        loops.At(0), Relay(warm.left.server, warm.right.client, RelayOptions{}), asio::use_future);
    // As many bytes as below, so that writes outrun the socket buffers here too and wait.
    auto sent = asio::co_spawn(loops.At(0), Send(warm.source(), kBytes, 3), asio::use_future);
    auto got = asio::co_spawn(loops.At(0), Receive(warm.sink()), asio::use_future);
    ASSERT_TRUE(sent.get());
    ASSERT_TRUE(got.get());
    warm.source()->Close();
    warm.sink()->Close();
    ASSERT_TRUE(relay.get());
  }
  // The warm-up left a pipe in its loop's pool; a fresh loop thread has none.
  Loops fresh(1);
  Chain ch = Chain::Make(fresh);
  ASSERT_TRUE(ch.source() && ch.sink());
  Counters counters;
  auto relay =
      asio::co_spawn(fresh.At(0), Relay(ch.left.server, ch.right.client, counters.Options(true)),
                     asio::use_future);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  // One descriptor stays free, for the sanitizers' own file reads; a pipe needs two.
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  auto sent = asio::co_spawn(fresh.At(0), Send(ch.source(), kBytes, 3), asio::use_future);
  auto got = asio::co_spawn(fresh.At(0), Receive(ch.sink()), asio::use_future);
  auto s = sent.get();
  auto g = got.get();
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->bytes, kBytes);
  EXPECT_EQ(g->sha, *s);
  EXPECT_EQ(counters.up.load(), kBytes);
  ch.source()->Close();
  ch.sink()->Close();
  EXPECT_TRUE(relay.get());
}

}  // namespace
}  // namespace kit::net
