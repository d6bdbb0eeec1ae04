// The REALITY server: its option errors, and our REALITY client against it on loopback with a
// plain TLS server as the handshake target: a client with the right keys gets the server's own
// TLS 1.3 session, one with a wrong short id or server name is relayed to the target (and sees
// the target's certificate), and a target that cannot be reached ends the handshake.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/crypto/hpke.h"
#include "kit/net/tcp.h"
#include "pelorix/common/tls/reality.h"
#include "pelorix/common/tls/server.h"

namespace pelorix::common::tls {
namespace {

using Bytes = std::vector<uint8_t>;
using kit::async::Task;

// Runs the REALITY server from option parsing to finished handshakes, over real loopback sockets.
// Exchange starts a plain TLS target, a REALITY server in front of it and a client, all on one
// executor; ServeOne plays either server and leaves its outcome in a shared string that Exchange
// polls. The tests compare what the client and the server each saw, which shows whether the
// session ended at the server or at the target. Base64Url and the two option builders supply valid
// settings that single cases then alter.
std::string Base64Url(std::span<const uint8_t> b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = acc << 8 | c;
    bits += 8;
    // Emits six bits at a time from the top of what is pending. A 32-byte key has 256 bits: 42
    // full characters and 4 bits over, which the line after the loop shifts left by 2 into a 43rd.
    // No padding is added, since the decoder refuses it.
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}

option::InboundTLSOptions ServerOptions(const std::string& private_key, uint16_t target_port) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.server_name = "site.test";
  o.reality = option::InboundRealityOptions{};
  o.reality->enabled = true;
  o.reality->private_key = private_key;
  o.reality->handshake.server.server = "127.0.0.1";
  o.reality->handshake.server.server_port = target_port;
  // The empty entry admits clients without a short id, the other one a full eight-byte id.
  o.reality->short_id = {"", "0123456789abcdef"};
  o.reality->max_time_difference = std::chrono::minutes(1);
  return o;
}

// Each case alters one thing in options that are otherwise valid, so the error can only come from
// that change.
TEST(RealityServerTest, OptionErrors) {
  const std::string key = Base64Url(Bytes(32, 9));
  struct Case {
    std::string name;
    std::function<void(option::InboundTLSOptions&)> set;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, ""},
      {"acme without domains", [](auto& o) { o.acme.emplace(); }, ""},
      {"acme", [](auto& o) { o.acme.emplace().domain = {"a.test"}; },
       "acme is unavailable in reality"},
      {"certificate_path", [](auto& o) { o.certificate_path = "/x.pem"; },
       "certificate is unavailable in reality"},
      {"key", [](auto& o) { o.key = {"k"}; }, "key is unavailable in reality"},
      {"31-byte key", [](auto& o) { o.reality->private_key = Base64Url(Bytes(31, 9)); },
       "invalid private key"},
      {"padded key", [&](auto& o) { o.reality->private_key = key + "="; }, "decode private key: "},
      {"3 digits first", [](auto& o) { o.reality->short_id = {"abc"}; },
       "decode short_id[0]: abc: "},
      {"17 digits second",
       [](auto& o) { o.reality->short_id = {"", "0123456789abcdef0"}; },
       "decode short_id[1]: 0123456789abcdef0: "},
      {"18 digits second",
       [](auto& o) { o.reality->short_id = {"", "0123456789abcdef01"}; },
       "invalid short_id[1]: 0123456789abcdef01"},
      {"version", [](auto& o) { o.min_version = "1.9"; }, "parse min_version: "},
      {"suite", [](auto& o) { o.cipher_suites = {"TLS_NOPE"}; }, "unknown cipher_suite: TLS_NOPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 443 is never contacted: building the server creates a dialer, but dialling waits for a
    // handshake.
    auto o = ServerOptions(key, 443);
    c.set(o);
    auto made = NewServer(kit::async::Context::Background(), nullptr, o);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
    } else {
      ASSERT_FALSE(made);
      // rfind at position 0 is a prefix test. Cases ending in a colon and a space leave the
      // decoder's own wording open.
      EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
    }
  }
}

// Serves one connection of `ln` with `server`; a session echoes its first read. The outcome
// of the server's handshake lands in `error` ("" on success).
Task<void> ServeOne(kit::net::TcpListenerPtr ln, ServerConfigPtr server,
                    std::shared_ptr<std::string> error) {
  // If accepting fails, the outcome keeps its initial text, so the tests can tell that no
  // handshake took place.
  auto conn = co_await ln->Accept();
  if (!conn) co_return;
  auto tls = co_await ServerHandshake(kit::async::Context::Background(), *conn, server);
  if (!tls) {
    *error = tls.error().Message();
    (*conn)->Close();
    co_return;
  }
  *error = "";
  // A REALITY client that was accepted gets its ping back from here, which proves that the session
  // carries data both ways.
  std::array<std::byte, 64> buf;
  auto n = co_await (*tls)->Read(buf);
  if (n) (void)co_await (*tls)->Write(std::span(buf).first(*n));
  (*tls)->Close();
}

struct Outcome {
  std::string client;  // "echo:<text>" or the client's error
  std::string server;  // the REALITY server's handshake error, "" on success
};

