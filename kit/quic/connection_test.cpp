// Our client against our server over loopback UDP: the handshake, a stream echoed both ways
// with equal digests while a key update happens, datagrams both ways, equal exporter values,
// the controller's calls, the path MTU and losses.
#include "kit/quic/connection_test.h"

#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <random>

#include "kit/quic/newreno.h"

namespace kit::quic {
namespace {

using namespace loopback;

std::vector<uint8_t> Sha256(std::span<const uint8_t> d) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Counts what the connection calls, and passes everything on to NewReno.
class CountingController final : public CongestionController {
 public:
  explicit CountingController(std::unique_ptr<CongestionController> inner)
      : inner_(std::move(inner)) {}
  bool CanSend(int64_t b) override { return inner_->CanSend(b); }
  int64_t GetCongestionWindow() override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(int64_t now) override { return inner_->HasPacingBudget(now); }
  bool InRecovery() override { return inner_->InRecovery(); }
  bool InSlowStart() override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnCongestionEvent(int64_t pn, int64_t b, int64_t p) override {
    inner_->OnCongestionEvent(pn, b, p);
  }
  void OnPacketAcked(int64_t pn, int64_t b, int64_t p, int64_t t) override {
    ++acked;
    inner_->OnPacketAcked(pn, b, p, t);
  }
  void OnPacketSent(int64_t t, int64_t f, int64_t pn, int64_t b, bool r) override {
    if (!rtt_first) order_ok = false;
    ++sent;
    inner_->OnPacketSent(t, f, pn, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { inner_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(int64_t b) override {
    max_datagram = b;
    inner_->SetMaxDatagramSize(b);
  }
  void SetRTTStatsProvider(const RTTStats* s) override {
    rtt_first = true;
    inner_->SetRTTStatsProvider(s);
  }
  int64_t TimeUntilSend(int64_t f) override { return inner_->TimeUntilSend(f); }
  void OnCongestionEventEx(int64_t p, int64_t t, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    ++events;
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i].packet_number <= a[i - 1].packet_number) order_ok = false;
    }
    inner_->OnCongestionEventEx(p, t, a, l);
  }

  // Atomic: a connection of an earlier test may still be ending on its loop.
  static inline std::atomic<int> sent = 0, acked = 0, events = 0;
  static inline std::atomic<int64_t> max_datagram = 0;
  static inline std::atomic<bool> rtt_first = false, order_ok = true;

