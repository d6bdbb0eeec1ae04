// The REALITY client: what its hello carries, read back the way a REALITY server reads it (the
// X25519 secret of the server key and the client's share opens the session id), its option
// errors, and a relaying server whose certificate does not verify. The REALITY server: its
// option errors, and our client against it with a plain TLS server as the handshake target: the
// right keys get the server's own TLS 1.3 session, a wrong short id, key, server name or a clock
// too far off is relayed to the target (the client sees the target's certificate), and a target
// that cannot be reached ends the handshake.
#include "pelorix/common/tls/reality.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/crypto/hpke.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/tls/server.h"
#include "tests/support/generated.h"

namespace pelorix::common::tls {
namespace {

using Bytes = std::vector<uint8_t>;
using kit::async::Task;

using qv::testing::Base64Url;

// Tests both ends of REALITY: the hello a client really sends, the server's verdict on it, and
// whole connections over loopback. CaptureHello records a genuine hello, which the client tests
// take apart by offset and feed to AuthKey, OpenSessionId and AuthenticateHello. The server tests
// build on Exchange, which joins client, REALITY server and a plain TLS target, while others drive
// ScanClientHello, the relay limit and the handshake deadline directly. Coroutines share one
// executor and report through shared strings, so a test waits for the server's outcome before
// judging it.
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
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda object and be gone once the
    // coroutine resumed.
    kit::async::Spawn(ex, [](ContextPtr ctx, ConfigPtr config,
                             kit::net::Socksaddr addr) -> kit::async::Task<void> {
      auto raw = co_await kit::net::DialTcp(ctx, addr);
      if (raw) (void)co_await ClientHandshake(ctx, *raw, config);
    }(ctx, config, addr));
    KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await ln->Accept());
    Bytes record;
    std::array<std::byte, 4096> buf;
    // TCP may deliver the record in pieces. The first condition waits for the five header bytes;
    // the second takes the length from bytes 3 and 4, so 2 and 0 there mean 512 bytes of payload
    // and 517 in all.
    while (record.size() < 5 || record.size() < 5u + (record[3] << 8 | record[4])) {
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn->Read(buf));
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      record.insert(record.end(), p, p + n);
    }
    // Hanging up makes the client's handshake fail; the spawned coroutine discards that result, as
    // only the hello matters.
    conn->Close();
    ln->Close();
    // Drops the record header and returns the payload of the first record, so the hello is
    // expected to fit in one record.
    co_return Bytes(record.begin() + 5, record.begin() + 5 + (record[3] << 8 | record[4]));
  });
  EXPECT_TRUE(got) << got.error().Message();
  // Callers must check for an empty result before indexing, since a failed capture does not stop
  // them.
  return got ? *got : Bytes();
}

// The extensions of a ClientHello handshake message, by type.
std::map<uint16_t, Bytes> Extensions(const Bytes& m) {
  std::map<uint16_t, Bytes> out;
  // Skips the message header (4 bytes), the version (2) and the random (32), which puts p at 38 on
  // the session id's length byte.
  size_t p = 4 + 2 + 32;
  // These three steps jump over the session id, the cipher suites and the compression methods,
  // each by its own length prefix. With a 32-byte session id the first one moves p from 38 to 71.
  // Reads through at() throw on a hello that is too short.
  p += 1 + m.at(p);
  p += 2 + (m.at(p) << 8 | m.at(p + 1));
  p += 1 + m.at(p);
  const size_t end = p + 2 + (m.at(p) << 8 | m.at(p + 1));
  p += 2;
  // Each extension is a two-byte type, a two-byte length and the body, so fewer than four bytes
  // before end cannot hold another one. A repeated type would overwrite the earlier body.
  while (p + 4 <= end) {
    uint16_t type = m[p] << 8 | m[p + 1];
    size_t len = m[p + 2] << 8 | m[p + 3];
    out[type] = Bytes(m.begin() + p + 4, m.begin() + p + 4 + len);
    p += 4 + len;
  }
  return out;
}

