// ECH settings: the PEM forms, the server's key entries, and the client's list, fixed or fetched
// from a DNS HTTPS record and kept for its TTL, against a TLS server that declines ECH.
#include "pelorix/common/tls/ech.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/crypto/hpke.h"
#include "kit/dns/msg.h"
#include "kit/dns/svcb.h"
#include "kit/dns/types.h"
#include "kit/net/layers.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "kit/tls/server.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/common/tls/server.h"
#include "tests/support/command.h"
#include "tests/support/ech_server.h"
#include "tests/support/join.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace pelorix::common::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// Base64 by hand, three bytes to four characters, all on one line. Bytes 1 2 3 4 give "AQID" for
// the full group and "BA==" for the last byte, whose two missing neighbours become padding.
std::string Pem(const std::string& type, const Bytes& body) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < body.size(); i += 3) {
    uint32_t v = body[i] << 16;
    if (i + 1 < body.size()) v |= body[i + 1] << 8;
    if (i + 2 < body.size()) v |= body[i + 2];
    b64 += a[v >> 18 & 63];
    b64 += a[v >> 12 & 63];
    b64 += i + 1 < body.size() ? a[v >> 6 & 63] : '=';
    b64 += i + 2 < body.size() ? a[v & 63] : '=';
  }
  return "-----BEGIN " + type + "-----\n" + b64 + "\n-----END " + type + "-----\n";
}

