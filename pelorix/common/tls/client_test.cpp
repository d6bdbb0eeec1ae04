/*
 * Runs the TLS clients against a live `openssl s_server` on loopback and checks how their
 * configurations are built. The suite fixture makes one self-signed certificate and one server,
 * shared through static pointers, so its setup has to finish before a fetch uses the default port.
 * Such a fetch goes from options to a TLS dialer, through the handshake to one HTTP request, and
 * folds the answer or the error into a single string that the tests match. The configuration tests
 * call the factories directly, or record the raw hello that a client sends to a silent listener
 * and walk its bytes by offset.
 */
#include "pelorix/common/tls/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/net/tcp.h"
#include "kit/text/base64.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/services.h"
#include "pelorix/adapter/store.h"
#include "pelorix/common/ja3/ja3.h"
#include "tests/support/command.h"
#include "tests/support/join.h"
#include "tests/support/peer.h"

namespace pelorix::common::tls {
namespace {

using qv::testing::Peer;
using qv::testing::RunChecked;
using qv::testing::TempDir;

// The plain TCP transport that the TLS dialers under test are stacked on.
class TcpDialer final : public adapter::Dialer {
 public:
  // The network name is dropped, so a dial for "udp" would still open a TCP connection here. The
  // refusal of "udp" tested further down therefore has to come from the TLS dialer on top.
  kit::async::Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string,
                                                     adapter::Socksaddr dest) override {
    co_return co_await kit::net::DialTcp(ctx, dest);
  }
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr,
                                                                      adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
};

class TlsClientTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. A failed ASSERT returns at once and leaves the remaining
  // pointers null, which the deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    auto d = TempDir::Create("tls-client");
    ASSERT_TRUE(d);
    dir_ = new TempDir(std::move(*d));
    // The certificate signs itself, so handing it to a client as its trusted certificate is enough
    // to verify the server. The DNS entry in subjectAltName is what the name checks match, and the
    // two days of validity are what the clock test steps past.
    auto made = RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=server.test", "-addext", "subjectAltName=DNS:server.test",
                            "-keyout", *dir_ / "key.pem", "-out", *dir_ / "cert.pem"});
    ASSERT_TRUE(made) << made.error().Message();
    // The PEM is also kept as text, so that tests can give it inline as well as by path.
    std::ifstream in(*dir_ / "cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    cert_ = new std::string(s.str());
    qv::testing::PeerOptions o;
    o.program = "openssl";
    // With -www the server answers a GET with a status page that starts "HTTP/1.0 200", the prefix
    // by which the tests recognise a completed handshake.
    o.args = {"s_server",
              "-accept",
              "127.0.0.1:{port}",
              "-cert",
              *dir_ / "cert.pem",
              "-key",
              *dir_ / "key.pem",
              "-www",
              "-quiet"};
    auto peer = Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = peer->release();
  }
  // Frees in the reverse order of creation: the server was started with files inside the
  // directory, so the directory goes last.
  static void TearDownTestSuite() {
    delete peer_;
    delete cert_;
    delete dir_;
  }

  // Dials the server through a TLS dialer built from `o`; the first bytes of its answer, or
  // the error text.
  static std::string Fetch(const option::OutboundTLSOptions& o,
                           ContextPtr ctx = kit::async::Context::Background(), uint16_t port = 0) {
    // "server.test" is the name to verify, while the address dialed below is plain loopback, so no
    // name is ever resolved.
    auto dialer =
        NewDialerFromOptions(ctx, nullptr, std::make_shared<TcpDialer>(), "server.test", o);
    // The "config: " prefix separates options refused while building the dialer from failures
    // during the handshake or later. Tests rely on it to tell at which stage an error arose.
    if (!dialer) return "config: " + dialer.error().Message();
    // A port of 0 stands for the suite's shared server.
    adapter::Socksaddr dest(kit::net::IpAddr::Loopback4(), port ? port : peer_->Port());
    auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<std::string>> {
      std::string tcp = "tcp";
      // The TLS handshake is part of the dial, so a certificate the client rejects ends the
      // coroutine here and its error text becomes the result.
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await (*dialer)->DialContext(ctx, tcp, dest));
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(req))));
      std::array<std::byte, 64> buf;
      // One read of at most 64 bytes is enough, as callers look only at the first 12 characters of
      // an answer.
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn->Read(buf));
      conn->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), n);
    });
    // Answer and error share one string, so a test that expects failure only has to see that the
    // HTTP prefix is absent.
    return got ? *got : got.error().Message();
  }

  // Owning raw pointers, filled in SetUpTestSuite and freed in TearDownTestSuite, so that nothing
  // is built before main or destroyed after it.
  static TempDir* dir_;
  static std::string* cert_;
  static Peer* peer_;
};
TempDir* TlsClientTest::dir_ = nullptr;
std::string* TlsClientTest::cert_ = nullptr;
Peer* TlsClientTest::peer_ = nullptr;