// Plays the server by hand on a captured hello, once without and once with ALPN, to show that the
// sealed session id opens under the real key and under nothing else.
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
    // Fixes the layout that the constant offsets below rely on: random in bytes 6 to 37, session
    // id in bytes 39 to 70.
    ASSERT_EQ(hello[38], 32);  // session id length
    const Bytes random(hello.begin() + 6, hello.begin() + 38);
    const Bytes session_id(hello.begin() + 39, hello.begin() + 71);
    auto ext = Extensions(hello);

    // No hybrid post-quantum group, in the groups or the shares.
    const Bytes& groups = ext[kit::tls::ext::kSupportedGroups];
    // Starts at 2 to step over the list's own length; each group then takes two bytes.
    for (size_t i = 2; i + 1 < groups.size(); i += 2) {
      EXPECT_NE(groups[i] << 8 | groups[i + 1], 0x11ec);
    }
    Bytes x25519_share;
    const Bytes& shares = ext[kit::tls::ext::kKeyShare];
    // Also starts behind the list length. An entry is a group, a length and the key, so an X25519
    // entry advances p by 4 + 32 = 36.
    for (size_t p = 2; p + 4 <= shares.size();) {
      uint16_t group = shares[p] << 8 | shares[p + 1];
      size_t len = shares[p + 2] << 8 | shares[p + 3];
      EXPECT_NE(group, 0x11ec);
      if (group == 0x001d) x25519_share.assign(shares.begin() + p + 4, shares.begin() + p + 4 + len);
      p += 4 + len;
    }
    // An X25519 share that is absent leaves the vector empty and fails here, before a key is
    // derived from it.
    ASSERT_EQ(x25519_share.size(), 32u);
    if (!alpn.empty()) {
      EXPECT_EQ(ext[kit::tls::ext::kAlpn], kit::tls::EncodeAlpn(alpn));
    }

    // The server's side.
    auto key = reality::AuthKey(server->private_key, x25519_share, random);
    ASSERT_TRUE(key) << key.error().Message();
    Bytes zeroed = hello;
    // The session id was sealed while its place in the hello held zeros, so the check needs that
    // earlier form of the message and not the one that was sent.
    std::fill(zeroed.begin() + 39, zeroed.begin() + 71, 0);
    auto plain = reality::OpenSessionId(*key, random, session_id, zeroed);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_TRUE(std::equal(kRealityClientVersion.begin(), kRealityClientVersion.end(),
                           plain->begin()));
    EXPECT_EQ((*plain)[3], 0);
    // The client's clock in whole seconds, big-endian. Client and test run on the same machine, so
    // the five seconds allowed below only cover the time the capture takes.
    const uint32_t t = (*plain)[4] << 24 | (*plain)[5] << 16 | (*plain)[6] << 8 | (*plain)[7];
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(std::abs(static_cast<int64_t>(t) - now), 5);
    // The eight hex digits 0123abcd make four bytes; the rest of the eight-byte field is filled
    // with zeros on the right.
    EXPECT_EQ(Bytes(plain->begin() + 8, plain->end()),
              (Bytes{0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0}));

    // Any other key, or a changed hello, does not open it.
    auto other = kit::crypto::hpke::GenerateKeyPair();
    auto wrong = reality::AuthKey(other->private_key, x25519_share, random);
    ASSERT_TRUE(wrong);
    // Deriving a key from a foreign private key works; the mismatch only appears when the session
    // id is opened.
    EXPECT_FALSE(reality::OpenSessionId(*wrong, random, session_id, zeroed));
    // Flipping one bit in the last byte, far from the session id, is enough, because the seal
    // covers the whole hello.
    zeroed.back() ^= 1;
    EXPECT_FALSE(reality::OpenSessionId(*key, random, session_id, zeroed));
  }
}

