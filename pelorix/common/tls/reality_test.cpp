// The REALITY client: what its hello carries, read back the way a REALITY server reads it (the
// X25519 secret of the server key and the client's share opens the session id), its option
// errors, and a relaying server whose certificate does not verify.
#include "pelorix/common/tls/reality.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/crypto/hpke.h"
#include "kit/net/tcp.h"
#include "pelorix/common/tls/server.h"

namespace pelorix::common::tls {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Base64Url(std::span<const uint8_t> b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}

option::OutboundTLSOptions RealityOptions(const std::string& public_key,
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

// The handshake message of the first ClientHello a client sends to a listener that reads it
// and hangs up.
Bytes CaptureHello(ConfigPtr config) {
  auto ctx = kit::async::Context::Background();
  auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<Bytes>> {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(
                                                                 kit::net::IpAddr::Loopback4(), 0)));
    auto addr = ln->Addr();
    kit::async::Spawn(ex, [](ContextPtr ctx, ConfigPtr config,
                             kit::net::Socksaddr addr) -> kit::async::Task<void> {
      auto raw = co_await kit::net::DialTcp(ctx, addr);
      if (raw) (void)co_await ClientHandshake(ctx, *raw, config);
    }(ctx, config, addr));
    KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await ln->Accept());
    Bytes record;
    std::array<std::byte, 4096> buf;
    while (record.size() < 5 || record.size() < 5u + (record[3] << 8 | record[4])) {
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn->Read(buf));
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      record.insert(record.end(), p, p + n);
    }
    conn->Close();
    ln->Close();
    co_return Bytes(record.begin() + 5, record.begin() + 5 + (record[3] << 8 | record[4]));
  });
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : Bytes();
}

// The extensions of a ClientHello handshake message, by type.
std::map<uint16_t, Bytes> Extensions(const Bytes& m) {
  std::map<uint16_t, Bytes> out;
  size_t p = 4 + 2 + 32;
  p += 1 + m.at(p);
  p += 2 + (m.at(p) << 8 | m.at(p + 1));
  p += 1 + m.at(p);
  const size_t end = p + 2 + (m.at(p) << 8 | m.at(p + 1));
  p += 2;
  while (p + 4 <= end) {
    uint16_t type = m[p] << 8 | m[p + 1];
    size_t len = m[p + 2] << 8 | m[p + 3];
    out[type] = Bytes(m.begin() + p + 4, m.begin() + p + 4 + len);
    p += 4 + len;
  }
  return out;
}

TEST(RealityClientTest, ServerOpensTheSessionId) {
  auto server = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(server);
  for (const std::vector<std::string>& alpn :
       std::vector<std::vector<std::string>>{{}, {"custom/1", "http/1.1"}}) {
    auto o = RealityOptions(Base64Url(server->public_key), "0123abcd");
    o.alpn = alpn;
    auto config = NewClient(kit::async::Context::Background(), "1.2.3.4", o);
    ASSERT_TRUE(config) << config.error().Message();
    const Bytes hello = CaptureHello(*config);
    ASSERT_GT(hello.size(), 100u);
    ASSERT_EQ(hello[38], 32);  // session id length
    const Bytes random(hello.begin() + 6, hello.begin() + 38);
    const Bytes session_id(hello.begin() + 39, hello.begin() + 71);
    auto ext = Extensions(hello);

    // No hybrid post-quantum group, in the groups or the shares.
    const Bytes& groups = ext[kit::tls::ext::kSupportedGroups];
    for (size_t i = 2; i + 1 < groups.size(); i += 2) {
      EXPECT_NE(groups[i] << 8 | groups[i + 1], 0x11ec);
    }
    Bytes x25519_share;
    const Bytes& shares = ext[kit::tls::ext::kKeyShare];
    for (size_t p = 2; p + 4 <= shares.size();) {
      uint16_t group = shares[p] << 8 | shares[p + 1];
      size_t len = shares[p + 2] << 8 | shares[p + 3];
      EXPECT_NE(group, 0x11ec);
      if (group == 0x001d) x25519_share.assign(shares.begin() + p + 4, shares.begin() + p + 4 + len);
      p += 4 + len;
    }
    ASSERT_EQ(x25519_share.size(), 32u);
    if (!alpn.empty()) {
      EXPECT_EQ(ext[kit::tls::ext::kAlpn], kit::tls::EncodeAlpn(alpn));
    }

    // The server's side.
    auto key = reality::AuthKey(server->private_key, x25519_share, random);
    ASSERT_TRUE(key) << key.error().Message();
    Bytes zeroed = hello;
    std::fill(zeroed.begin() + 39, zeroed.begin() + 71, 0);
    auto plain = reality::OpenSessionId(*key, random, session_id, zeroed);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_TRUE(std::equal(kRealityClientVersion.begin(), kRealityClientVersion.end(),
                           plain->begin()));
    EXPECT_EQ((*plain)[3], 0);
    const uint32_t t = (*plain)[4] << 24 | (*plain)[5] << 16 | (*plain)[6] << 8 | (*plain)[7];
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(std::abs(static_cast<int64_t>(t) - now), 5);
    EXPECT_EQ(Bytes(plain->begin() + 8, plain->end()),
              (Bytes{0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0}));

    // Any other key, or a changed hello, does not open it.
    auto other = kit::crypto::hpke::GenerateKeyPair();
    auto wrong = reality::AuthKey(other->private_key, x25519_share, random);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(reality::OpenSessionId(*wrong, random, session_id, zeroed));
    zeroed.back() ^= 1;
    EXPECT_FALSE(reality::OpenSessionId(*key, random, session_id, zeroed));
  }
}