option::OutboundTLSOptions Enabled() {
  option::OutboundTLSOptions o;
  o.enabled = true;
  return o;
}

TEST_F(TlsClientTest, HandshakesAndVerifiesTheConfiguredName) {
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    bool ok;
  };
  const Case cases[] = {
      {"trusted through its certificate", [](auto& o) { o.certificate = {*cert_}; }, true},
      {"trusted through its file", [](auto& o) { o.certificate_path = *dir_ / "cert.pem"; }, true},
      {"system roots do not know it", [](auto&) {}, false},
      {"name mismatch",
       [](auto& o) {
         // The certificate is trusted here, so the name is the only thing left that can make the
         // handshake fail.
         o.certificate = {*cert_};
         o.server_name = "other.test";
       },
       false},
      {"no SNI, still verified against the name",
       [](auto& o) {
         // Leaving the name out of the hello must not switch off the check of the certificate
         // against it: with "other.test" configured the handshake still has to fail.
         o.certificate = {*cert_};
         o.disable_sni = true;
         o.server_name = "other.test";
       },
       false},
      {"no SNI, right name",
       [](auto& o) {
         o.certificate = {*cert_};
         o.disable_sni = true;
       },
       true},
      {"insecure", [](auto& o) { o.insecure = true; }, true},
      {"TLS 1.3 only",
       [](auto& o) {
         o.certificate = {*cert_};
         o.min_version = "1.3";
         o.cipher_suites = {"TLS_AES_256_GCM_SHA384"};
       },
       true},
  };
  // Each case starts from fresh options, so no setting carries over from one case to the next.
  for (const auto& c : cases) {
    auto o = Enabled();
    c.set(o);
    auto got = Fetch(o);
    // `rfind(text, 0) == 0` means "starts with": a search that may begin only at index 0 either
    // matches there or returns npos.
    EXPECT_EQ(got.rfind("HTTP/1.0 200", 0) == 0, c.ok) << c.name << ": " << got;
  }
}

// Pins of the server's certificate (hex of its hash, base64 of the chain's) are checked by
// both clients besides the usual checks; a wrong pin fails with a clear error.
TEST_F(TlsClientTest, PinnedHashes) {
  std::string pem = *cert_;
  // The BIO reads straight from the string's memory without copying it, so `pem` has to outlive
  // it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(x);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
  // it. The pin is the hash of these DER bytes, not of the PEM text.
  const int n = i2d_X509(x, &der);
  X509_free(x);
  unsigned char digest[32];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  std::string hex;
  // Builds the upper-case form with colons: the bytes 0x0a 0xff give "0A:FF:", and the pop_back
  // below removes the last colon. For 32 bytes that leaves 95 characters.
  for (unsigned char b : digest) hex += fmt::format("{:02X}:", b);
  hex.pop_back();
  // The chain is the certificate alone: its hash is the certificate's.
  const std::string chain =
      kit::text::base64::Std.Encode(std::string(reinterpret_cast<char*>(digest), 32));
  // Changing the first base64 character alters the top six bits of the first byte, so the pin
  // keeps a valid form and length but decodes to another hash.
  std::string wrong = chain;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string want;  // the answer's start or a part of the error
  };
  const Case cases[] = {
      {"certificate pin",
       [&](auto& o) {
         // The matching pin comes second, so the case also shows that one match anywhere in the
         // list is enough.
         o.pinned_certificate_sha256 = {std::string(64, '0'), hex};
       },
       "HTTP/1.0 200"},
      {"chain pin", [&](auto& o) { o.pinned_chain_sha256 = {chain}; }, "HTTP/1.0 200"},
      {"wrong pin", [&](auto& o) { o.pinned_chain_sha256 = {wrong}; },
       "tls: the server's certificate matches no pinned SHA-256"},
      {"pin of no form", [&](auto& o) { o.pinned_chain_sha256 = {"abc"}; },
       "config: tls: pinned chain hash \"abc\" is no base64 SHA-256"},
  };
  for (bool utls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (utls ? " (utls)" : ""));
      auto o = Enabled();
      // With the certificate trusted the usual checks pass, and the outcome depends on the pin
      // alone.
      o.certificate = {*cert_};
      if (utls) o.utls = option::OutboundUTLSOptions{.enabled = true, .fingerprint = "chrome"};
      c.set(o);
      auto got = Fetch(o);
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