// Judges one genuine hello under different server settings. The hello stays the same throughout,
// so each verdict depends only on the keys and the time that a case sets.
TEST(RealityClientTest, ServerDecidesWhoIsAClient) {
  auto server = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(server);
  auto config = NewClient(kit::async::Context::Background(), "1.2.3.4",
                          RealityOptions(Base64Url(server->public_key), "0123abcd"));
  ASSERT_TRUE(config);
  const Bytes hello = CaptureHello(*config);
  ASSERT_FALSE(hello.empty());
  // The remaining four bytes are zero, as in the id that the client pads from 0123abcd.
  const std::array<uint8_t, 8> id = {0x01, 0x23, 0xab, 0xcd};
  // Taken right after the capture and used as the server's clock, so that without a skew the
  // difference stays well within a minute.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::function<void(reality::ServerKeys&, std::chrono::system_clock::time_point&)> set;
    std::string error;  // empty: a REALITY client
  };
  // Each refusal reaches a different check. The name is looked at before the session id is opened,
  // the clock and the short id only afterwards, so those two cases also prove that opening worked.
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
         // Moves the server's clock ahead by 120 seconds, twice the limit; clearing the limit in
         // the next step turns the check off, so the hello passes.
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
    // A fresh copy for each case, as with the keys, so a shifted clock does not carry over to the
    // next one.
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
      // Compared in full, because these messages are fixed texts without details from a library.
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Every cut of the hello is refused without harm.
  reality::ServerKeys keys;
  keys.server_names = {"site.test"};
  // Stops one byte short of the full hello. Each cut fails at the type or length check, so it does
  // not matter that these keys hold no real private key or short id.
  for (size_t n = 0; n < hello.size(); ++n) {
    EXPECT_FALSE(reality::AuthenticateHello({hello.data(), n}, keys, now));
  }
}

// Checks the client's options one change at a time, starting from options that build. No
// connection is made, so the address handed to NewClient is never contacted.
TEST(RealityClientTest, OptionErrors) {
  const std::string key = Base64Url(Bytes(32, 7));
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string error;  // empty: built
  };
  // The two kinds of key error are kept apart: 31 and 33 bytes are valid base64 of the wrong
  // length, while a plus sign or padding is refused by the decoder. Short ids work alike: 18
  // digits are too many, and "abc" or "zz" are not proper hex.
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
      // Matches the start of the message, so the decoder's own words after the colon may change
      // without breaking the test.
      EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
    }
  }
  auto sid = reality::ParseShortId("abcd");
  ASSERT_TRUE(sid);
  // Four digits give two bytes, placed at the front with zeros behind them.
  EXPECT_EQ(Bytes(sid->begin(), sid->end()), (Bytes{0xab, 0xcd, 0, 0, 0, 0, 0, 0}));
}

// A REALITY client that is relayed meets an ordinary site. This test checks that it then verifies
// the certificate in the normal way and reports that failure, not a REALITY one.
TEST(RealityClientTest, UnverifiableSiteFailsTheHandshake) {
  // A plain TLS server with a self-made certificate stands in for a relayed site.
  option::InboundTLSOptions so;
  so.enabled = true;
  so.insecure = true;
  // Built without a context or a logger, which NewServer has to accept for a plain TLS server.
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
    // Passes listener and server as parameters for the same lifetime reason as in CaptureHello;
    // the coroutine's copy also keeps the server alive.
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
    // Turns either outcome into text, so a failed handshake is a value to inspect and only a
    // failed setup counts as an error of the run.
    co_return r ? std::string("connected") : r.error().Message();
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("certificate"), std::string::npos) << *got;
  // This wording would mean that the client had taken the certificate for a REALITY proof and
  // rejected it as one.
  EXPECT_EQ(got->find("reality verification failed"), std::string::npos) << *got;
}