 private:
  std::unique_ptr<CongestionController> inner_;
};

// Remembers the largest datagram written through it, and drops those above `path_mtu` (a path
// that carries no larger ones).
class SizeWatch final : public net::PacketConn {
 public:
  explicit SizeWatch(net::PacketConnPtr inner, size_t path_mtu = 65535)
      : inner_(std::move(inner)), path_mtu_(path_mtu) {}
  Task<Result<net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    co_return co_await inner_->ReadFrom(buf);
  }
  Task<Status> WriteTo(std::span<const std::byte> buf, const net::Socksaddr& to) override {
    if (buf.size() > largest) largest = buf.size();
    if (buf.size() > path_mtu_) {
      ++dropped;
      co_return Ok();
    }
    co_return co_await inner_->WriteTo(buf, to);
  }
  void Close() override { inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  // Atomic: a connection of an earlier test may still be ending on its loop.
  static inline std::atomic<size_t> largest = 0, dropped = 0;

 private:
  net::PacketConnPtr inner_;
  size_t path_mtu_;
};

// A peer that never answers: the handshake's own idle time-out ends the dial, before the much
// later end of the dial's context, and says so.
TEST_F(ConnectionTest, HandshakeIdleTimeoutEndsADialToASilentPeer) {
  Config ccfg = ClientConfig();
  ccfg.handshake_idle_timeout = std::chrono::milliseconds(300);
  ccfg.idle_timeout = std::chrono::seconds(600);
  auto st = async::RunSync(nullptr, [&]() -> Task<Status> {
    auto ex = co_await asio::this_coro::executor;
    auto silent = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    auto cu = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    if (!silent || !cu) co_return Fail(Error("udp"));
    auto ctx = async::WithTimeout(async::Context::Background(), std::chrono::seconds(600));
    auto dialled = co_await Connection::Dial(ctx, *cu, (*silent)->LocalAddr(), ccfg);
    if (dialled) co_return Fail(Error("a silent peer completed a handshake"));
    EXPECT_EQ(dialled.error().Message(), "quic: handshake timed out");
    EXPECT_FALSE(ctx->Done());
    (*silent)->Close();
    co_return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// (The idle time-out and keep-alive run on a manual clock in timers_test.cpp.)
TEST_F(ConnectionTest, StreamsDatagramsAndKeyUpdate) {
  Config scfg = ServerConfig();
  Config ccfg = ClientConfig();
  auto st = async::RunSync(nullptr, [&]() -> Task<Status> {
    auto ex = co_await asio::this_coro::executor;
    auto su = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    auto cu = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    if (!su || !cu) co_return Fail(Error("udp"));
    const net::Socksaddr server_addr = (*su)->LocalAddr();
    auto listener = Listener::Listen(ex, *su, scfg);
    if (!listener) co_return Fail(listener.error());

    ConnectionPtr server_conn;
    auto server = [&]() -> Task<void> {
      auto c = co_await (*listener)->Accept(nullptr);
      CO_ASSERT(c);
      server_conn = *c;
      auto s = co_await (*c)->AcceptStream(nullptr);
      CO_ASSERT(s);
      // Echo the stream, and the first datagram.
      auto d = co_await (*c)->ReceiveDatagram(nullptr);
      CO_ASSERT(d);
      EXPECT_TRUE((*c)->SendDatagram(*d));
      std::vector<std::byte> buf(64 * 1024);
      for (;;) {
        auto n = co_await (*s)->Read(buf);
        if (!n) {
          EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
          break;
        }
        auto w = co_await (*s)->Write(std::span(buf).first(*n));
        CO_ASSERT(w);
      }
      EXPECT_TRUE((*s)->CloseWrite());
    };

    ConnectionPtr client_conn;
    auto client = [&]() -> Task<void> {
      auto c = co_await Connection::Dial(nullptr, *cu, server_addr, ccfg);
      CO_ASSERT(c);
      client_conn = *c;
      EXPECT_EQ((*c)->TlsState().negotiated_protocol, "test");
      auto s = co_await (*c)->OpenStream(nullptr);
      CO_ASSERT(s);
      std::vector<uint8_t> data(8 << 20);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
      EXPECT_TRUE((*c)->SendDatagram(std::vector<uint8_t>{'h', 'i'}));
      std::vector<uint8_t> echoed;
      auto writer = [&]() -> Task<void> {
        const size_t half = data.size() / 2;
        auto w = co_await (*s)->Write(std::as_bytes(std::span(data).first(half)));
        CO_ASSERT(w);
        w = co_await (*s)->Write(std::as_bytes(std::span(data).subspan(half)));
        CO_ASSERT(w);
        EXPECT_TRUE((*s)->CloseWrite());
      };
      auto reader = [&]() -> Task<void> {
        std::vector<std::byte> buf(64 * 1024);
        for (;;) {
          auto n = co_await (*s)->Read(buf);
          if (!n) {
            EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
            break;
          }
          auto* p = reinterpret_cast<const uint8_t*>(buf.data());
          // Once data flows back the handshake is confirmed: a key update may start.
          if (echoed.size() < (1u << 20) && echoed.size() + *n >= (1u << 20)) {
            EXPECT_TRUE((*c)->InitiateKeyUpdate());
          }
          echoed.insert(echoed.end(), p, p + *n);
        }
      };
      auto dgram = [&]() -> Task<void> {
        auto d = co_await (*c)->ReceiveDatagram(nullptr);
        CO_ASSERT(d);
        EXPECT_EQ(std::string(d->begin(), d->end()), "hi");
      };
      co_await (writer() && reader() && dgram());
      EXPECT_EQ(echoed.size(), data.size());
      EXPECT_EQ(Sha256(echoed), Sha256(data));
    };
    co_await (server() && client());
    if (!client_conn || !server_conn) co_return Fail(Error("no connection"));
    auto a = client_conn->ExportKeyingMaterial("EXPORTER-x", {}, 32);
    auto b = server_conn->ExportKeyingMaterial("EXPORTER-x", {}, 32);
    EXPECT_TRUE(a && b && *a == *b);
    EXPECT_GE(server_conn->Stats().key_updates, 1u);
    EXPECT_GE(client_conn->Stats().key_updates, 1u);
    // The client's close reaches the server with its code.
    client_conn->Close(7, "done");
    auto ended = co_await server_conn->Wait(nullptr);
    if (!ended) co_return Fail(ended.error());
    const CloseInfo& si = *ended;
    EXPECT_TRUE(si.remote && si.application) << si.reason;
    EXPECT_EQ(si.code, 7u);
    (*listener)->Close();
    co_return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(ConnectionTest, ControllerReplacedAfterHandshakeAndDatagramSizeCapped) {
  Config ccfg = ClientConfig();
  ccfg.max_udp_payload = 1300;
  WithPair(
      ccfg, ServerConfig(),
      [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
        client->SetCongestionController(std::make_unique<CountingController>(NewNewReno()));
        EXPECT_TRUE(CountingController::rtt_first.load());
        EXPECT_GE(CountingController::max_datagram.load(), 1200);
        const size_t total = co_await SendOneStream(client, server, 1 << 20, std::byte{7});
        EXPECT_EQ(total, size_t{1} << 20);
        // The path MTU probe found the caller's cap, and the new controller heard of it.
        EXPECT_EQ(client->Stats().max_datagram_size, 1300u);
        EXPECT_EQ(CountingController::max_datagram.load(), 1300);
      },
      [](net::PacketConnPtr pc) { return std::make_shared<SizeWatch>(std::move(pc)); });
  EXPECT_GT(CountingController::sent.load(), 100);
  EXPECT_GT(CountingController::acked.load(), 100);
  EXPECT_GT(CountingController::events.load(), 0);
  EXPECT_TRUE(CountingController::order_ok.load());
  EXPECT_LE(SizeWatch::largest.load(), 1300u);
  EXPECT_GE(SizeWatch::largest.load(), 1200u);
}

TEST_F(ConnectionTest, PathMtuFoundBelowTheCallersCap) {
  SizeWatch::largest = SizeWatch::dropped = 0;
  Config ccfg = ClientConfig();
  ccfg.max_udp_payload = 1452;
  WithPair(
      ccfg, ServerConfig(),
      [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
        const size_t total = co_await SendOneStream(client, server, 2 << 20, std::byte{9});
        EXPECT_EQ(total, size_t{2} << 20);
        // 1452 and 1400 were lost on the way; 1350 got through.
        EXPECT_EQ(client->Stats().max_datagram_size, 1350u);
        EXPECT_EQ(client->Stats().packets_lost, 0u);
      },
      [](net::PacketConnPtr pc) { return std::make_shared<SizeWatch>(std::move(pc), 1370); });
  EXPECT_EQ(SizeWatch::dropped.load(), 2u);
}

// Drops a share of the datagrams in both directions (a fixed sequence).
class Lossy final : public net::PacketConn {
 public:
  Lossy(net::PacketConnPtr inner, int percent) : inner_(std::move(inner)), percent_(percent) {}
  Task<Result<net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto p = co_await inner_->ReadFrom(buf);
      if (!p || !Drop()) co_return p;
    }
  }
  Task<Status> WriteTo(std::span<const std::byte> buf, const net::Socksaddr& to) override {
    if (Drop()) co_return Ok();
    co_return co_await inner_->WriteTo(buf, to);
  }
  void Close() override { inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  bool Drop() { return static_cast<int>(rng_() % 100) < percent_; }
  net::PacketConnPtr inner_;
  int percent_;
  std::minstd_rand rng_{7};
};

// Both directions lose 3 % of their datagrams (the handshake's too): 24 echoed streams, one
// after another, still arrive whole, and every stream's end is delivered (a stream's tail lost
// after its FIN was acknowledged is sent again).
TEST_F(ConnectionTest, EchoThroughLoss) {
  WithPair(
      ClientConfig(), ServerConfig(),
      [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
        constexpr int kStreams = 24;
        std::vector<uint8_t> data(128 << 10);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
        auto echo = [&]() -> Task<void> {
          for (int k = 0; k < kStreams; ++k) {
            auto in = co_await server->AcceptStream(nullptr);
            if (!in) co_return;
            std::vector<std::byte> buf(65536);
            for (;;) {
              auto n = co_await (*in)->Read(buf);
              if (!n) break;
              if (!co_await (*in)->Write(std::span(buf).first(*n))) co_return;
            }
            EXPECT_TRUE((*in)->CloseWrite());
          }
        };
        auto client_side = [&]() -> Task<int> {
          int whole = 0;
          for (int k = 0; k < kStreams; ++k) {
            auto s = co_await client->OpenStream(nullptr);
            if (!s) co_return whole;
            auto writer = [&]() -> Task<void> {
              EXPECT_TRUE(co_await (*s)->Write(std::as_bytes(std::span(data))));
              EXPECT_TRUE((*s)->CloseWrite());
            };
            auto reader = [&]() -> Task<std::vector<uint8_t>> {
              std::vector<uint8_t> got;
              std::vector<std::byte> buf(65536);
              for (;;) {
                auto n = co_await (*s)->Read(buf);
                if (!n) break;
                auto* p = reinterpret_cast<const uint8_t*>(buf.data());
                got.insert(got.end(), p, p + *n);
              }
              co_return got;
            };
            std::vector<uint8_t> got = co_await (writer() && reader());
            if (got == data) ++whole;
          }
          co_return whole;
        };
        int whole = co_await (echo() && client_side());
        EXPECT_EQ(whole, kStreams);
        EXPECT_GT(client->Stats().packets_lost, 0u);
      },
      [](net::PacketConnPtr pc) { return std::make_shared<Lossy>(std::move(pc), 3); });
}

// Waits that end with a context: a dial to a peer that never answers, and an accept that
// nobody dials. Their loop goes away (its runtime destroyed, the waits' coroutines with it)
// before the context ends: the end then finds nothing to wake, and nothing is posted into the
// destroyed loop.
TEST_F(QuicTlsTest, ContextEndingAfterTheLoopIsGone) {
  using Wait = std::function<Task<void>(async::Executor, async::ContextPtr)>;
  const struct {
    const char* name;
    Wait wait;
  } cases[] = {
      {"dial",
       [](async::Executor ex, async::ContextPtr ctx) -> Task<void> {
         auto silent = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
         auto pc = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
         if (!silent || !pc) co_return;
         (void)co_await Connection::Dial(ctx, *pc, (*silent)->LocalAddr(), ClientConfig());
       }},
      {"accept",
       [](async::Executor ex, async::ContextPtr ctx) -> Task<void> {
         auto pc = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
         if (!pc) co_return;
         auto l = Listener::Listen(ex, *pc, ServerConfig());
         if (!l) co_return;
         (void)co_await (*l)->Accept(ctx);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ctx = async::WithCancel(async::Context::Background());
    {
      async::Runtime rt(1);
      const async::Executor ex = rt.ExecutorAt(0);
      std::promise<void> waiting;
      async::Spawn(ex,
                   [](Wait wait, async::Executor ex, async::ContextPtr ctx,
                      std::promise<void>& waiting) -> Task<void> {
                     asio::co_spawn(ex, wait(ex, ctx), asio::detached);
                     // The wait above ran up to its first suspension before these turns of the
                     // loop.
                     for (int i = 0; i < 4; ++i)
                       co_await asio::post(ex, asio::use_awaitable_t<async::Executor>());
                     waiting.set_value();
                   }(k.wait, ex, ctx, waiting));
      waiting.get_future().wait();
    }
    ctx->Cancel();
  }
}

}  // namespace
}  // namespace kit::quic