// A server that requires a client certificate accepts ours and refuses a client without one.
TEST_F(TlsClientTest, ClientCertificate) {
  // The client certificate is self-signed too, so the server can use the same file as the
  // authority that vouches for it.
  auto made = RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=client.test", "-keyout", *dir_ / "client.key", "-out",
                          *dir_ / "client.pem"});
  ASSERT_TRUE(made) << made.error().Message();
  qv::testing::PeerOptions po;
  po.program = "openssl";
  // A second server is needed because the shared one never asks for a client certificate. The
  // capital -Verify makes the certificate mandatory, where -verify would only request it.
  po.args = {"s_server",
             "-accept",
             "127.0.0.1:{port}",
             "-cert",
             *dir_ / "cert.pem",
             "-key",
             *dir_ / "key.pem",
             "-Verify",
             "1",
             "-CAfile",
             *dir_ / "client.pem",
             "-www",
             "-quiet"};
  auto server = Peer::Start(po);
  ASSERT_TRUE(server) << server.error().Message();
  auto read = [&](const std::string& name) {
    std::ifstream in(*dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The versions refuse at different moments. In TLS 1.3 the client finishes its side before the
  // server has judged the client certificate, so the refusal can surface at the first write or
  // read instead of in the dial. Fetch reports both the same way.
  for (const std::string version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    auto o = Enabled();
    o.certificate = {*cert_};
    // Equal limits force exactly this version.
    o.min_version = o.max_version = version;
    EXPECT_EQ(
        Fetch(o, kit::async::Context::Background(), (*server)->Port()).rfind("HTTP/1.0 200", 0),
        std::string::npos);
    o.client_certificate_path = *dir_ / "client.pem";
    o.client_key_path = *dir_ / "client.key";
    auto got = Fetch(o, kit::async::Context::Background(), (*server)->Port());
    EXPECT_EQ(got.rfind("HTTP/1.0 200", 0), 0u) << got;
    // The paths are cleared so that the inline PEM below is the only source of the certificate and
    // key.
    o.client_certificate_path.clear();
    o.client_key_path.clear();
    o.client_certificate = {read("client.pem")};
    o.client_key = {read("client.key")};
    got = Fetch(o, kit::async::Context::Background(), (*server)->Port());
    EXPECT_EQ(got.rfind("HTTP/1.0 200", 0), 0u) << got;
  }
  struct Bad {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string error;
  };
  // The expected errors all start with "config: ", so these options are refused while the dialer
  // is built and no connection is made.
  const Bad bad[] = {
      {"no key", [&](auto& o) { o.client_certificate_path = *dir_ / "client.pem"; },
       "config: tls: a client certificate needs both the certificate and its key"},
      {"key of another certificate",
       [&](auto& o) {
         o.client_certificate_path = *dir_ / "client.pem";
         // This is the server's key: well formed, but not the pair of the client certificate.
         o.client_key_path = *dir_ / "key.pem";
       },
       "config: tls: the client key does not match the client certificate"},
      {"with a fingerprint",
       [&](auto& o) {
         o.client_certificate_path = *dir_ / "client.pem";
         o.client_key_path = *dir_ / "client.key";
         o.utls = option::OutboundUTLSOptions{.enabled = true, .fingerprint = "chrome"};
       },
       "config: tls: client certificates are for the standard client only"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto o = Enabled();
    o.certificate = {*cert_};
    b.set(o);
    auto got = Fetch(o, kit::async::Context::Background(), (*server)->Port());
    EXPECT_EQ(got.rfind(b.error, 0), 0u) << got;
  }
}

// A clock some days ahead, as an NTP service would give when the local clock is behind.
class AheadClock final : public adapter::TimeService {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now() + std::chrono::hours(24 * 10);
  }
};

TEST_F(TlsClientTest, CertificatesAreCheckedAtThePlatformTime) {
  // The wrapper is given this object's address. Being declared first it is destroyed last, after
  // the context and the services that can reach the wrapper.
  AheadClock ahead;
  auto owned = std::make_shared<adapter::TimeServiceWrapper>();
  // The services share ownership of the wrapper, and this reference lets the test swap the clock
  // behind a context that is already built.
  adapter::TimeServiceWrapper& wrapper = *owned;
  auto services = std::make_shared<adapter::Services>();
  services->time = owned;
  auto ctx = adapter::WithServices(kit::async::Context::Background(), services);
  // Here an empty string means the standard client, since no "utls" record is set for it; the
  // second round uses the fingerprinted one.
  for (const std::string fingerprint : {"", "chrome"}) {
    auto o = Enabled();
    o.certificate = {*cert_};
    if (!fingerprint.empty()) {
      o.utls.emplace();
      o.utls->enabled = true;
      o.utls->fingerprint = fingerprint;
    }
    // The reset matters in the second round, which would otherwise begin with the clock left ten
    // days ahead by the first.
    wrapper.Set(nullptr);  // local clock: the two-day certificate is valid
    EXPECT_EQ(Fetch(o, ctx).rfind("HTTP/1.0 200", 0), 0u) << fingerprint;
    wrapper.Set(&ahead);  // ten days on it has expired
    EXPECT_NE(Fetch(o, ctx).rfind("HTTP/1.0 200", 0), 0u) << fingerprint;
  }
}

TEST(TlsConfigTest, ConstructionErrorsAndChoices) {
  auto ctx = kit::async::Context::Background();
  // mkstemp writes the final name over the X's, so this has to be a writable array, and the string
  // copy is taken only after the call.
  char secret_tmpl[] = "/tmp/qv-tls-secret-XXXXXX";
  const int secret_fd = ::mkstemp(secret_tmpl);
  ASSERT_GE(secret_fd, 0);
  const std::string secret = secret_tmpl;
  constexpr std::string_view kSecret = "root:$6$not-a-certificate:19000:0:99999:7:::\n";
  ASSERT_EQ(::write(secret_fd, kSecret.data(), kSecret.size()),
            static_cast<ssize_t>(kSecret.size()));
  ::close(secret_fd);
  struct Case {
    std::string server;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {"", [](auto&) {}, "missing server_name or insecure=true"},
      {"", [](auto& o) { o.insecure = true; }, ""},
      {"a.test", [](auto& o) { o.min_version = "1.4"; },
       "parse min_version: unknown tls version:1.4"},
      {"a.test", [](auto& o) { o.max_version = "tls1.2"; },
       "parse max_version: unknown tls version:tls1.2"},
      {"a.test", [](auto& o) { o.cipher_suites = {"TLS_FAKE"}; }, "unknown cipher_suite: TLS_FAKE"},
      {"a.test",
       [](auto& o) {
         // Both sources are set and the path does not exist, yet the expected error is about the
         // PEM text: the inline certificate takes precedence over the file.
         o.certificate = {"no pem here"};
         o.certificate_path = "/nonexistent";
       },
       "failed to parse certificate: tls: no certificate in the PEM data"},
      // Any file may be named: the error names it and the cause, never what it holds.
      {"a.test", [&](auto& o) { o.certificate_path = secret; },
       "failed to parse certificate " + secret + ": tls: no certificate in the PEM data"},
      {"a.test", [](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; },
       "read certificate: open /nonexistent/ca.pem: No such file or directory"},
      {"a.test",
       [](auto& o) {
         o.reality = option::OutboundRealityOptions{};
         o.reality->enabled = true;
         o.utls = option::OutboundUTLSOptions{};
         o.utls->enabled = true;
       },
       "invalid public_key"},
  };
  for (const auto& c : cases) {
    auto o = Enabled();
    c.set(o);
    auto config = NewClient(ctx, c.server, o);
    // A disabled configuration also comes back without an error, but null, so a case that expects
    // success has to check the pointer as well.
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().Message();
      EXPECT_NE(*config, nullptr);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(), c.error);
    }
  }
  ::unlink(secret.c_str());
  // With TLS off the config is null and the dialer that comes back is the very object passed in,
  // not a wrapper around it.
  option::OutboundTLSOptions off;
  auto none = NewClient(ctx, "a.test", off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto plain = std::make_shared<TcpDialer>();
  auto same = NewDialerFromOptions(ctx, nullptr, plain, "a.test", off);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), plain.get());

  auto tls = NewDialer(plain, *NewClient(ctx, "a.test", Enabled()));
  auto udp = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<ConnPtr>> {
    std::string network = "udp";
    adapter::Socksaddr dest(kit::net::IpAddr::Loopback4(), 9);
    co_return co_await tls->DialContext(ctx, network, dest);
  });
  ASSERT_FALSE(udp);
  // Compares the kind of error rather than its text, so the message may change freely.
  EXPECT_TRUE(kit::Is(udp.error(), adapter::ErrInvalidArgument));

  // The statement drops the test's only handle on the original, so the clone has to work on its
  // own.
  auto clone = (*NewClient(ctx, "a.test", Enabled()))->Clone();
  clone->SetServerName("b.test");
  clone->SetNextProtos({"h2"});
  EXPECT_EQ(clone->ServerName(), "b.test");
  EXPECT_EQ(clone->NextProtos(), std::vector<std::string>{"h2"});
}