// Valid options that the tests below vary. Those that need a live target pass its port or let
// Exchange replace it.
option::InboundTLSOptions ServerOptions(const std::string& private_key, uint16_t target_port) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.server_name = "site.test";
  o.reality = option::InboundRealityOptions{};
  o.reality->enabled = true;
  o.reality->private_key = private_key;
  o.reality->handshake.server.server = "127.0.0.1";
  o.reality->handshake.server.server_port = target_port;
  o.reality->short_id = {"", "0123456789abcdef"};
  // The clock cases below are built around this limit: 50 seconds lie inside it and two minutes
  // outside.
  o.reality->max_time_difference = std::chrono::minutes(1);
  return o;
}

TEST(RealityServerTest, OptionErrors) {
  const std::string key = Base64Url(Bytes(32, 9));
  struct Case {
    std::string name;
    std::function<void(option::InboundTLSOptions&)> set;
    std::string error;  // empty: built
  };
  // In the short id lists the faulty entry is first in one case and second in the others, so the
  // index in the message is tested too. 17 digits count as a decoding error and 18 as too long.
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
    // Building the server does not dial, so nothing has to listen on port 443.
    auto o = ServerOptions(key, 443);
    c.set(o);
    auto made = NewServer(kit::async::Context::Background(), nullptr, o);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
    }
  }
}

// Serves one connection of `ln` with `server`; a session echoes its first read. The outcome
// of the server's handshake lands in `error` ("" on success).
Task<void> ServeOne(kit::net::TcpListenerPtr ln, ServerConfigPtr server,
                    std::shared_ptr<std::string> error) {
  auto conn = co_await ln->Accept();
  // No connection means no verdict: the shared string keeps its first value, and whoever waits on
  // it sees that the handshake never ran.
  if (!conn) co_return;
  auto tls = co_await ServerHandshake(kit::async::Context::Background(), *conn, server);
  if (!tls) {
    *error = tls.error().Message();
    (*conn)->Close();
    co_return;
  }
  *error = "";
  // One read and one write are enough, as the client sends a single short message and expects it
  // back.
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
// A clock `skew` off the local one.
class SkewedClock final : public TimeService {
 public:
  // A negative skew puts the clock behind, which the two-minutes-behind case uses.
  explicit SkewedClock(std::chrono::seconds skew) : skew_(skew) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now() + skew_;
  }

 private:
  std::chrono::seconds skew_;
};

// Returns what each side saw of one connection. The skew reaches only the client, through services
// placed in its context, so client and server disagree about the time while both run on one
// machine.
Outcome Exchange(const option::InboundTLSOptions& server_options,
                 const option::OutboundTLSOptions& client_options, bool target_up = true,
                 std::chrono::seconds client_skew = std::chrono::seconds(0)) {
  Outcome out;
  auto ctx = kit::async::Context::Background();
  auto clock = std::make_shared<SkewedClock>(client_skew);
  auto services = std::make_shared<adapter::Services>();
  // The client stamps its hello from this time service, whereas the server falls back to the local
  // clock because its context carries no such service.
  services->time = clock;
  auto client_ctx = adapter::WithServices(ctx, services);
  auto st = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    const kit::net::Socksaddr any(kit::net::IpAddr::Loopback4(), 0);
    KIT_CO_ASSIGN_OR_RETURN(auto target_ln, kit::net::ListenTcp(ex, any));
    // Must be read before the listener may be closed below; with the target down, the server still
    // needs the number to dial.
    const uint16_t target_port = target_ln->Addr().Port();
    auto target_error = std::make_shared<std::string>("not served");
    if (target_up) {
      option::InboundTLSOptions to;
      to.enabled = true;
      to.insecure = true;
      KIT_CO_ASSIGN_OR_RETURN(auto target, NewServer(ctx, nullptr, to));
      // Spawned before the REALITY server exists. When the server dials, this coroutine takes the
      // connection and answers relayed clients with its own certificate.
      kit::async::Spawn(ex, ServeOne(target_ln, target, target_error));
    } else {
      target_ln->Close();
    }
    auto so = server_options;
    so.reality->handshake.server.server_port = target_port;
    KIT_CO_ASSIGN_OR_RETURN(auto server, NewServer(ctx, nullptr, so));
    KIT_CO_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(ex, any));
    // Set only by ServeOne once the handshake has returned, which makes it the signal that the
    // waiting loop at the end looks for.
    auto server_error = std::make_shared<std::string>("not served");
    kit::async::Spawn(ex, ServeOne(ln, server, server_error));
    KIT_CO_ASSIGN_OR_RETURN(auto client, NewClient(client_ctx, "127.0.0.1", client_options));
    KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(ctx, ln->Addr()));
    auto tls = co_await ClientHandshake(ctx, raw, client);
    if (tls) {
      std::string ping = "ping";
      // A failed write or read after a finished handshake aborts the run through st and does not
      // appear as a client error in the outcome.
      KIT_CO_TRY(co_await (*tls)->Write(std::as_bytes(std::span(ping))));
      std::array<std::byte, 16> buf;
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await (*tls)->Read(buf));
      out.client = "echo:" + std::string(reinterpret_cast<const char*>(buf.data()), n);
      (*tls)->Close();
    } else {
      out.client = tls.error().Message();
      // Without this the relay would go on until another limit ended it, and the wait below would
      // run out first.
      raw->Close();
    }
    // The server's outcome comes once the relay (if any) has ended.
    for (int i = 0; i < 500 && *server_error == "not served"; ++i) {
      (void)co_await kit::async::Sleep(ctx, std::chrono::milliseconds(10));
    }
    // After at most 500 pauses of 10 ms the value is taken as it is, so a stuck server gives "not
    // served" and not a hanging test.
    out.server = *server_error;
    ln->Close();
    target_ln->Close();
    co_return kit::Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