// An ECHConfigList for an X25519 key with HKDF-SHA256 and AES-128-GCM.
Bytes ConfigList(const Bytes& public_key, const std::string& public_name) {
  // The final 32 is the length of the key that follows, so `public_key` must have exactly that
  // many bytes.
  Bytes c = {1, 0x00, 0x20, 0x00, 32};
  c.insert(c.end(), public_key.begin(), public_key.end());
  // The name's length has a single byte here, so a name over 255 bytes would be encoded wrongly;
  // "public.test" takes 11.
  c.insert(c.end(),
           {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0, static_cast<uint8_t>(public_name.size())});
  c.insert(c.end(), public_name.begin(), public_name.end());
  c.insert(c.end(), {0, 0});
  // Lengths are written from the inside out, each big-endian and not counting itself. With
  // "public.test", `c` has 58 bytes, so this length is 58, the config grows to 62, and the list's
  // prefix says 62.
  Bytes config = {0xfe, 0x0d, static_cast<uint8_t>(c.size() >> 8), static_cast<uint8_t>(c.size())};
  config.insert(config.end(), c.begin(), c.end());
  Bytes list = {static_cast<uint8_t>(config.size() >> 8), static_cast<uint8_t>(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

TEST(ECHTest, PemAndKeyEntries) {
  const Bytes body = {1, 2, 3, 4};
  auto ok = ParseECHConfigsPem(Pem("ECH CONFIGS", body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, body);
  // Each input breaks one rule: more text after the block, a block of another type, and no block
  // at all. All three share one message because the parser doesn't tell them apart.
  for (const std::string& bad : {Pem("ECH CONFIGS", body) + Pem("ECH CONFIGS", body),
                                 Pem("ECH KEYS", body), std::string("no pem")}) {
    auto r = ParseECHConfigsPem(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid ECH configs pem");
  }
  struct Case {
    Bytes body;
    std::string error;  // empty: parses
  };
  const Bytes entry = {0, 2, 0xaa, 0xbb, 0, 1, 0xcc};
  Bytes two = entry;
  two.insert(two.end(), entry.begin(), entry.end());
  // One byte is too short for a length field, so the parse fails on the private key of a second
  // entry although the first was complete.
  Bytes trailing = entry;
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {entry, ""},
      {two, ""},
      {trailing, "parse ECH keys: error parsing private key"},
      {{0, 2, 0xaa, 0xbb, 0, 5, 1}, "parse ECH keys: error parsing config"},
      {{}, "invalid ECH keys pem"},  // an empty block is no block
  };
  // The expected errors carry the "parse ECH keys: " prefix only when a block was found and its
  // body failed; a PEM failure is returned without it.
  for (const auto& c : cases) {
    auto keys = ParseECHKeys(Pem("ECH KEYS", c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().Message();
      EXPECT_EQ((*keys)[0].private_key, (Bytes{0xaa, 0xbb}));
      EXPECT_EQ((*keys)[0].config, (Bytes{0xcc}));
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().Message(), c.error);
    }
  }
  // Called directly because an empty body can't get here through PEM: the reader has already
  // refused the block, as the last case above shows.
  EXPECT_EQ(UnmarshalECHKeys({}).error().Message(), "empty ECH keys");
  EXPECT_EQ(ParseECHKeys(Pem("ECH CONFIGS", entry)).error().Message(), "invalid ECH keys pem");
}

// A DNS router that answers HTTPS questions from a table and counts them.
class FakeDNS final : public adapter::DNSRouter {
 public:
  // Tests change these members between handshakes, and Exchange reads them at the time of each
  // query, so a change affects the next fetch but not a list already cached.
  int queries = 0;
  std::string last_name;
  int rcode = kit::dns::kRcodeSuccess;
  uint32_t ttl = 300;
  Bytes ech;  // empty: an HTTPS record without the parameter

  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  void ClearCache() override {}
  adapter::Task<kit::Result<adapter::DNSMsgPtr>> Exchange(ContextPtr, adapter::DNSMsgPtr m,
                                                          adapter::DNSQueryOptions) override {
    ++queries;
    last_name = m->question.at(0).name;
    // Starting from a copy of the query gives the reply the same id and question.
    auto reply = std::make_shared<kit::dns::Msg>(*m);
    reply->response = true;
    reply->rcode = rcode;
    kit::dns::RdataSVCB svcb{1, ".", {}};
    if (!ech.empty()) kit::dns::SetSvcParam(svcb, kit::dns::SvcParam{kit::dns::kSvcEch, ech});
    // The A record is put ahead of the HTTPS one so that List has to skip an answer of another
    // type before it finds its list.
    kit::dns::RR a{last_name, kit::dns::kTypeA, kit::dns::kClassIN, ttl, kit::dns::RdataA{}};
    kit::dns::RR https{last_name, kit::dns::kTypeHTTPS, kit::dns::kClassIN, ttl, svcb};
    // With any other code the answer stays empty, and List fails on the code before it looks at
    // the records.
    if (rcode == kit::dns::kRcodeSuccess) reply->answer = {a, https};
    co_return reply;
  }
  adapter::Task<kit::Result<std::vector<kit::net::IpAddr>>> Lookup(
      ContextPtr, std::string, adapter::DNSQueryOptions) override {
    co_return kit::Fail("unused");
  }
  std::optional<std::string> LookupReverseMapping(const kit::net::IpAddr&) const override {
    return std::nullopt;
  }
  void ResetNetwork() override {}
};

class ECHClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A TLS server for the public name that knows nothing of ECH, and a client trusting it.
    auto now = std::chrono::system_clock::now();
    auto made = GenerateCertificate("", "", now, "public.test", now + std::chrono::hours(1));
    ASSERT_TRUE(made);
    option::InboundTLSOptions so;
    so.enabled = true;
    so.certificate = {made->certificate_pem};
    so.key = {made->key_pem};
    auto server = NewServer(nullptr, nullptr, so);
    ASSERT_TRUE(server);
    server_ = *server;
    cert_ = made->certificate_pem;
    auto keys = kit::crypto::hpke::GenerateKeyPair();
    ASSERT_TRUE(keys);
    // The key pair is dropped after this and the server is never given it, so a client offering
    // this list can only be declined.
    list_ = ConfigList(keys->public_key, "public.test");
    auto services = std::make_shared<adapter::Services>();
    // The client state holds the router weakly; `dns_owner_` in the fixture keeps it alive for the
    // whole test.
    services->dns_router = dns_owner_;
    ctx_ = adapter::WithServices(kit::async::Context::Background(), services);
  }

  // With ECH enabled but neither a list nor a path, a client built from these options asks DNS.
  // Tests wanting a fixed list fill in `config`. The trusted certificate is for public.test, the
  // name by which ECH has a client authenticate a server that declines.
  option::OutboundTLSOptions Options() const {
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "site.test";
    o.certificate = {cert_};
    o.ech = option::OutboundECHOptions{};
    o.ech->enabled = true;
    return o;
  }

  // One handshake with the server; the error text ("" on success).
  std::string Handshake(const ConfigPtr& config) {
    // RunSync blocks until the coroutine has finished, so capturing the locals by reference is
    // fine here.
    auto got = kit::async::RunSync(ctx_, [&]() -> kit::async::Task<kit::Result<std::string>> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Port 0 lets the system pick a free one; the dial below learns it from ln->Addr().
      KIT_CO_ASSIGN_OR_RETURN(
          auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
      // The lambda captures nothing and takes its arguments by value, so they live in the
      // coroutine's frame. Captures would live in the temporary lambda, which is gone while the
      // task still runs.
      kit::async::Spawn(ex,
                        [](ContextPtr ctx, kit::net::TcpListenerPtr ln,
                           ServerConfigPtr server) -> kit::async::Task<void> {
                          auto conn = co_await ln->Accept();
                          if (!conn) co_return;
                          auto tls = co_await ServerHandshake(ctx, *conn, server);
                          if (!tls) (*conn)->Close();
                        }(ctx_, ln, server_));
      KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(ctx_, ln->Addr()));
      auto r = co_await ClientHandshake(ctx_, raw, config);
      ln->Close();
      if (r) (*r)->Close();
      // The connection is closed on success, but the verdict is only text: a failed handshake
      // returns its message as a value, while a listen or dial failure comes out of `got` as an
      // error. Both reach the caller as the same kind of string.
      co_return r ? std::string() : r.error().Message();
    });
    return got ? *got : got.error().Message();
  }

  std::shared_ptr<FakeDNS> dns_owner_ = std::make_shared<FakeDNS>();
  FakeDNS& dns_ = *dns_owner_;
  ContextPtr ctx_;
  ServerConfigPtr server_;
  std::string cert_;
  Bytes list_;
};

TEST_F(ECHClientTest, FixedListIsOfferedWithoutDNS) {
  auto o = Options();
  o.ech->config = {Pem("ECH CONFIGS", list_)};
  // The plain client and the fingerprinted one must both offer the list and report the refusal in
  // the same words. `o` keeps its fingerprint after the loop, so the checks below run with it set.
  for (bool utls : {false, true}) {
    if (utls) {
      o.utls = option::OutboundUTLSOptions{};
      o.utls->enabled = true;
      o.utls->fingerprint = "firefox";
    }
    auto config = NewClient(ctx_, "", o);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(Handshake(*config), "tls: server rejected ECH");
  }
  // The context does have a router, so a count of zero shows that the fixed list alone kept the
  // client from asking.
  EXPECT_EQ(dns_.queries, 0);
  o.ech->config = {Pem("ECH CONFIGS", list_) + Pem("ECH CONFIGS", list_)};
  EXPECT_EQ(NewClient(ctx_, "", o).error().Message(), "invalid ECH configs pem");
  // An inline list takes precedence over a path, so it must be cleared or the missing file would
  // never be opened.
  o.ech->config.clear();
  o.ech->config_path = "/nonexistent/ech.pem";
  // rfind with position 0 tests for a prefix; the rest of the message holds the system's own
  // wording and isn't compared.
  EXPECT_EQ(NewClient(ctx_, "", o).error().Message().rfind("read ECH config: ", 0), 0u);
}

TEST_F(ECHClientTest, ListFromDNSKeptForItsTTL) {
  dns_.ech = list_;
  auto config = NewClient(ctx_, "", Options());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(Handshake(*config), "tls: server rejected ECH");
  EXPECT_EQ(dns_.queries, 1);
  EXPECT_EQ(dns_.last_name, "site.test.");
  // The same config object is used again, so its cached list, good for 300 seconds, answers
  // without a second query.
  EXPECT_EQ(Handshake(*config), "tls: server rejected ECH");
  EXPECT_EQ(dns_.queries, 1);
  // A clone keeps the cached list.
  EXPECT_EQ(Handshake((*config)->Clone()), "tls: server rejected ECH");
  // The clone copies the cache times together with the list; without them it would count the list
  // as stale and query again.
  EXPECT_EQ(dns_.queries, 1);

  // A new client is needed for the new TTL, since the first one still has its list cached for 300
  // seconds. A zero TTL is never fresh, so the two handshakes add two queries to the one before,
  // making 3.
  dns_.ttl = 0;
  auto zero = NewClient(ctx_, "", Options());
  ASSERT_TRUE(zero);
  EXPECT_EQ(Handshake(*zero), "tls: server rejected ECH");
  EXPECT_EQ(Handshake(*zero), "tls: server rejected ECH");
  EXPECT_EQ(dns_.queries, 3);

  // This client starts with an empty cache, and the reply has an HTTPS record without the ECH
  // parameter, so there is nothing to offer and the handshake fails instead of going on without
  // ECH.
  dns_.ech.clear();
  auto none = NewClient(ctx_, "", Options());
  ASSERT_TRUE(none);
  EXPECT_EQ(Handshake(*none), "no ECH config found in DNS records");
  dns_.rcode = kit::dns::kRcodeNameError;
  // The failed fetch cached nothing, so the same client asks again and now meets the error code.
  EXPECT_EQ(Handshake(*none), "fetch ECH config list: NXDOMAIN");
}

// Our client against our own ECH server: with the server's configuration the inner name is
// served; with a stale one the server refuses it with its retry configurations, which the
// client's next handshake uses, and is accepted.
TEST(ECHServerTest, AcceptedAndRetryConfigsHonoured) {
  auto now = std::chrono::system_clock::now();
  // Two certificates tell the two outcomes apart: the server presents the site's for the inner
  // name and the public one when it refuses.
  auto site = GenerateCertificate("", "", now, "site.test", now + std::chrono::hours(1));
  auto pub = GenerateCertificate("", "", now, "public.test", now + std::chrono::hours(1));
  ASSERT_TRUE(site && pub);
  auto current = kit::crypto::hpke::GenerateKeyPair();
  auto stale = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(current && stale);
  const Bytes current_config = qv::testing::EchConfig(1, current->public_key, "public.test");
  const Bytes current_list = qv::testing::EchConfigList({current_config});
  const Bytes stale_list =
      qv::testing::EchConfigList({qv::testing::EchConfig(2, stale->public_key, "public.test")});
  qv::testing::EchServer::Options so;
  // The server holds only the current private key, so a hello sealed to the stale key can't be
  // opened and leads to a refusal carrying `current_list`.
  so.keys = {{current_config, current->private_key}};
  so.retry_configs = current_list;
  auto inner = qv::testing::TlsServerConfigFromPem(site->certificate_pem, site->key_pem);
  auto outer = qv::testing::TlsServerConfigFromPem(pub->certificate_pem, pub->key_pem);
  ASSERT_TRUE(inner && outer);
  so.inner = *inner;
  so.outer = *outer;
  auto server = qv::testing::EchServer::Start(so);
  ASSERT_TRUE(server) << server.error().Message();

  auto ctx = kit::async::Context::Background();
  // One handshake and the server's line, or the error.
  auto exchange = [&](const ConfigPtr& config) {
    auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<std::string>> {
      KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(
                                            ctx, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(),
                                                                     (*server)->Port())));
      auto tls = co_await ClientHandshake(ctx, raw, config);
      if (!tls) {
        raw->Close();
        co_return tls.error().Message();
      }
      std::string line;
      std::array<std::byte, 64> buf;
      // A single read may return only part of the line, so reading goes on until the newline
      // arrives or a read fails.
      while (line.find('\n') == std::string::npos) {
        auto n = co_await (*tls)->Read(buf);
        if (!n) break;
        line.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      const kit::tls::ConnectionState* state = kit::tls::StateOf(**tls);
      // The server's line shows only its own view. The suffix makes the comparison fail if the
      // client's state doesn't also say that ECH was accepted.
      if (!state || !state->ech_accepted) line += " (not accepted by the client)";
      (*tls)->Close();
      co_return line;
    });
    return got ? *got : got.error().Message();
  };
  for (bool utls : {false, true}) {
    SCOPED_TRACE(utls ? "fingerprinted client" : "standard client");
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "site.test";
    // Both certificates are trusted, because the client has to verify site.test when it is
    // accepted and public.test when it is refused.
    o.certificate = {site->certificate_pem + pub->certificate_pem};
    o.ech = option::OutboundECHOptions{};
    o.ech->enabled = true;
    if (utls) {
      o.utls = option::OutboundUTLSOptions{};
      o.utls->enabled = true;
      o.utls->fingerprint = "chrome";
    }
    o.ech->config = {Pem("ECH CONFIGS", current_list)};
    auto fresh = NewClient(ctx, "", o);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    EXPECT_EQ(exchange(*fresh), "accepted site.test\n");

    // The fixed list is deliberately out of date. A retry list replaces its contents, so being
    // fixed doesn't stop the client from recovering.
    o.ech->config = {Pem("ECH CONFIGS", stale_list)};
    auto behind = NewClient(ctx, "", o);
    ASSERT_TRUE(behind) << behind.error().Message();
    EXPECT_EQ(exchange(*behind), "tls: server rejected ECH");
    // It has to be the same config as in the refused handshake: the retry list is kept in that
    // client's state, and a new client would start from the stale list again.
    EXPECT_EQ(exchange(*behind), "accepted site.test\n");
  }
  // The server saw: accepted, rejected, accepted, for each client.
  const auto outcomes = (*server)->Outcomes();
  const std::vector<std::string> want = {"accepted site.test", "rejected", "accepted site.test"};
  ASSERT_EQ(outcomes.size(), 6u);
  // Two clients make three handshakes each, so the expected triple repeats: outcome 4 is compared
  // with want[4 % 3], the refusal of the second client.
  for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], want[i % 3]) << i;
}