// Sets no trust: a caller that wants the handshake to succeed adds the certificate or `insecure`.
option::OutboundTLSOptions Fingerprinted(const std::string& fingerprint) {
  auto o = Enabled();
  o.utls = option::OutboundUTLSOptions{};
  o.utls->enabled = true;
  o.utls->fingerprint = fingerprint;
  return o;
}

TEST_F(TlsClientTest, FingerprintedClientHandshakes) {
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    bool ok;
  };
  const Case cases[] = {
      {"trusted", [](auto& o) { o.certificate = {*cert_}; }, true},
      {"untrusted", [](auto&) {}, false},
      {"wrong name",
       [](auto& o) {
         o.certificate = {*cert_};
         o.server_name = "other.test";
       },
       false},
      {"no SNI, still verified",
       [](auto& o) {
         o.certificate = {*cert_};
         o.disable_sni = true;
         o.server_name = "other.test";
       },
       false},
      {"insecure", [](auto& o) { o.insecure = true; }, true},
      {"segments",
       [](auto& o) {
         o.insecure = true;
         // The server has to put the split hello back together before it can answer, so a 200
         // shows that splitting left its content intact.
         o.fragment = true;
         o.fragment_fallback_delay = std::chrono::milliseconds(10);
       },
       true},
      {"records",
       [](auto& o) {
         o.insecure = true;
         o.record_fragment = true;
       },
       true},
      {"both",
       [](auto& o) {
         o.insecure = true;
         o.fragment = true;
         o.record_fragment = true;
         o.fragment_fallback_delay = std::chrono::milliseconds(10);
       },
       true},
      {"TLS 1.2 only",
       [](auto& o) {
         o.insecure = true;
         // The cap has to hold for a browser's hello as well, leaving a handshake the server can
         // finish with TLS 1.2.
         o.max_version = "1.2";
       },
       true},
  };
  // Four profiles times nine cases, less the one pair skipped below, make 35 connections.
  for (std::string fp : {"", "firefox", "safari", "randomized"}) {
    for (const auto& c : cases) {
      // The randomized hello is drawn once per process; some draws offer the test server no
      // TLS 1.2 suite it takes, so that pair would pass or fail by chance.
      if (fp == "randomized" && std::string_view(c.name) == "TLS 1.2 only") continue;
      auto o = Fingerprinted(fp);
      c.set(o);
      auto got = Fetch(o);
      EXPECT_EQ(got.rfind("HTTP/1.0 200", 0) == 0, c.ok) << fp << " " << c.name << ": " << got;
    }
  }
  // The standard client fragments too.
  auto o = Enabled();
  // No certificate is configured, so `insecure` keeps this check about fragmenting alone.
  o.insecure = true;
  o.record_fragment = true;
  EXPECT_EQ(Fetch(o).rfind("HTTP/1.0 200", 0), 0u);
}

