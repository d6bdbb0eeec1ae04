// The fixture of the connection tests over loopback UDP: our client and our server with a
// test certificate, and a stream sent from one to the other.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/quic/connection.h"
#include "kit/quic/newreno.h"
#include "kit/quic/test_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace kit::quic::loopback {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using qv::testing::TempDir;

class ConnectionTest : public QuicTlsTest {
 protected:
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
};

// Writes `bytes` bytes of `fill` on a stream the client opens and half-closes, while the server
// accepts that stream and reads it to its end; the count the server read.
inline Task<size_t> SendOneStream(ConnectionPtr client, ConnectionPtr server, size_t bytes,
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

}  // namespace kit::quic::loopback
