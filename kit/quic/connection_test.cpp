// Our client against our server over loopback UDP: the handshake, a stream echoed both ways
// with equal digests while a key update happens, datagrams both ways, equal exporter values,
// stream resets, and closes that carry their codes.
#include "kit/quic/connection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/quic/newreno.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/tls_server_config.h"

namespace kit::quic {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using qv::testing::TempDir;

std::vector<uint8_t> Sha256(std::span<const uint8_t> d) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = TempDir::Create("quic-conn");
    ASSERT_TRUE(d);
    dir_ = new TempDir(std::move(*d));
    auto st = qv::testing::WriteTestCertificates(*dir_ / "", "DNS:server.test");
    ASSERT_TRUE(st) << st.error().Message();
    auto tls = qv::testing::TlsServerConfigFromFiles(*dir_ / "srv.pem", *dir_ / "srv.key");
    ASSERT_TRUE(tls) << tls.error().Message();
    server_tls_ = *tls;
  }
  static void TearDownTestSuite() {
    server_tls_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  static Config ServerConfig() {
    auto c = std::make_shared<tls::ServerConfig>(*server_tls_);
    c->alpn = {"test"};
    Config cfg;
    cfg.tls_server = c;
    return cfg;
  }
  static Config ClientConfig() {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "server.test";
    c->insecure = true;
    c->alpn = {"test"};
    Config cfg;
    cfg.tls_client = c;
    return cfg;
  }

  // Runs `body` with a client connection and the server's side of it, over loopback UDP; the
  // client's socket is wrapped by `wrap` when given.
  using Body = std::function<Task<void>(ConnectionPtr client, ConnectionPtr server)>;
  static void WithPair(Config ccfg, Config scfg, Body body,
                       std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap = nullptr) {
    auto st = async::RunSync(nullptr, [&]() -> Task<Status> {
      auto ex = co_await asio::this_coro::executor;
      auto su = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
      auto cu = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
      if (!su || !cu) co_return Fail(Error("udp"));
      const net::Socksaddr server_addr = (*su)->LocalAddr();
      KIT_CO_ASSIGN_OR_RETURN(auto listener, Listener::Listen(ex, *su, scfg));
      net::PacketConnPtr client_pc = wrap ? wrap(*cu) : *cu;
      ConnectionPtr server;
      auto accept = [&]() -> Task<void> {
        auto c = co_await listener->Accept(nullptr);
        if (c) server = *c;
      };
      auto dial = [&]() -> Task<Result<ConnectionPtr>> {
        co_return co_await Connection::Dial(nullptr, client_pc, server_addr, ccfg);
      };
      auto client = co_await (dial() && accept());
      if (!client) co_return Fail(client.error());
      if (!server) co_return Fail(Error("no server connection"));
      co_await body(*client, server);
      (*client)->Close();
      server->Close();
      listener->Close();
      co_return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  static inline TempDir* dir_ = nullptr;
  // The test certificate and key (released with the folder).
  static inline std::shared_ptr<tls::ServerConfig> server_tls_;
};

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

  static inline int sent = 0, acked = 0, events = 0;
  static inline int64_t max_datagram = 0;
  static inline bool rtt_first = false, order_ok = true;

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
    largest = std::max(largest, buf.size());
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
  static inline size_t largest = 0, dropped = 0;

 private:
  net::PacketConnPtr inner_;
  size_t path_mtu_;
};

#define CO_ASSERT(c)                     \
  do {                                   \
    if (!(c)) {                          \
      ADD_FAILURE() << "failed: " << #c; \
      co_return;                         \
    }                                    \
  } while (0)

// Writes `bytes` bytes of `fill` on a stream the client opens and half-closes, while the server
// accepts that stream and reads it to its end; the count the server read.
Task<size_t> SendOneStream(ConnectionPtr client, ConnectionPtr server, size_t bytes,
                           std::byte fill) {
  auto s = co_await client->OpenStream(nullptr);
  if (!s) {
    ADD_FAILURE() << "open: " << s.error().Message();
    co_return 0;
  }
  const std::vector<std::byte> data(bytes, fill);
  auto writer = [&]() -> Task<void> {
    EXPECT_TRUE(co_await (*s)->Write(data));
    EXPECT_TRUE((*s)->CloseWrite());
  };
  auto reader = [&]() -> Task<size_t> {
    auto in = co_await server->AcceptStream(nullptr);
    size_t total = 0;
    if (!in) co_return total;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await (*in)->Read(buf);
      if (!n) break;
      total += *n;
    }
    co_return total;
  };
  co_return co_await (writer() && reader());
}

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
    auto si = co_await server_conn->Wait();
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
        EXPECT_TRUE(CountingController::rtt_first);
        EXPECT_GE(CountingController::max_datagram, 1200);
        const size_t total = co_await SendOneStream(client, server, 1 << 20, std::byte{7});
        EXPECT_EQ(total, size_t{1} << 20);
        // The path MTU probe found the caller's cap, and the new controller heard of it.
        EXPECT_EQ(client->Stats().max_datagram_size, 1300u);
        EXPECT_EQ(CountingController::max_datagram, 1300);
      },
      [](net::PacketConnPtr pc) { return std::make_shared<SizeWatch>(std::move(pc)); });
  EXPECT_GT(CountingController::sent, 100);
  EXPECT_GT(CountingController::acked, 100);
  EXPECT_GT(CountingController::events, 0);
  EXPECT_TRUE(CountingController::order_ok);
  EXPECT_LE(SizeWatch::largest, 1300u);
  EXPECT_GE(SizeWatch::largest, 1200u);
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
  EXPECT_EQ(SizeWatch::dropped, 2u);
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

