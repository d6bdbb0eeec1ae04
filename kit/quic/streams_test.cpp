// Our client against our server over loopback UDP: a refused certificate, stream resets and
// closes that carry their codes, waits bounded by their context, concurrent writers and keys
// renewed at their packet limit.
#include <openssl/evp.h>

#include <random>

#include "kit/quic/connection_test.h"
#include "kit/quic/newreno.h"

namespace kit::quic {
namespace {

using namespace loopback;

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
        auto ended_info = co_await client->Wait(nullptr);
        CO_ASSERT(ended_info);
        const CloseInfo& info = *ended_info;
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