TEST_F(TlsClientTest, SessionIDGenerator) {
  auto ctx = kit::async::Context::Background();
  auto o = Fingerprinted("chrome");
  o.certificate = {*cert_};
  for (bool fail : {false, true}) {
    // A new configuration for each round, because the generator is set on it in place.
    auto config = *NewClient(ctx, "server.test", o);
    dynamic_cast<SessionIDConfig*>(config.get())
        ->SetSessionIDGenerator(
            [fail](std::span<const uint8_t> hello, std::span<uint8_t> id) -> kit::Status {
              if (fail) return kit::Fail(kit::Error("no session id"));
              // The hello starts with its handshake header: 1 byte of type, 3 of length, 2 of
              // version and 32 of random put the session id's length at offset 38. The 32 id bytes
              // follow at 39 to 70, so a shorter hello than 71 bytes cannot hold them.
              if (hello.size() < 71 || hello[38] != 32) return kit::Fail(kit::Error("bad hello"));
              std::fill(id.begin(), id.end(), 0x5a);
              return kit::Ok();
            });
    auto dialer = NewDialer(std::make_shared<TcpDialer>(), config);
    auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<ConnPtr>> {
      std::string tcp = "tcp";
      co_return co_await dialer->DialContext(
          ctx, tcp, adapter::Socksaddr(kit::net::IpAddr::Loopback4(), peer_->Port()));
    });
    if (fail) {
      ASSERT_FALSE(got);
      // The generator's own error has to reach the caller of the dial with its text unchanged.
      EXPECT_EQ(got.error().Message(), "no session id");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      (*got)->Close();
    }
  }
}