// The certificate hook's refusal is what Dial reports, and the server hands out nothing.
TEST_F(ConnectionTest, CertificateHookRefusalEndsTheDial) {
  Config ccfg = ClientConfig();
  auto tls = std::make_shared<tls::ClientConfig>(*ccfg.tls_client);
  tls->verify_peer_certificate = [](const std::vector<std::vector<uint8_t>>&) -> Status {
    return Fail(Error("pin mismatch"));
  };
  ccfg.tls_client = tls;
  Config scfg = ServerConfig();
  auto st = async::RunSync(nullptr, [&]() -> Task<Status> {
    auto ex = co_await asio::this_coro::executor;
    auto su = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    auto cu = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
    if (!su || !cu) co_return Fail(Error("udp"));
    const net::Socksaddr server_addr = (*su)->LocalAddr();
    KIT_CO_ASSIGN_OR_RETURN(auto listener, Listener::Listen(ex, *su, scfg));
    auto c = co_await Connection::Dial(nullptr, *cu, server_addr, ccfg);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_NE(c.error().Message().find("pin mismatch"), std::string::npos) << c.error().Message();
    }
    // The server saw a CRYPTO_ERROR close before its handshake ended: nothing to accept.
    asio::steady_timer t(ex, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable_t<async::Executor>());
    listener->Close();
    auto accepted = co_await listener->Accept(nullptr);
    EXPECT_FALSE(accepted);
    co_return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(ConnectionTest, ResetsAndApplicationCloseCarryTheirCodes) {
  WithPair(
      ClientConfig(), ServerConfig(), [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
        auto s = co_await client->OpenStream(nullptr);
        CO_ASSERT(s);
        std::vector<std::byte> hello(5, std::byte{'h'});
        CO_ASSERT(co_await (*s)->Write(hello));
        auto in = co_await server->AcceptStream(nullptr);
        CO_ASSERT(in);
        (*in)->Reset(257);
        std::vector<std::byte> buf(100);
        auto n = co_await (*s)->Read(buf);
        CO_ASSERT(!n);
        const auto* reset = As<StreamError>(n.error());
        CO_ASSERT(reset);
        EXPECT_EQ(reset->kind, StreamError::Kind::kPeerReset);
        EXPECT_EQ(reset->code, 257u);
        // Writes see the peer's request to stop.
        for (int i = 0; i < 100; ++i) {
          auto w = co_await (*s)->Write(hello);
          if (!w) {
            const auto* stopped = As<StreamError>(w.error());
            CO_ASSERT(stopped);
            EXPECT_EQ(stopped->kind, StreamError::Kind::kPeerStopped) << w.error().Message();
            EXPECT_EQ(stopped->code, 257u);
            break;
          }
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable_t<async::Executor>());
        }
        server->Close(257, "rejected");
        CloseInfo info = co_await client->Wait();
        EXPECT_TRUE(info.remote);
        EXPECT_TRUE(info.application);
        EXPECT_EQ(info.code, 257u);
        EXPECT_EQ(info.reason, "rejected");
        auto after = co_await client->OpenStream(nullptr);
        CO_ASSERT(!after);
        EXPECT_TRUE(Is(after.error(), ErrClosed));
        const auto* ended = As<ConnectionError>(after.error());
        CO_ASSERT(ended);
        EXPECT_TRUE(ended->info.remote && ended->info.application);
        EXPECT_EQ(ended->info.code, 257u);
      });
}

// Every wait of a connection ends with its context: an open over the peer's stream limit, an
// accept and a datagram receive that nothing answers. The connection
// stays usable afterwards.
TEST_F(ConnectionTest, WaitsEndWithTheirContext) {
  Config scfg = ServerConfig();
  scfg.max_incoming_bidi_streams = 1;
  WithPair(ClientConfig(), scfg, [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
    auto first = co_await client->OpenStream(nullptr);
    CO_ASSERT(first);
    using Wait = std::function<Task<Status>(async::ContextPtr)>;
    const struct {
      const char* name;
      Wait wait;
    } cases[] = {
        {"open over the limit",
         [&](async::ContextPtr c) -> Task<Status> {
           auto r = co_await client->OpenStream(c);
           co_return r ? Ok() : Status(Fail(r.error()));
         }},
        {"accept",
         [&](async::ContextPtr c) -> Task<Status> {
           auto r = co_await client->AcceptStream(c);
           co_return r ? Ok() : Status(Fail(r.error()));
         }},
        {"datagram",
         [&](async::ContextPtr c) -> Task<Status> {
           auto r = co_await server->ReceiveDatagram(c);
           co_return r ? Ok() : Status(Fail(r.error()));
         }},
    };
    for (const auto& c : cases) {
      // Ended while waiting, and ended before the call.
      auto ctx = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(50));
      auto st = co_await c.wait(ctx);
      EXPECT_FALSE(st) << c.name;
      if (!st) {
        EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << c.name << ": " << st.error().Message();
      }
      auto gone = async::WithCancel(async::Context::Background());
      gone->Cancel();
      st = co_await c.wait(gone);
      EXPECT_FALSE(st) << c.name;
      if (!st) {
        EXPECT_TRUE(Is(st.error(), ErrCanceled)) << c.name << ": " << st.error().Message();
      }
    }
    // Still usable: the first stream goes through.
    const std::vector<std::byte> hello(3, std::byte{'h'});
    CO_ASSERT(co_await (*first)->Write(hello));
    auto in = co_await server->AcceptStream(nullptr);
    CO_ASSERT(in);
  });
}