TEST(RealityServerTest, WhoGetsTheServerAndWhoTheTarget) {
  auto key = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key);
  const auto server = ServerOptions(Base64Url(key->private_key), 0);
  const std::string pub = Base64Url(key->public_key);
  struct Case {
    std::string name;
    option::OutboundTLSOptions client;
    std::string client_starts;
    std::string server;
    // Defaults to zero so that cases without a clock difference can leave it out.
    std::chrono::seconds skew{0};
  };
  // The client asks for a name that is not on the server's list; the target still answers it, with
  // a certificate the client cannot verify.
  auto other_name = RealityOptions(pub, "");
  other_name.server_name = "other.test";
  auto alpn = RealityOptions(pub, "0123456789abcdef");
  alpn.alpn = {"h2"};
  // A refused client shows a pair of signs: it sees the target's certificate fail, and the server
  // reports an invalid connection. An accepted one gets its echo while the server reports nothing.
  const std::vector<Case> cases = {
      {"empty short id", RealityOptions(pub, ""), "echo:ping", ""},
      {"listed short id", RealityOptions(pub, "0123456789abcdef"), "echo:ping", ""},
      {"with ALPN", alpn, "echo:ping", ""},
      // Relayed: the target's self-made certificate does not verify for the client.
      {"wrong short id", RealityOptions(pub, "01"), "tls: certificate verify failed: ",
       "REALITY: processed invalid connection"},
      // The server takes one minute either way.
      {"clock 50 s ahead", RealityOptions(pub, ""), "echo:ping", "", std::chrono::seconds(50)},
      {"clock 2 min ahead", RealityOptions(pub, ""), "tls: certificate verify failed: ",
       "REALITY: processed invalid connection", std::chrono::minutes(2)},
      {"clock 2 min behind", RealityOptions(pub, ""), "tls: certificate verify failed: ",
       "REALITY: processed invalid connection", -std::chrono::minutes(2)},
      {"wrong server name", other_name, "tls: certificate verify failed: ", "REALITY: processed invalid connection"},
      {"wrong key", RealityOptions(Base64Url(Bytes(32, 5)), ""), "tls: certificate verify failed: ",
       "REALITY: processed invalid connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Exchange(server, c.client, true, c.skew);
    EXPECT_EQ(o.client.rfind(c.client_starts, 0), 0u) << o.client;
    EXPECT_EQ(o.server, c.server);
  }
}