TEST(TlsConfigTest, FingerprintNames) {
  auto ctx = kit::async::Context::Background();
  for (std::string name :
       {"", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
        "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
        "randomized"}) {
    // Only builds the client; nothing is dialed.
    auto c = NewClient(ctx, "a.test", Fingerprinted(name));
    EXPECT_TRUE(c) << name;
  }
  for (std::string name : {"chrome_pq_psk", "chrome_psk"}) {
    // These older names are still accepted but share one profile with each other.
    EXPECT_EQ(UTLSClientHelloID(name)->fingerprint, kit::tls::Fingerprint::kChrome133);
  }
  // Names are matched by case, so the capitalised one is unknown.
  auto bad = NewClient(ctx, "a.test", Fingerprinted("Chrome"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown uTLS fingerprint: Chrome");
  // Two calls have to agree because the choice is made once per process. For "random" a new draw
  // on each call could still agree by chance, whereas two 64-bit seeds hardly would.
  EXPECT_EQ(UTLSClientHelloID("random")->fingerprint, UTLSClientHelloID("random")->fingerprint);
  EXPECT_EQ(UTLSClientHelloID("randomized")->seed, UTLSClientHelloID("randomized")->seed);

  auto c = *NewClient(ctx, "a.test", Fingerprinted("chrome"));
  auto* ids = dynamic_cast<SessionIDConfig*>(c.get());
  ASSERT_NE(ids, nullptr);
  ids->SetSessionIDGenerator([](std::span<const uint8_t>, std::span<uint8_t>) -> kit::Status {
    return kit::Fail(kit::Error("no session id"));
  });
  // The standard client must not offer the interface, since the cast is how a caller finds out
  // whether a session id can be set.
  EXPECT_EQ(dynamic_cast<SessionIDConfig*>(NewClient(ctx, "a.test", Enabled())->get()), nullptr);
  c->SetNextProtos({"h2"});
  // On the fingerprinted client the setter adds "http/1.1" after "h2", while the standard client
  // above keeps exactly what it is given. A list from the "alpn" option, checked next, is not
  // extended either.
  EXPECT_EQ(c->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  auto o = Fingerprinted("chrome");
  o.alpn = {"h2"};
  EXPECT_EQ((*NewClient(ctx, "a.test", o))->NextProtos(), std::vector<std::string>{"h2"});

  auto conflict = Fingerprinted("chrome");
  conflict.ech = option::OutboundECHOptions{};
  conflict.ech->enabled = true;
  conflict.reality = option::OutboundRealityOptions{};
  conflict.reality->enabled = true;
  // No public key is set, yet the error names the conflict, so that check comes before anything
  // that needs the key.
  EXPECT_EQ(NewUTLSClient(ctx, "a.test", conflict).error().Message(),
            "Reality is conflict with ECH");
  auto nosni = Fingerprinted("chrome");
  nosni.disable_sni = true;
  nosni.reality = option::OutboundRealityOptions{};
  nosni.reality->enabled = true;
  EXPECT_EQ(NewUTLSClient(ctx, "a.test", nosni).error().Message(),
            "disable_sni is unsupported in reality");
  // The same options build once `insecure` is set, still without a public key: NewUTLSClient does
  // not check the key itself, whereas NewClient reports "invalid public_key" for such a record.
  nosni.insecure = true;
  EXPECT_TRUE(NewUTLSClient(ctx, "a.test", nosni));
}

// The hello a configuration sends, caught by a listener that answers nothing.
std::vector<uint8_t> CaptureHello(const option::OutboundTLSOptions& o) {
  auto ctx = kit::async::Context::Background();
  std::vector<uint8_t> got;
  auto config = NewClient(ctx, "capture.test", o);
  EXPECT_TRUE(config);
  auto st = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which Addr() then reports.
    KIT_CO_ASSIGN_OR_RETURN(
        auto ln, kit::net::ListenTcp(ex, adapter::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
    // The connect completes before Accept is called, because the kernel queues the connection on
    // the listening socket.
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr raw, co_await kit::net::DialTcp(ctx, ln->Addr()));
    // The handshake runs beside the capture and has ended before this returns.
    kit::async::TaskGroup handshaking;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda, which is gone while the
    // spawned task still runs. The capture lambda below may use references because it is awaited
    // within its own expression.
    KIT_CO_TRY(co_await handshaking.Spawn(
        [](ConfigPtr c, ContextPtr ctx, ConnPtr raw) -> kit::async::Task<kit::Status> {
          (void)co_await c->Handshake(ctx, raw);
          // The peer never answers, so the handshake is bound to fail. Its result is dropped so
          // that `ended` does not report that as an error.
          co_return kit::Ok();
        }(*config, ctx, raw)));
    const kit::Status captured = co_await [&]() -> kit::async::Task<kit::Status> {
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr server, co_await ln->Accept());
      std::array<std::byte, 8192> buf;
      // Reads until one whole TLS record is in: a 5-byte header whose last two bytes hold the
      // length. With 0x02 0x00 there, the loop runs until 517 bytes have arrived. The first test
      // keeps the length from being read before the header is complete.
      while (got.size() < 5 || got.size() < 5u + (got[3] << 8 | got[4])) {
        KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await server->Read(buf));
        auto p = reinterpret_cast<const uint8_t*>(buf.data());
        got.insert(got.end(), p, p + n);
      }
      // Closing the connection ends the client's handshake, which is still waiting for a server
      // hello.
      server->Close();
      co_return kit::Ok();
    }();
    if (!captured) raw->Close();  // ends a handshake that waits for an answer
    // The join comes before the capture's error is returned; leaving earlier would abandon a
    // running handshake.
    const kit::Status ended = co_await qv::testing::Join(handshaking);
    ln->Close();
    KIT_CO_TRY(captured);
    co_return ended;
  });
  EXPECT_TRUE(st) << st.error().Message();
  return got;
}