// Our REALITY client (`client_options`) against a REALITY server (`server_options`) whose
// target is a plain TLS server with a self-made certificate; `target_up` false leaves the
// target's port closed.
Outcome Exchange(const option::InboundTLSOptions& server_options,
                 const option::OutboundTLSOptions& client_options, bool target_up = true) {
  Outcome out;
  auto ctx = kit::async::Context::Background();
  auto st = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    const kit::net::Socksaddr any(kit::net::IpAddr::Loopback4(), 0);
    // The target listens first, because its port, picked by the system through port 0, has to go
    // into the server's options.
    KIT_CO_ASSIGN_OR_RETURN(auto target_ln, kit::net::ListenTcp(ex, any));
    const uint16_t target_port = target_ln->Addr().Port();
    auto target_error = std::make_shared<std::string>("not served");
    if (target_up) {
      option::InboundTLSOptions to;
      to.enabled = true;
      to.insecure = true;
      KIT_CO_ASSIGN_OR_RETURN(auto target, NewServer(ctx, nullptr, to));
      kit::async::Spawn(ex, ServeOne(target_ln, target, target_error));
    } else {
      // Binding and then closing yields a port number on which nothing listens, so the server's
      // dial is refused.
      target_ln->Close();
    }
    auto so = server_options;
    so.reality->handshake.server.server_port = target_port;
    KIT_CO_ASSIGN_OR_RETURN(auto server, NewServer(ctx, nullptr, so));
    KIT_CO_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(ex, any));
    // Held by a shared pointer because the spawned coroutine writes to it and may outlive this
    // function's locals.
    auto server_error = std::make_shared<std::string>("not served");
    kit::async::Spawn(ex, ServeOne(ln, server, server_error));
    KIT_CO_ASSIGN_OR_RETURN(auto client, NewClient(ctx, "127.0.0.1", client_options));
    KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(ctx, ln->Addr()));
    auto tls = co_await ClientHandshake(ctx, raw, client);
    if (tls) {
      std::string ping = "ping";
      KIT_CO_TRY(co_await (*tls)->Write(std::as_bytes(std::span(ping))));
      std::array<std::byte, 16> buf;
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await (*tls)->Read(buf));
      out.client = "echo:" + std::string(reinterpret_cast<const char*>(buf.data()), n);
      (*tls)->Close();
    } else {
      out.client = tls.error().Message();
      // Closing the client's end lets the relay finish; until then the server's handshake has not
      // returned and there is no outcome to read.
      raw->Close();
    }
    // The server's outcome comes once the relay (if any) has ended.
    for (int i = 0; i < 500 && *server_error == "not served"; ++i) {
      (void)co_await kit::async::Sleep(ctx, std::chrono::milliseconds(10));
    }
    // Still reads "not served" if the server has not finished after 500 waits of 10 ms, about five
    // seconds, and the comparison in the test then fails.
    out.server = *server_error;
    ln->Close();
    target_ln->Close();
    co_return kit::Ok();
  });
  // A failed setup step returns early from the coroutine and shows up here, apart from the
  // handshake errors kept in the outcome.
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

option::OutboundTLSOptions ClientOptions(const std::string& public_key,
                                         const std::string& short_id) {
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "site.test";
  o.utls = option::OutboundUTLSOptions{};
  o.utls->enabled = true;
  o.utls->fingerprint = "chrome";
  o.reality = option::OutboundRealityOptions{};
  o.reality->enabled = true;
  o.reality->public_key = public_key;
  o.reality->short_id = short_id;
  return o;
}

TEST(RealityServerTest, WhoGetsTheServerAndWhoTheTarget) {
  auto key = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key);
  // The port 0 is a placeholder that Exchange replaces with the target's real port.
  const auto server = ServerOptions(Base64Url(key->private_key), 0);
  const std::string pub = Base64Url(key->public_key);
  struct Case {
    std::string name;
    option::OutboundTLSOptions client;
    // Only the beginning is compared, as the rest of a verification error depends on the TLS
    // library.
    std::string client_starts;
    std::string server;
  };
  // Its keys and short id are right, so the server name alone causes the refusal. The wrong-key
  // case uses 32 bytes of 5, which the client accepts for its length although the server cannot
  // open the result.
  auto other_name = ClientOptions(pub, "");
  other_name.server_name = "other.test";
  auto alpn = ClientOptions(pub, "0123456789abcdef");
  alpn.alpn = {"h2"};
  const std::vector<Case> cases = {
      {"empty short id", ClientOptions(pub, ""), "echo:ping", ""},
      {"listed short id", ClientOptions(pub, "0123456789abcdef"), "echo:ping", ""},
      {"with ALPN", alpn, "echo:ping", ""},
      // Relayed: the target's self-made certificate does not verify for the client.
      {"wrong short id", ClientOptions(pub, "01"), "tls: certificate verify failed: ",
       "REALITY: processed invalid connection"},
      {"wrong server name", other_name, "tls: certificate verify failed: ", "REALITY: processed invalid connection"},
      {"wrong key", ClientOptions(Base64Url(Bytes(32, 5)), ""), "tls: certificate verify failed: ",
       "REALITY: processed invalid connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Exchange(server, c.client);
    EXPECT_EQ(o.client.rfind(c.client_starts, 0), 0u) << o.client;
    EXPECT_EQ(o.server, c.server);
  }
}

TEST(RealityServerTest, UnreachableTarget) {
  auto key = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key);
  Outcome o = Exchange(ServerOptions(Base64Url(key->private_key), 0),
                       ClientOptions(Base64Url(key->public_key), ""), false);
  EXPECT_EQ(o.server.rfind("REALITY: failed to dial dest: ", 0), 0u) << o.server;
  // The client's exact error depends on how the closed connection shows up, so the test only rules
  // out a working session.
  EXPECT_NE(o.client, "echo:ping");
}

}  // namespace
}  // namespace pelorix::common::tls