// Concurrent writers on one stream: each write arrives whole, in call order.
TEST_F(ConnectionTest, ConcurrentWritesStayWhole) {
  Config ccfg = ClientConfig();
  ccfg.stream_send_buffer = 64 * 1024;  // writers wait for room, so they overlap
  WithPair(ccfg, ServerConfig(), [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
    auto s = co_await client->OpenStream(nullptr);
    CO_ASSERT(s);
    constexpr size_t kEach = 300 * 1024;
    auto writer = [&](std::byte fill) -> Task<void> {
      std::vector<std::byte> data(kEach, fill);
      EXPECT_TRUE(co_await (*s)->Write(data));
    };
    auto reader = [&]() -> Task<std::string> {
      auto in = co_await server->AcceptStream(nullptr);
      std::string got;
      if (!in) co_return got;
      std::vector<std::byte> buf(65536);
      while (got.size() < 3 * kEach) {
        auto n = co_await (*in)->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return got;
    };
    std::string got = co_await (writer(std::byte{'a'}) && writer(std::byte{'b'}) &&
                                writer(std::byte{'c'}) && reader());
    CO_ASSERT(got.size() == 3 * kEach);
    EXPECT_EQ(got, std::string(kEach, 'a') + std::string(kEach, 'b') + std::string(kEach, 'c'));
  });
}

// Keys are renewed on their own before the AEAD limit, and every update is answered.
TEST_F(ConnectionTest, KeysRenewedAfterTheirPacketLimit) {
  Config ccfg = ClientConfig();
  ccfg.key_update_packets = 500;
  WithPair(ccfg, ServerConfig(), [](ConnectionPtr client, ConnectionPtr server) -> Task<void> {
    const size_t total = co_await SendOneStream(client, server, 4 << 20, std::byte{3});
    EXPECT_EQ(total, size_t{4} << 20);
    // About 3000 packets: several updates, each answered once by the server.
    EXPECT_GE(client->Stats().key_updates, 3u);
    EXPECT_GE(server->Stats().key_updates, 3u);
    EXPECT_LE(server->Stats().key_updates, client->Stats().key_updates);
  });
}

}  // namespace
}  // namespace kit::quic