// Even right keys do not help when the target is down, because the server dials it before reading
// the hello.
TEST(RealityServerTest, UnreachableTarget) {
  auto key = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key);
  Outcome o = Exchange(ServerOptions(Base64Url(key->private_key), 0),
                       RealityOptions(Base64Url(key->public_key), ""), false);
  EXPECT_EQ(o.server.rfind("REALITY: failed to dial dest: ", 0), 0u) << o.server;
  EXPECT_NE(o.client, "echo:ping");
}

// The server gathers a hello from records however they arrive.
TEST(RealityServerTest, HelloFromRecords) {
  // A minimal handshake message: type 1, a length of 40 and 40 bytes of filler, 44 in all. The
  // scanner looks only at type and lengths, so the body need not be a real hello.
  Bytes hello = {1, 0, 0, 40};
  for (int i = 0; i < 40; ++i) hello.push_back(static_cast<uint8_t>(i));
  auto record = [](const Bytes& part) {
    // Builds the record header around a part: type 22, version bytes 3 and 1, and a big-endian
    // length, so the 44-byte hello becomes 49 bytes.
    Bytes r = {22, 3, 1, static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size())};
    r.insert(r.end(), part.begin(), part.end());
    return r;
  };
  const Bytes one = record(hello);
  // Every prefix of one record waits for more; the whole record and anything after it is done.
  for (size_t n = 0; n < one.size(); ++n) {
    EXPECT_EQ(reality::ScanClientHello(std::span(one).first(n)).state, reality::HelloScan::kNeedMore)
        << n;
  }
  Bytes more = one;
  // A complete record of another type behind the hello. The scan stops as soon as the hello is
  // whole, so this record is not judged and consumed stays at 49.
  more.insert(more.end(), {20, 3, 3, 0, 1, 1});
  auto done = reality::ScanClientHello(more);
  ASSERT_EQ(done.state, reality::HelloScan::kDone);
  EXPECT_EQ(done.hello, hello);
  EXPECT_EQ(done.consumed, one.size());
  // The hello split over two records.
  Bytes two = record(Bytes(hello.begin(), hello.begin() + 10));
  // The first record carries 10 bytes, the second the other 34. With two headers that is 15 + 39 =
  // 54 bytes consumed for the same 44-byte hello.
  const Bytes second = record(Bytes(hello.begin() + 10, hello.end()));
  two.insert(two.end(), second.begin(), second.end());
  done = reality::ScanClientHello(two);
  ASSERT_EQ(done.state, reality::HelloScan::kDone);
  EXPECT_EQ(done.hello, hello);
  EXPECT_EQ(done.consumed, two.size());
  // What no client sends first: plain text, another handshake message, an empty record, bytes
  // after the hello inside its record.
  Bytes server_hello = one;
  // Index 5 is the first byte after the record header, the handshake type; 2 marks a ServerHello.
  server_hello[5] = 2;
  Bytes trailing = hello;
  // Makes the record hold 45 bytes while the message length still says 44, so one byte is left
  // over inside the record.
  trailing.push_back(0);
  for (const Bytes& bad : {Bytes{'G', 'E', 'T', ' ', '/', ' '}, server_hello,
                           Bytes{22, 3, 1, 0, 0}, record(trailing)}) {
    EXPECT_EQ(reality::ScanClientHello(bad).state, reality::HelloScan::kNotHello);
  }
}

// Writes to the first connection of `ln` until the write fails.
Task<void> Flood(kit::net::TcpListenerPtr ln) {
  // Never reads, so the client's request stays unanswered and the traffic to count runs only from
  // the target to the client.
  auto conn = co_await ln->Accept();
  if (!conn) co_return;
  std::vector<std::byte> chunk(64 * 1024, std::byte{'x'});
  while (co_await (*conn)->Write(chunk)) {
  }
  (*conn)->Close();
}