// The protocol names of the hello's ALPN extension.
std::vector<std::string> AlpnOf(const std::vector<uint8_t>& rec) {
  std::vector<std::string> out;
  // Record header 5, handshake header 4, version 2 and random 32 add up to 43, the offset of the
  // session id's length byte. The next lines skip the id, the cipher suites with their two-byte
  // length, and the compression methods. With a 32-byte id the suites start at 76.
  size_t p = 5 + 4 + 2 + 32;
  p += 1 + rec[p];
  p += 2 + (rec[p] << 8 | rec[p + 1]);
  p += 1 + rec[p];
  // Taken while `p` is still on the extensions' two-byte length; the loop's start then steps past
  // it.
  size_t end = p + 2 + (rec[p] << 8 | rec[p + 1]);
  for (p += 2; p + 4 <= end;) {
    size_t type = rec[p] << 8 | rec[p + 1], len = rec[p + 2] << 8 | rec[p + 3];
    if (type == 16) {
      // Extension 16 is ALPN. Its 4-byte header and 2-byte list length are skipped, then each
      // entry is a length byte and a name: "h2" takes three bytes.
      for (size_t q = p + 6; q < p + 4 + len; q += 1 + rec[q]) {
        out.emplace_back(rec.begin() + q + 1, rec.begin() + q + 1 + rec[q]);
      }
    }
    p += 4 + len;
  }
  return out;
}

// The non-GREASE groups of the hello's key shares.
std::vector<uint16_t> KeyShareGroups(const std::vector<uint8_t>& rec) {
  std::vector<uint16_t> out;
  size_t p = 5 + 4 + 2 + 32;
  p += 1 + rec[p];
  p += 2 + (rec[p] << 8 | rec[p + 1]);
  p += 1 + rec[p];
  size_t end = p + 2 + (rec[p] << 8 | rec[p + 1]);
  for (p += 2; p + 4 <= end;) {
    size_t type = rec[p] << 8 | rec[p + 1], len = rec[p + 2] << 8 | rec[p + 3];
    if (type == 51) {
      // Extension 51 is key_share. Each entry holds a 2-byte group, a 2-byte key length and the
      // key, so an X25519 share with its 32-byte key moves `q` on by 36.
      for (size_t q = p + 6; q + 4 <= p + 4 + len;) {
        uint16_t g = rec[q] << 8 | rec[q + 1];
        if (!kit::tls::IsGrease(g)) out.push_back(g);
        q += 4 + (rec[q + 2] << 8 | rec[q + 3]);
      }
    }
    p += 4 + len;
  }
  return out;
}