TEST(RealityClientTest, ServerDecidesWhoIsAClient) {
  auto server = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(server);
  auto config = NewClient(kit::async::Context::Background(), "1.2.3.4",
                          RealityOptions(Base64Url(server->public_key), "0123abcd"));
  ASSERT_TRUE(config);
  const Bytes hello = CaptureHello(*config);
  ASSERT_FALSE(hello.empty());
  const std::array<uint8_t, 8> id = {0x01, 0x23, 0xab, 0xcd};
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::function<void(reality::ServerKeys&, std::chrono::system_clock::time_point&)> set;
    std::string error;  // empty: a REALITY client
  };
  const std::vector<Case> cases = {
      {"accepted", [](auto&, auto&) {}, ""},
      {"other short id", [](auto& k, auto&) { k.short_ids = {{}}; },
       "reality: short id not accepted"},
      {"other name", [](auto& k, auto&) { k.server_names = {"other.test"}; },
       "reality: server name not accepted"},
      {"skewed clock", [](auto&, auto& t) { t += std::chrono::minutes(2); },
       "reality: client time out of range"},
      {"skew not checked",
       [](auto& k, auto& t) {
         t += std::chrono::minutes(2);
         k.max_time_difference = {};
       },
       ""},
      {"other key", [](auto& k, auto&) { k.private_key.fill(9); },
       "reality: session id does not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reality::ServerKeys keys;
    std::copy(server->private_key.begin(), server->private_key.end(), keys.private_key.begin());
    keys.server_names = {"site.test"};
    keys.short_ids = {id};
    keys.max_time_difference = std::chrono::minutes(1);
    auto t = now;
    c.set(keys, t);
    auto got = reality::AuthenticateHello(hello, keys, t);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->server_name, "site.test");
      EXPECT_EQ(got->short_id, id);
      EXPECT_EQ(got->client_version, kRealityClientVersion);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Every cut of the hello is refused without harm.
  reality::ServerKeys keys;
  keys.server_names = {"site.test"};
  for (size_t n = 0; n < hello.size(); ++n) {
    EXPECT_FALSE(reality::AuthenticateHello({hello.data(), n}, keys, now));
  }
}

TEST(RealityClientTest, OptionErrors) {
  const std::string key = Base64Url(Bytes(32, 7));
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, ""},
      {"no utls", [](auto& o) { o.utls.reset(); }, "uTLS is required by reality client"},
      {"utls off", [](auto& o) { o.utls->enabled = false; }, "uTLS is required by reality client"},
      {"31 bytes", [](auto& o) { o.reality->public_key = Base64Url(Bytes(31, 7)); },
       "invalid public_key"},
      {"33 bytes", [](auto& o) { o.reality->public_key = Base64Url(Bytes(33, 7)); },
       "invalid public_key"},
      {"standard alphabet", [&](auto& o) { o.reality->public_key = "+" + key.substr(1); },
       "decode public_key: "},
      {"padding", [&](auto& o) { o.reality->public_key = key + "="; }, "decode public_key: "},
      {"empty short id", [](auto& o) { o.reality->short_id = ""; }, ""},
      {"16 digits", [](auto& o) { o.reality->short_id = "0123456789abcdef"; }, ""},
      {"18 digits", [](auto& o) { o.reality->short_id = "0123456789abcdef01"; },
       "invalid short_id"},
      {"odd", [](auto& o) { o.reality->short_id = "abc"; }, "decode short_id: "},
      {"not hex", [](auto& o) { o.reality->short_id = "zz"; }, "decode short_id: "},
      {"ech", [](auto& o) { o.ech.emplace().enabled = true; }, "Reality is conflict with ECH"},
      {"no sni", [](auto& o) { o.disable_sni = true; }, "disable_sni is unsupported in reality"},
      {"no sni insecure", [](auto& o) { o.disable_sni = true; o.insecure = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RealityOptions(key, "01");
    c.set(o);
    auto made = NewClient(kit::async::Context::Background(), "1.2.3.4", o);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
    }
  }
  auto sid = reality::ParseShortId("abcd");
  ASSERT_TRUE(sid);
  EXPECT_EQ(Bytes(sid->begin(), sid->end()), (Bytes{0xab, 0xcd, 0, 0, 0, 0, 0, 0}));
}

TEST(RealityClientTest, UnverifiableSiteFailsTheHandshake) {
  // A plain TLS server with a self-made certificate stands in for a relayed site.
  option::InboundTLSOptions so;
  so.enabled = true;
  so.insecure = true;
  auto server = NewServer(nullptr, nullptr, so);
  ASSERT_TRUE(server) << server.error().Message();
  auto key = kit::crypto::hpke::GenerateKeyPair();
  auto config = NewClient(kit::async::Context::Background(), "site.test",
                          RealityOptions(Base64Url(key->public_key), ""));
  ASSERT_TRUE(config);
  auto ctx = kit::async::Context::Background();
  auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(
                                                                 kit::net::IpAddr::Loopback4(), 0)));
    auto addr = ln->Addr();
    kit::async::Spawn(ex, [](ContextPtr ctx, kit::net::TcpListenerPtr ln,
                             ServerConfigPtr server) -> kit::async::Task<void> {
      auto conn = co_await ln->Accept();
      if (!conn) co_return;
      auto tls = co_await ServerHandshake(ctx, *conn, server);
      if (!tls) (*conn)->Close();
    }(ctx, ln, *server));
    KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(ctx, addr));
    auto r = co_await ClientHandshake(ctx, raw, *config);
    ln->Close();
    co_return r ? std::string("connected") : r.error().Message();
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("certificate"), std::string::npos) << *got;
  EXPECT_EQ(got->find("reality verification failed"), std::string::npos) << *got;
}

}  // namespace
}  // namespace pelorix::common::tls