// A client relayed to a target that never stops talking is cut off after the byte limit.
TEST(RealityServerTest, RelayEndsAtTheByteLimit) {
  auto key = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key);
  auto ctx = kit::async::Context::Background();
  uint64_t received = 0;
  std::string server_error;
  auto st = kit::async::RunSync(ctx, [&]() -> Task<kit::Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    const kit::net::Socksaddr any(kit::net::IpAddr::Loopback4(), 0);
    KIT_CO_ASSIGN_OR_RETURN(auto target, kit::net::ListenTcp(ex, any));
    kit::async::Spawn(ex, Flood(target));
    KIT_CO_ASSIGN_OR_RETURN(
        auto server,
        NewServer(ctx, nullptr,
                  ServerOptions(Base64Url(key->private_key), target->Addr().Port())));
    KIT_CO_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(ex, any));
    auto outcome = std::make_shared<std::string>("not served");
    kit::async::Spawn(ex, ServeOne(ln, server, outcome));
    KIT_CO_ASSIGN_OR_RETURN(auto client, co_await kit::net::DialTcp(ctx, ln->Addr()));
    // Plain text is no TLS record, so the scan gives up at its first bytes and the connection goes
    // straight to the relay.
    std::string get = "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n";
    KIT_CO_TRY(co_await client->Write(std::as_bytes(std::span(get))));
    std::vector<std::byte> buf(256 * 1024);
    while (auto n = co_await client->Read(buf)) received += *n;
    // The read loop has ended because the server cut the connection; closing this end releases the
    // last of it before the outcome is awaited.
    client->Close();
    for (int i = 0; i < 500 && *outcome == "not served"; ++i) {
      (void)co_await kit::async::Sleep(ctx, std::chrono::milliseconds(10));
    }
    server_error = *outcome;
    ln->Close();
    target->Close();
    co_return kit::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  // The server counts bytes as it relays them, while this side counts what arrived. Data in flight
  // may be lost at the cut, hence the low bound of half, and the chunk that crosses the limit may
  // still come through, hence the 4 MiB on top.
  EXPECT_GE(received, reality::kRelayByteLimit / 2);
  EXPECT_LE(received, reality::kRelayByteLimit + (4u << 20));
  EXPECT_EQ(server_error, "REALITY: processed invalid connection");
}

// A client that never sends its hello is dropped when the handshake's time runs out.
TEST(RealityServerTest, SilentClientTimesOut) {
  auto key = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key);
  auto ctx = kit::async::Context::Background();
  auto got = kit::async::RunSync(ctx, [&]() -> Task<kit::Result<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    const kit::net::Socksaddr any(kit::net::IpAddr::Loopback4(), 0);
    // The target accepts (into its backlog) and never answers.
    KIT_CO_ASSIGN_OR_RETURN(auto target, kit::net::ListenTcp(ex, any));
    KIT_CO_ASSIGN_OR_RETURN(
        auto server,
        NewServer(ctx, nullptr,
                  ServerOptions(Base64Url(key->private_key), target->Addr().Port())));
    KIT_CO_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(ex, any));
    KIT_CO_ASSIGN_OR_RETURN(auto client, co_await kit::net::DialTcp(ctx, ln->Addr()));
    // Accepts here instead of using ServeOne, so that the handshake can be given a context with a
    // deadline.
    KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await ln->Accept());
    const auto start = std::chrono::steady_clock::now();
    auto limited = kit::async::WithTimeout(ctx, std::chrono::milliseconds(300));
    // After 300 ms the context closes the connection, the pending read fails, and Handshake
    // returns the same error text as for a relayed client.
    auto r = co_await server->Handshake(limited, conn);
    limited->Cancel();
    client->Close();
    target->Close();
    ln->Close();
    // Five seconds is far above the 300 ms deadline, so a slow machine passes, while a handshake
    // that ended for some later reason is reported.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
      co_return kit::Fail("the handshake outlived its time");
    }
    co_return r ? std::string("handshake completed") : r.error().Message();
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "REALITY: processed invalid connection");
}

}  // namespace
}  // namespace pelorix::common::tls