TEST(TlsConfigTest, HelloOnTheWire) {
  auto o = Fingerprinted("chrome");
  o.insecure = true;
  o.alpn = {"h2"};
  auto rec = CaptureHello(o);
  auto h = ja3::Compute(rec);
  ASSERT_TRUE(h) << h.error().Message();
  // No server name is configured, so this is the address that CaptureHello passes to NewClient.
  EXPECT_EQ(h->ServerName, "capture.test");
  EXPECT_EQ(AlpnOf(rec), std::vector<std::string>{"h2"});
  // Without a configured list the profile's own goes out.
  auto plain = Fingerprinted("360");
  plain.insecure = true;
  EXPECT_EQ(AlpnOf(CaptureHello(plain)), (std::vector<std::string>{"h2", "spdy/3.1", "http/1.1"}));
  auto nosni = Fingerprinted("chrome");
  // Neither trust nor `insecure` is needed, because the hello leaves before there is any
  // certificate to check.
  nosni.disable_sni = true;
  auto no_name = ja3::Compute(CaptureHello(nosni));
  ASSERT_TRUE(no_name);
  EXPECT_EQ(no_name->ServerName, "");
  // "randomized": always TLS 1.3 first, never P-256 first among the key shares.
  auto randomized = CaptureHello(Fingerprinted("randomized"));
  auto r = ja3::Compute(randomized);
  ASSERT_TRUE(r);
  // Guards the index below, which would read past the end of an empty list.
  ASSERT_FALSE(KeyShareGroups(randomized).empty());
  EXPECT_NE(KeyShareGroups(randomized)[0], 0x0017);
  ASSERT_FALSE(r->SupportedVersions.empty());
  EXPECT_EQ(r->SupportedVersions[0], 0x0304);
}

// Our Chrome hello against one captured from Debian's Chromium: the same suites, groups and
// key-share groups, and the same extensions apart from order (Chrome shuffles them) and from
// what Chromium added after the profile's release.
TEST(TlsConfigTest, ChromeProfileMatchesChromium) {
  std::ifstream in(std::string(QV_HELLO_FIXTURES) + "/chromium.bin", std::ios::binary);
  std::vector<uint8_t> captured((std::istreambuf_iterator<char>(in)), {});
  auto chromium = ja3::Compute(captured);
  ASSERT_TRUE(chromium);
  auto o = Fingerprinted("chrome");
  o.insecure = true;
  auto ours_rec = CaptureHello(o);
  auto ours = ja3::Compute(ours_rec);
  ASSERT_TRUE(ours);
  // GREASE values are picked at random for each hello, so two hellos can be compared only without
  // them. The order of the rest is kept, so the suites and groups have to match in order too.
  auto strip = [](std::vector<uint16_t> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](uint16_t x) { return kit::tls::IsGrease(x); }),
            v.end());
    return v;
  };
  EXPECT_EQ(strip(ours->CipherSuites), strip(chromium->CipherSuites));
  EXPECT_EQ(strip(ours->SupportedGroups), strip(chromium->SupportedGroups));
  EXPECT_EQ(ours->PointFormats, chromium->PointFormats);
  EXPECT_EQ(strip(ours->SupportedVersions), strip(chromium->SupportedVersions));
  auto sorted = [&](std::vector<uint16_t> v) {
    v = strip(v);
    std::sort(v.begin(), v.end());
    return v;
  };
  auto theirs = sorted(chromium->Extensions);
  // Trust anchor ids (0xca34) came after Chrome 133.
  theirs.erase(std::remove(theirs.begin(), theirs.end(), 0xca34), theirs.end());
  EXPECT_EQ(sorted(ours->Extensions), theirs);
  // Checked on the unstripped list, since the comparison above hides GREASE: the shuffle has to
  // leave the two GREASE extensions at the very ends.
  EXPECT_TRUE(kit::tls::IsGrease(ours->Extensions.front()));
  EXPECT_TRUE(kit::tls::IsGrease(ours->Extensions.back()));
  EXPECT_EQ(KeyShareGroups(ours_rec), KeyShareGroups(captured));
  // Two empty lists would also satisfy the line above, so the groups are spelled out: the
  // X25519MLKEM768 hybrid first, then X25519.
  EXPECT_EQ(KeyShareGroups(ours_rec), (std::vector<uint16_t>{0x11ec, 0x001d}));
}

}  // namespace
}  // namespace pelorix::common::tls