// Reads the first TLS record from `conn` whole (the ClientHello of the handshakes here).
kit::async::Task<kit::Result<Bytes>> FirstRecord(kit::net::Conn& conn) {
  Bytes got;
  std::array<std::byte, 4096> buf;
  // Five header bytes come first, the last two holding the payload length in big-endian order.
  // Length bytes 02 00 mean 512, so reading continues until there are 517 bytes. The size test on
  // the left keeps got[3] and got[4] from being read too early.
  while (got.size() < 5 || got.size() < 5u + (got[3] << 8 | got[4])) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn.Read(buf));
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    // Everything read is kept, including bytes past the end of the record, so that the caller can
    // replay the stream without a gap.
    got.insert(got.end(), p, p + n);
  }
  co_return got;
}

// An inbound's TLS server with "ech" keys, against our fingerprinted client: the hello on the
// wire names only the public name and carries the sealed inner hello, the server serves the
// inner name; a client with a stale configuration is refused with the current one, which its
// next handshake uses.
TEST(ECHServerTest, InboundServesItsKeys) {
  auto dir = qv::testing::TempDir::Create("ech-inbound");
  ASSERT_TRUE(dir);
  const std::string cert_path = *dir / "c.pem", key_path = *dir / "k.pem";
  // Needs the openssl command on the machine. One certificate covers both names, so the server can
  // prove itself as site.test or as public.test with the same key.
  ASSERT_TRUE(qv::testing::RunChecked(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=site.test", "-addext",
       "subjectAltName=DNS:site.test,DNS:public.test", "-keyout", key_path, "-out", cert_path}));
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string cert = read(cert_path);
  auto current = kit::crypto::hpke::GenerateKeyPair();
  auto stale = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(current && stale);
  const Bytes config = qv::testing::EchConfig(1, current->public_key, "public.test");
  Bytes keys;
  // Builds the entry UnmarshalECHKeys expects: the private key, then the config, each after its
  // two-byte length. The order matters, as the fields carry no tags. The bare config goes in here,
  // while the client below is given a list around it.
  for (const Bytes* part : std::initializer_list<const Bytes*>{&current->private_key, &config}) {
    keys.push_back(static_cast<uint8_t>(part->size() >> 8));
    keys.push_back(static_cast<uint8_t>(part->size()));
    keys.insert(keys.end(), part->begin(), part->end());
  }
  option::InboundTLSOptions so;
  so.enabled = true;
  so.certificate = {cert};
  so.key = {read(key_path)};
  so.ech = option::InboundECHOptions{};
  so.ech->enabled = true;
  so.ech->key = {Pem("ECH KEYS", keys)};
  auto ctx = kit::async::Context::Background();
  auto server = NewServer(ctx, nullptr, so);
  ASSERT_TRUE(server) << server.error().Message();

  struct Seen {
    std::string answer;  // the server's line, or the client's error
    Bytes hello;         // the first record on the wire
  };
  auto exchange = [&](const ConfigPtr& client) {
    Seen seen;
    auto st = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Status> {
      auto ex = co_await boost::asio::this_coro::executor;
      KIT_CO_ASSIGN_OR_RETURN(
          auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
      // The server writes into `seen`: it has ended before `seen` is read.
      kit::async::TaskGroup serving;
      KIT_CO_TRY(co_await serving.Spawn([](ContextPtr ctx, kit::net::TcpListenerPtr ln,
                                           ServerConfigPtr server,
                                           Bytes& hello) -> kit::async::Task<kit::Status> {
        KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await ln->Accept());
        // The record is taken off the connection to be inspected later, so it has to be put back
        // in front of the stream; otherwise the handshake would wait for a hello that was already
        // consumed.
        auto first = co_await FirstRecord(*raw);
        if (!first) {
          raw->Close();
          co_return kit::Ok();
        }
        hello = *first;
        auto cached = kit::net::Buffer::Get(first->size());
        cached.Append(std::as_bytes(std::span(*first)));
        auto tls =
            co_await ServerHandshake(ctx, kit::net::NewCachedConn(raw, std::move(cached)), server);
        if (!tls) {
          raw->Close();
          co_return kit::Ok();
        }
        const kit::tls::ConnectionState* state = kit::tls::StateOf(**tls);
        // Reports which hello the server acted on: "site.test inner" when it opened the sealed
        // one. The fallback text covers a connection that exposes no state, and fails the
        // comparison.
        std::string line = state ? state->server_name + (state->ech_accepted ? " inner" : " outer")
                                 : std::string("not the engine");
        (void)co_await (*tls)->Write(std::as_bytes(std::span(line)));
        (*tls)->Close();
        co_return kit::Ok();
      }(ctx, ln, *server, seen.hello)));
      // Wrapped in its own coroutine so that a failed dial returns only from here. The listener is
      // then still closed and the serving task still joined before the error is passed on.
      const kit::Status exchanged = co_await [&]() -> kit::async::Task<kit::Status> {
        KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await kit::net::DialTcp(ctx, ln->Addr()));
        auto tls = co_await ClientHandshake(ctx, raw, client);
        if (!tls) {
          raw->Close();
          seen.answer = tls.error().Message();
          co_return kit::Ok();
        }
        std::array<std::byte, 64> buf;
        // The server sends no newline, so the answer ends when it closes: a failed read or one of
        // zero bytes.
        for (;;) {
          auto n = co_await (*tls)->Read(buf);
          if (!n || *n == 0) break;
          seen.answer.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (*tls)->Close();
        co_return kit::Ok();
      }();
      ln->Close();  // ends an accept no client came to
      KIT_CO_TRY(co_await qv::testing::Join(serving));
      co_return exchanged;
    });
    EXPECT_TRUE(st) << st.error().Message();
    return seen;
  };
  // The server name of the hello in the record, and whether it offers ECH.
  auto on_wire = [](const Bytes& record) {
    // Skips the record's five-byte header. A parse failure returns its message, which can't match
    // the expected text and so shows up in the test output.
    auto hello = kit::tls::ParseClientHello(Bytes(record.begin() + 5, record.end()));
    if (!hello) return hello.error().Message();
    const kit::tls::Extension* sni = hello->Find(kit::tls::ext::kServerName);
    // Five bytes precede the name in this extension: the list length, the name type and the name
    // length. For "public.test" they are 0 14 0 0 11, with the 11 characters after them.
    std::string name =
        sni && sni->data.size() > 5 ? std::string(sni->data.begin() + 5, sni->data.end()) : "";
    return name + (hello->Find(kit::tls::ext::kEncryptedClientHello) ? " ech" : "");
  };

  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "site.test";
  o.certificate = {cert};
  o.utls = option::OutboundUTLSOptions{};
  o.utls->enabled = true;
  o.utls->fingerprint = "chrome";
  o.ech = option::OutboundECHOptions{};
  o.ech->enabled = true;
  o.ech->config = {Pem("ECH CONFIGS", qv::testing::EchConfigList({config}))};
  auto fresh = NewClient(ctx, "", o);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  Seen seen = exchange(*fresh);
  EXPECT_EQ(seen.answer, "site.test inner");
  EXPECT_EQ(on_wire(seen.hello), "public.test ech");
  const std::string wire(seen.hello.begin(), seen.hello.end());
  // Searches the whole record, not just the server name extension, so the inner name showing in
  // clear anywhere in the hello would fail the test.
  EXPECT_EQ(wire.find("site.test"), std::string::npos);

  o.ech->config = {Pem("ECH CONFIGS", qv::testing::EchConfigList({qv::testing::EchConfig(
                                          2, stale->public_key, "public.test")}))};
  auto behind = NewClient(ctx, "", o);
  ASSERT_TRUE(behind) << behind.error().Message();
  EXPECT_EQ(exchange(*behind).answer, "tls: server rejected ECH");
  // The same client tries again with the list it was sent on refusal. The hello on the wire still
  // names only public.test, so recovering doesn't expose the inner name.
  seen = exchange(*behind);
  EXPECT_EQ(seen.answer, "site.test inner");
  EXPECT_EQ(on_wire(seen.hello), "public.test ech");
}

}  // namespace
}  // namespace pelorix::common::tls
