// The engine against real servers on loopback: openssl s_server, gnutls-serv, nginx and
// nghttpd, with a test CA made here; plus an in-process OpenSSL server for key updates and
// half-close.
#include "kit/tls/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <thread>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/async/timer.h"
#include "kit/crypto/hpke.h"
#include "kit/http/h2.h"
#include "kit/http/tls_client.h"
#include "kit/net/tcp.h"
#include "kit/tls/test_util.h"
#include "tests/support/command.h"
#include "tests/support/join.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace kit::tls {
namespace {

using qv::testing::Peer;
using qv::testing::PeerOptions;
using qv::testing::RunChecked;
using qv::testing::TempDir;

// The outcome of one Fetch. `state` is copied right after the handshake, so it is filled even when
// a later read fails, and keeps its zero defaults when the handshake itself fails. `body` holds
// the raw answer, status line and headers included.
struct Fetched {
  std::string error;  // empty on success
  std::string body;
  ConnectionState state;
};

// Shares one temporary directory of certificates among the tests of the suite, while the tests
// start servers of their own. Configurations come from Trusting and are then changed case by case.
class EngineTest : public ::testing::Test {
 protected:
  // The order matters: the extension file and both CAs must exist before the leaves are signed,
  // and the root store is read from the finished CA file.
  static void SetUpTestSuite() {
    auto d = TempDir::Create("tls-engine");
    ASSERT_TRUE(d);
    dir_ = new TempDir(std::move(*d));
    // File names are appended to this string directly, so it has to end in a separator.
    const std::string dir = *dir_ / "";
    std::ofstream(dir + "ext.cnf") << "subjectAltName=DNS:server.test,IP:127.0.0.1\n";
    auto run = [](std::vector<std::string> argv) {
      auto r = RunChecked(argv);
      ASSERT_TRUE(r) << r.error().Message();
    };
    // A CA, leaves with EC, RSA and Ed25519 keys signed by it, and a CA nobody trusts.
    for (std::string ca : {"ca", "other"}) {
      // -nodes leaves the key unencrypted, so the signing runs below need no passphrase.
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "2", "-subj", "/CN=Test " + ca, "-keyout", dir + ca + ".key", "-out",
           dir + ca + ".pem"});
    }
    // `name` and `ca` are file stems in the directory; `key` holds the arguments that follow
    // -newkey.
    struct Leaf {
      std::string name, ca;
      std::vector<std::string> key;
    };
    for (const Leaf& l :
         {Leaf{"ec", "ca", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}},
          Leaf{"rsa", "ca", {"rsa:2048"}}, Leaf{"ed", "ca", {"ed25519"}},
          Leaf{"untrusted", "other", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}}}) {
      // Put together in pieces because the key arguments differ in number: "ec" brings a -pkeyopt
      // pair, "rsa:2048" and "ed25519" stand alone.
      std::vector<std::string> req = {"openssl", "req", "-newkey"};
      req.insert(req.end(), l.key.begin(), l.key.end());
      req.insert(req.end(), {"-nodes", "-subj", "/CN=server.test", "-keyout", dir + l.name + ".key",
                             "-out", dir + l.name + ".csr"});
      run(req);
      // The alternative names are added here, at signing, since the request carries just a
      // subject. -CAcreateserial makes the CA's serial file when there is none yet.
      run({"openssl", "x509", "-req", "-in", dir + l.name + ".csr", "-CA", dir + l.ca + ".pem",
           "-CAkey", dir + l.ca + ".key", "-CAcreateserial", "-days", "2", "-extfile",
           dir + "ext.cnf", "-out", dir + l.name + ".pem"});
    }
    // "other.pem" stays out of the store, which is what makes the "untrusted" leaf fail
    // verification.
    auto roots = kit::http::TlsRootsFromPem(ReadFile(dir + "ca.pem"));
    ASSERT_TRUE(roots);
    roots_ = new std::shared_ptr<X509_STORE>(*roots);
  }
  // Deleting null does nothing, so this also works when the setup stopped before `roots_` was set.
  static void TearDownTestSuite() {
    delete roots_;
    delete dir_;
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  // The baseline that is meant to succeed against the "ec" and "rsa" leaves. It sets the name that
  // is sent and the name that is checked separately, so a test can change one and keep the other.
  static ClientConfig Trusting(Fingerprint f = Fingerprint::kChrome133) {
    ClientConfig c;
    c.server_name = "server.test";
    c.verify_name = "server.test";
    c.roots = *roots_;
    c.fingerprint = f;
    return c;
  }

  // Handshakes with the server on `port`, sends `request` and reads until the end.
  static Fetched Fetch(uint16_t port, ClientConfig config, const std::string& request) {
    // The coroutine below captures this function's locals by reference; they stay valid because
    // RunSync returns only once the coroutine has finished.
    auto ctx = async::Context::Background();
    Fetched out;
    auto st = async::RunSync(ctx, [&]() -> Task<Status> {
      KIT_CO_ASSIGN_OR_RETURN(
          net::ConnPtr raw,
          co_await net::DialTcp(ctx, net::Socksaddr(net::IpAddr::Loopback4(), port)));
      KIT_CO_ASSIGN_OR_RETURN(
          net::ConnPtr conn,
          co_await Handshake(ctx, raw, std::make_shared<const ClientConfig>(std::move(config))));
      // Copied rather than kept as a pointer, since `out` outlives the connection.
      out.state = *StateOf(*conn);
      KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(request))));
      std::array<std::byte, 16384> buf;
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          conn->Close();
          // Once some bytes are in, any read error counts as the end of the answer, because
          // servers may drop the connection without a close_notify. A reset after 300 bytes gives
          // an empty error and a 300-byte body; a reset before the first byte is reported. Tests
          // therefore check the body as well as the error.
          if (Is(n.error(), ErrEOF) || !out.body.empty()) co_return Ok();
          co_return Fail(n.error());
        }
        out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
        // Searches the whole body, not just the latest chunk, so a tag split over two reads
        // ("</ht" and "ml>") is still found. Stopping here avoids waiting for a server that keeps
        // the connection open.
        if (out.body.find("</HTML>") != std::string::npos ||
            out.body.find("</html>") != std::string::npos) {
          conn->Close();
          co_return Ok();
        }
      }
    });
    if (!st) out.error = st.error().Message();
    return out;
  }

  // Starts an s_server on loopback with the leaf whose file stem is `cert`; `extra` goes after the
  // fixed arguments. With -www it answers a GET with a status page naming the cipher in use, which
  // the suite tests search for. Returns null after a recorded failure, so callers must check the
  // pointer before asking for the port.
  static std::unique_ptr<Peer> SServer(std::vector<std::string> extra,
                                       const std::string& cert = "ec") {
    PeerOptions o;
    o.program = "openssl";
    o.args = {"s_server",
              "-accept",
              "127.0.0.1:{port}",
              "-cert",
              Path(cert + ".pem"),
              "-key",
              Path(cert + ".key"),
              "-www",
              "-quiet"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto p = Peer::Start(o);
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  static TempDir* dir_;
  static std::shared_ptr<X509_STORE>* roots_;
};
TempDir* EngineTest::dir_ = nullptr;
std::shared_ptr<X509_STORE>* EngineTest::roots_ = nullptr;

// An HTTP/1.0 request without keep-alive lets the server close after its answer, which also ends
// Fetch when the page has no closing tag.
const std::string kGet = "GET / HTTP/1.0\r\n\r\n";

// Nine handshakes, each with a new server limited to one suite and one group. Neither side can
// fall back to another choice, so a success shows that this very pair works.
TEST_F(EngineTest, Tls13EverySuiteAndGroup) {
  for (std::string suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    // X25519 matches the profile's key share; P-256 and P-384 make the server ask again.
    for (std::string group : {"X25519", "P-256", "P-384"}) {
      auto peer = SServer({"-tls1_3", "-ciphersuites", suite, "-groups", group});
      ASSERT_TRUE(peer);
      Fetched f = Fetch(peer->Port(), Trusting(), kGet);
      EXPECT_EQ(f.error, "") << suite << " " << group;
      EXPECT_NE(f.body.find(suite), std::string::npos) << suite << " " << group;
      EXPECT_EQ(f.state.version, 0x0304);
    }
  }
}

// Eighteen handshakes: six suites by three groups. The certificate must fit the suite, as
// ECDHE-ECDSA needs the EC key and ECDHE-RSA the RSA key to sign the server's key exchange.
TEST_F(EngineTest, Tls12EcdheSuites) {
  struct Case {
    std::string cipher, cert;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ec"}, {"ECDHE-ECDSA-AES256-GCM-SHA384", "ec"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ec"}, {"ECDHE-RSA-AES128-GCM-SHA256", "rsa"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "rsa"},  {"ECDHE-RSA-CHACHA20-POLY1305", "rsa"},
  };
  for (const auto& c : cases) {
    // TLS 1.2 has no second hello: the server names its group in its key exchange message, and the
    // client has to make a matching key after seeing it.
    for (std::string group : {"X25519", "P-256", "P-384"}) {
      auto peer = SServer({"-tls1_2", "-cipher", c.cipher, "-groups", group}, c.cert);
      ASSERT_TRUE(peer);
      Fetched f = Fetch(peer->Port(), Trusting(), kGet);
      EXPECT_EQ(f.error, "") << c.cipher << " " << group;
      EXPECT_NE(f.body.find(c.cipher), std::string::npos) << c.cipher;
      EXPECT_EQ(f.state.version, 0x0303);
    }
  }
}

// TLS 1.3 does not allow PKCS#1 v1.5 in CertificateVerify, so an RSA key forces a PSS signature
// here. The configuration leaves `alpn` empty, so "http/1.1" has to come from the profile's own
// list.
TEST_F(EngineTest, Tls13RsaPssAndAlpn) {
  auto peer = SServer({"-tls1_3", "-alpn", "http/1.1"}, "rsa");
  ASSERT_TRUE(peer);
  Fetched f = Fetch(peer->Port(), Trusting(), kGet);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.state.negotiated_protocol, "http/1.1");
  // The server is given the leaf file alone, without its CA, hence a chain of one.
  EXPECT_EQ(f.state.peer_certificates.size(), 1u);
}

// Runs a table of changes to the trusting configuration against two servers, one with a leaf from
// the trusted CA and one with a leaf from the other CA. "wrong name" changes just the checked
// name, while the SNI stays "server.test"; "by address" relies on the IP entry among the leaf's
// alternative names.
TEST_F(EngineTest, CertificateChecks) {
  auto good = SServer({});
  auto untrusted = SServer({}, "untrusted");
  ASSERT_TRUE(good && untrusted);
  struct Case {
    std::string name;
    uint16_t port;
    std::function<void(ClientConfig&)> set;
    std::string want;  // empty: success; else a part of the error
  } cases[] = {
      {"trusted", good->Port(), [](ClientConfig&) {}, ""},
      {"by address", good->Port(),
       [](ClientConfig& c) { c.server_name = c.verify_name = "127.0.0.1"; }, ""},
      {"wrong name", good->Port(), [](ClientConfig& c) { c.verify_name = "other.test"; },
       "certificate verify failed"},
      {"system roots", good->Port(), [](ClientConfig& c) { c.roots = nullptr; },
       "certificate verify failed"},
      {"untrusted chain", untrusted->Port(), [](ClientConfig&) {}, "certificate verify failed"},
      {"insecure", untrusted->Port(), [](ClientConfig& c) { c.insecure = true; }, ""},
      {"hook refuses", good->Port(),
       [](ClientConfig& c) {
         c.verify_peer_certificate = [](const std::vector<std::vector<uint8_t>>& chain) -> Status {
           // A chain of another length fails with "chain", which does not contain the wanted text,
           // so the case also proves that the hook receives exactly the leaf.
           if (chain.size() != 1) return Fail(Error("chain"));
           return Fail(Error("refused by hook"));
         };
       },
       "refused by hook"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change does not reach the next.
    ClientConfig config = Trusting();
    c.set(config);
    Fetched f = Fetch(c.port, config, kGet);
    if (c.want.empty()) {
      EXPECT_EQ(f.error, "") << c.name;
    } else {
      // A success fails here too: its error is empty and cannot contain the wanted text.
      EXPECT_NE(f.error.find(c.want), std::string::npos) << c.name << ": " << f.error;
    }
  }
}

// Five priority strings by two certificates make ten servers, and each serves three browser
// profiles in turn, so there are thirty handshakes with a second, independent TLS implementation.
TEST_F(EngineTest, GnutlsServer) {
  if (!qv::testing::HaveProgram("gnutls-serv")) GTEST_SKIP() << "gnutls-serv missing";
  struct Case {
    // Starts from GnuTLS's NORMAL set, then removes a whole category and adds back a single
    // member, so the server has one version, and in two cases one group or cipher, to offer.
    std::string priority;
    std::vector<std::string> extra;
  } cases[] = {
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3", {}},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", {}},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP384R1", {}},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305", {}},
      // TLS 1.2 without the extended master secret.
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH", {}},
  };
  for (const auto& c : cases) {
    for (std::string cert : {"ec", "rsa"}) {
      PeerOptions o;
      o.program = "gnutls-serv";
      o.args = {"--http",
                "--port",
                "{port}",
                "--x509certfile",
                Path(cert + ".pem"),
                "--x509keyfile",
                Path(cert + ".key"),
                "--priority",
                c.priority};
      o.args.insert(o.args.end(), c.extra.begin(), c.extra.end());
      auto peer = Peer::Start(o);
      ASSERT_TRUE(peer) << peer.error().Message();
      // Firefox's hello also carries record_size_limit, which GnuTLS answers.
      for (Fingerprint fp :
           {Fingerprint::kChrome133, Fingerprint::kFirefox120, Fingerprint::kSafari16}) {
        Fetched f = Fetch((*peer)->Port(), Trusting(fp), kGet);
        EXPECT_EQ(f.error, "") << c.priority << " " << cert << " " << static_cast<int>(fp);
        EXPECT_NE(f.body.find("<HTML>"), std::string::npos) << c.priority;
      }
    }
  }
}

// Completes a handshake and a request with each listed profile. The configuration offers
// "http/1.1" in place of the profile's protocols, because the request is written as HTTP/1.1 text.
TEST_F(EngineTest, EveryFingerprintWithNginx) {
  qv::testing::NginxSite site;
  site.listen_extra = " ssl";
  // The returned body carries "</html>" so that Fetch recognises the end of the answer.
  site.server = "ssl_certificate " + Path("ec.pem") + ";\nssl_certificate_key " + Path("ec.key") +
                ";\nssl_protocols TLSv1.2 TLSv1.3;\nlocation / { return 200 \"hello</html>\"; }\n";
  auto peer = Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(peer) << peer.error().Message();
  for (Fingerprint f : {Fingerprint::kChrome133, Fingerprint::kFirefox120, Fingerprint::kEdge85,
                        Fingerprint::kSafari16, Fingerprint::kBrowser360, Fingerprint::kQQ11,
                        Fingerprint::kIOS14, Fingerprint::kAndroid11, Fingerprint::kRandomized}) {
    for (uint64_t seed : {1, 2, 3}) {
      ClientConfig c = Trusting(f);
      c.seed = seed;
      c.alpn = {"http/1.1"};
      Fetched got = Fetch((*peer)->Port(), c,
                          "GET / HTTP/1.1\r\nHost: server.test\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(got.error, "") << static_cast<int>(f);
      EXPECT_NE(got.body.find("HTTP/1.1 200"), std::string::npos) << static_cast<int>(f);
      // The fixed profiles run once, with seed 1; the randomized one goes on to seeds 2 and 3,
      // where the hello may differ. That makes 8 + 3 = 11 fetches.
      if (f != Fingerprint::kRandomized) break;
    }
  }
}

// Puts the engine under the HTTP/2 client: the transport calls `dial` for its connection, and
// `dial` returns the result of Handshake.
TEST_F(EngineTest, Http2WithNghttpd) {
  if (!qv::testing::HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd missing";
  std::ofstream(Path("index.html")) << "from nghttpd";
  PeerOptions o;
  o.program = "nghttpd";
  // nghttpd takes its positional arguments as port, private key, certificate, with the key before
  // the certificate.
  o.args = {"-a", "127.0.0.1", "-d", *dir_ / "", "{port}", Path("ec.key"), Path("ec.pem")};
  auto peer = Peer::Start(o);
  ASSERT_TRUE(peer) << peer.error().Message();
  auto roots = *roots_;
  kit::http::H2TransportOptions h2;
  // Connects to loopback whatever the host is, and uses the host for SNI and the certificate check
  // alone, so "server.test" needs no DNS entry. The coroutine reads `roots` after it has been
  // suspended, so the function object must outlive the call; it does, as `h2` and `transport` live
  // until the test ends.
  h2.dial = [roots](async::ContextPtr ctx, std::string host,
                    uint16_t port) -> Task<Result<net::ConnPtr>> {
    KIT_CO_ASSIGN_OR_RETURN(
        net::ConnPtr raw,
        co_await net::DialTcp(ctx, net::Socksaddr(net::IpAddr::Loopback4(), port)));
    auto c = std::make_shared<ClientConfig>();
    c->server_name = c->verify_name = host;
    c->roots = roots;
    // With "h2" as the one protocol offered, the server cannot settle on HTTP/1.1.
    c->alpn = {"h2"};
    co_return co_await Handshake(ctx, raw, c);
  };
  kit::http::H2Transport transport(h2);
  auto ctx = async::Context::Background();
  kit::http::Request req;
  req.url = "https://server.test:" + std::to_string((*peer)->Port()) + "/index.html";
  auto resp = async::RunSync(ctx, [&]() { return transport.RoundTrip(ctx, req); });
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "from nghttpd");
}

// Reading and writing at once, as a relay does: 4 MiB echoed by an OpenSSL server while the
// client keeps writing; the server also asks for key updates along the way.
TEST_F(EngineTest, ConcurrentReadAndWrite) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx, Path("ec.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, Path("ec.key").c_str(), SSL_FILETYPE_PEM), 1);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname writes it back into
  // `a`, in network byte order; hence the ntohs when dialing. Listening starts before the thread
  // does, so the client's connect cannot come too early.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  constexpr size_t kTotal = 4 << 20;
  std::thread server([&] {
    int fd = ::accept(ls, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(20000);
      size_t echoed = 0;
      int round = 0;
      while (echoed < kTotal) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        // The update goes out with the next write and obliges the client to change its sending key
        // while its writer is busy. A read yields at most one record of 16384 bytes, so 4194304
        // bytes take at least 256 rounds and thus at least five updates.
        if (++round % 50 == 0) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        if (SSL_write(ssl, buf.data(), n) != n) break;
        echoed += static_cast<size_t>(n);
      }
      // Whatever the client still sends (its last key update) is read before closing, so that
      // the close does not reset the connection.
      SSL_shutdown(ssl);
      while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
      }
    }
    SSL_free(ssl);
    ::close(fd);
  });
  auto ctx = async::Context::Background();
  std::vector<uint8_t> sent(kTotal), got;
  // The second term keeps blocks apart that the first would make equal. 16384 * 31 is 0 modulo
  // 256, the same as byte 0, but 16384 / 997 adds 16, so a record that is repeated or out of place
  // shows up in the final comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + i / 997);
  auto st = async::RunSync(ctx, [&]() -> Task<Status> {
    KIT_CO_ASSIGN_OR_RETURN(
        net::ConnPtr raw,
        co_await net::DialTcp(ctx, net::Socksaddr(net::IpAddr::Loopback4(), ntohs(a.sin_port))));
    KIT_CO_ASSIGN_OR_RETURN(
        net::ConnPtr c, co_await Handshake(ctx, raw, std::make_shared<ClientConfig>(Trusting())));
    // The writer reads `sent`: it has ended before the test goes on, also when reading fails.
    async::TaskGroup writing;
    // The connection and the data are parameters, not captures: parameters are kept in the
    // coroutine's frame, while the lambda object is a temporary that is gone before the task ends.
    // `data` stays a reference, which is valid because `sent` belongs to the test.
    KIT_CO_TRY(co_await writing.Spawn(
        [](net::ConnPtr c, const std::vector<uint8_t>& data) -> Task<Status> {
          // Pieces larger than a record make Write split them. The 4194304 bytes go out in 42
          // writes, 41 of 100000 and a last one of 94304.
          for (size_t off = 0; off < data.size(); off += 100000) {
            size_t n = std::min<size_t>(100000, data.size() - off);
            KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(data).subspan(off, n))));
          }
          co_return Ok();
        }(c, sent)));
    // An inner coroutine, so that a read error returns to this point instead of leaving the outer
    // one while the writer is still running.
    const Status echoed = co_await [&]() -> Task<Status> {
      std::vector<std::byte> buf(16384);
      while (got.size() < kTotal) {
        KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await c->Read(buf));
        auto p = reinterpret_cast<const uint8_t*>(buf.data());
        got.insert(got.end(), p, p + n);
      }
      co_return Ok();
    }();
    if (!echoed) c->Close();  // ends a write the server no longer reads
    const Status written = co_await qv::testing::Join(writing);
    c->Close();
    // The read error comes first, since a failed write may be just the result of the Close above.
    KIT_CO_TRY(echoed);
    co_return written;
  });
  // The thread uses `ls` and `sctx`, so it must end before they are released. It also has to be
  // joined before the ASSERT below, because leaving the test with a joinable std::thread would
  // terminate the program.
  server.join();
  ::close(ls);
  SSL_CTX_free(sctx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got == sent);
}

// What REALITY and ECH build on: the hello may be edited with the X25519 private key at hand,
// the session id comes from the generator over the hello with a zeroed id, and the hello on
// the wire is the edited one.
TEST_F(EngineTest, HelloHooks) {
  auto peer = SServer({"-tls1_3"});
  ASSERT_TRUE(peer);
  ClientConfig c = Trusting();
  size_t private_key_size = 0;
  std::vector<uint8_t> seen_random;
  c.edit_hello = [&](ClientHello& h, std::span<const uint8_t> priv) -> Status {
    private_key_size = priv.size();
    // A changed random also tests the transcript: the server hashes the bytes it received, so the
    // Finished messages agree only if the client hashes the edited hello too.
    h.random.fill(0x42);
    seen_random.assign(h.random.begin(), h.random.end());
    h.SetAlpn({"http/1.1"});
    return Ok();
  };
  bool zeroed = false;
  c.session_id_generator = [&](std::span<const uint8_t> hello, std::span<uint8_t> id) -> Status {
    // The id starts after the 4-byte handshake header, 2 bytes of version, 32 of random and 1 of
    // id length: 4 + 2 + 32 + 1 = 39. Its 32 bytes end at 71.
    zeroed = std::all_of(hello.begin() + 39, hello.begin() + 71, [](uint8_t b) { return b == 0; });
    std::fill(id.begin(), id.end(), 0x17);
    return Ok();
  };
  Fetched f = Fetch(peer->Port(), c, kGet);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(private_key_size, 32u);
  EXPECT_EQ(seen_random, std::vector<uint8_t>(32, 0x42));
  EXPECT_TRUE(zeroed);
  // The hello as built for a test run carries the generator's id.
  auto h = BuildHelloForTest(c);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session_id, std::vector<uint8_t>(32, 0x17));
  // A failing generator ends the handshake.
  c.session_id_generator = [](std::span<const uint8_t>, std::span<uint8_t>) -> Status {
    return Fail(Error("no id"));
  };
  // Compared in full: the generator's message must arrive unchanged, without a prefix.
  EXPECT_EQ(Fetch(peer->Port(), c, kGet).error, "no id");
}

// An ECHConfigList with one configuration for `public_key` (X25519), HKDF-SHA256 with AES-128-GCM.
std::vector<uint8_t> EchConfigList(std::span<const uint8_t> public_key,
                                   const std::string& public_name, uint8_t max_name = 0) {
  // Config id 7, the two-byte KEM id, then the key length, which fixes `public_key` at 32 bytes.
  std::vector<uint8_t> c = {7, 0x00, 0x20, 0x00, 32};
  c.insert(c.end(), public_key.begin(), public_key.end());
  // Four bytes of cipher suites, holding one KDF and AEAD pair, then the maximum name length and
  // the length of the public name. That length is a single byte, so the name may have at most 255.
  c.insert(c.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, max_name,
                     static_cast<uint8_t>(public_name.size())});
  c.insert(c.end(), public_name.begin(), public_name.end());
  // An empty extension list, written as its two-byte length.
  c.insert(c.end(), {0, 0});
  // Version and length go in front of the contents. For "server.test" the contents are 5 + 32 + 8
  // + 11 + 2 = 58 bytes, so the configuration has 62 and the list, with its own length, 64.
  std::vector<uint8_t> config = {0xfe, 0x0d, static_cast<uint8_t>(c.size() >> 8),
                                 static_cast<uint8_t>(c.size())};
  config.insert(config.end(), c.begin(), c.end());
  std::vector<uint8_t> list = {static_cast<uint8_t>(config.size() >> 8),
                               static_cast<uint8_t>(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

// Skips the list length (2), name type (1) and name length (2) and takes the rest as one name.
// Returns an empty string when the extension is absent or holds no name.
std::string ServerNameOf(const ClientHello& h) {
  const Extension* e = h.Find(ext::kServerName);
  return e && e->data.size() > 5 ? std::string(e->data.begin() + 5, e->data.end()) : "";
}

// First plays the server's part by hand, opening the sealed inner hello with the private key, and
// then checks how a real server without ECH is handled.
TEST_F(EngineTest, EncryptedClientHello) {
  auto keys = crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(keys);
  const std::string secret_name = "secret.test";
  ClientConfig c = Trusting();
  c.server_name = c.verify_name = secret_name;
  c.ech_config_list = EchConfigList(keys->public_key, "server.test", 32);

  // The server's reading of the outer hello: the payload opens to the inner hello.
  auto outer = BuildHelloForTest(c);
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ(ServerNameOf(*outer), "server.test");
  const Extension* e = outer->Find(ext::kEncryptedClientHello);
  ASSERT_TRUE(e);
  ASSERT_GT(e->data.size(), 10u);
  EXPECT_EQ(e->data[0], 0);  // outer
  EXPECT_EQ(std::vector<uint8_t>(e->data.begin() + 1, e->data.begin() + 6),
            (std::vector<uint8_t>{0, 1, 0, 1, 7}));  // suite and config id
  const size_t enc_len = e->data[6] << 8 | e->data[7];
  std::vector<uint8_t> enc(e->data.begin() + 8, e->data.begin() + 8 + enc_len);
  // The encapsulated key starts after type (1), suite (4), config id (1) and its length (2), and
  // the payload has a two-byte length of its own. With a 32-byte key the payload begins at 8 + 32
  // + 2 = 42.
  const size_t payload_at = 8 + enc_len + 2;
  std::vector<uint8_t> payload(e->data.begin() + payload_at, e->data.end());
  // The HPKE info covers the configuration itself, without the list's two-byte length. Both sides
  // must use identical info, or the payload does not open.
  std::vector<uint8_t> config(c.ech_config_list.begin() + 2, c.ech_config_list.end());
  std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  auto rctx = crypto::hpke::SetupBaseR({}, enc, keys->private_key, info);
  ASSERT_TRUE(rctx);
  // The associated data is the outer hello with the payload's bytes set to zero but its length
  // kept. A copy is changed, so `e` still points at the original.
  ClientHello zeroed = *outer;
  auto* ze = zeroed.Find(ext::kEncryptedClientHello);
  std::fill(ze->data.begin() + payload_at, ze->data.end(), 0);
  auto aad = zeroed.Marshal();
  // Drops the handshake header, a type byte and a three-byte length, which the associated data
  // does not include.
  aad.erase(aad.begin(), aad.begin() + 4);
  auto inner = rctx->Open(aad, payload);
  ASSERT_TRUE(inner) << inner.error().Message();
  // The inner hello is padded to a multiple of 32, so its size tells little about the length of
  // the hidden name.
  EXPECT_EQ(inner->size() % 32, 0u);
  const std::string text(inner->begin(), inner->end());
  EXPECT_NE(text.find(secret_name), std::string::npos);
  EXPECT_EQ((*inner)[2 + 32], 0);  // the encoded inner hello has an empty session id
  // This text has the payload zeroed, so the search covers what an observer can read in the clear.
  const std::string outer_text(aad.begin(), aad.end());
  EXPECT_EQ(outer_text.find(secret_name), std::string::npos);

  // A server that knows nothing of it: the outer handshake is checked for the public name and
  // the connection is refused with the server's retry configurations (none here).
  auto peer = SServer({"-tls1_3"});
  ASSERT_TRUE(peer);
  bool told = false;
  c.ech_rejected = [&](std::span<const uint8_t> retry) { told = retry.empty(); };
  EXPECT_EQ(Fetch(peer->Port(), c, kGet).error, "tls: server rejected ECH");
  EXPECT_TRUE(told);
  // The leaf does not name "public.test", so the outer handshake must fail on the certificate
  // instead of being reported as a rejection.
  c.ech_config_list = EchConfigList(keys->public_key, "public.test");
  EXPECT_NE(Fetch(peer->Port(), c, kGet).error.find("certificate"), std::string::npos);
  // Unusable lists fail before anything is sent.
  c.ech_config_list = {0, 1, 2};
  EXPECT_FALSE(BuildHelloForTest(c));
}

// An OpenSSL server in a thread: it asks for a key update, answers, and half-closes.
TEST_F(EngineTest, KeyUpdateAndHalfClose) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx, Path("ec.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, Path("ec.key").c_str(), SSL_FILETYPE_PEM), 1);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  // Written by the server thread and read by the test after the join, so it needs no lock.
  std::string server_saw;
  std::thread server([&] {
    int fd = ::accept(ls, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    char buf[256];
    if (SSL_accept(ssl) == 1) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) server_saw.append(buf, n);
      // To read "one" the client must move to the server's new key, and the request obliges it to
      // renew its own sending key, under which "two" should then arrive.
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      SSL_write(ssl, "one", 3);
      n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) server_saw.append(buf, n);
      // Without a request, only the server's sending key changes, so "three" tests the reading
      // side alone.
      SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
      SSL_write(ssl, "three", 5);
      // The client half-closes; the server still answers.
      n = SSL_read(ssl, buf, sizeof buf);
      // SSL_ERROR_ZERO_RETURN means a close_notify arrived; a bare end of the TCP stream gives
      // another error and is recorded as "|no-eof".
      server_saw += n == 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? "|eof" : "|no-eof";
      SSL_write(ssl, "after", 5);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  auto ctx = async::Context::Background();
  std::string got;
  auto st = async::RunSync(ctx, [&]() -> Task<Status> {
    KIT_CO_ASSIGN_OR_RETURN(
        net::ConnPtr raw,
        co_await net::DialTcp(ctx, net::Socksaddr(net::IpAddr::Loopback4(), ntohs(a.sin_port))));
    KIT_CO_ASSIGN_OR_RETURN(
        net::ConnPtr c, co_await Handshake(ctx, raw, std::make_shared<ClientConfig>(Trusting())));
    std::array<std::byte, 64> buf;
    // Does a single Read per call. Each answer is a record of its own and a Read stays within one
    // record, so a call collects one answer.
    auto read = [&]() -> Task<Status> {
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await c->Read(buf));
      got.append(reinterpret_cast<const char*>(buf.data()), n);
      co_return Ok();
    };
    std::string hello = "hello";
    KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(hello))));
    KIT_CO_TRY(co_await read());
    std::string two = "two";
    KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(two))));
    KIT_CO_TRY(co_await read());
    KIT_CO_TRY(c->CloseWrite());
    KIT_CO_TRY(co_await read());
    auto end = co_await c->Read(buf);
    // The server's SSL_shutdown must show up as ErrEOF; data or another error means the end was
    // not clean.
    if (end || !Is(end.error(), ErrEOF)) co_return Fail(Error("no close_notify at the end"));
    c->Close();
    // Once closed (and the keys wiped) nothing is read or written, in the clear or otherwise.
    KIT_CO_TRY(co_await async::Sleep(ctx, std::chrono::milliseconds(1)));
    auto w = co_await c->Write(std::as_bytes(std::span(two)));
    // A write that succeeds is a failure here, and so is any error but ErrClosed. The read below
    // is held to the same rule, which keeps a local close distinct from the peer's ErrEOF.
    if (w || !Is(w.error(), ErrClosed)) co_return Fail(Error("write after close"));
    auto r = co_await c->Read(buf);
    if (r || !Is(r.error(), ErrClosed)) co_return Fail(Error("read after close"));
    co_return Ok();
  });
  server.join();
  ::close(ls);
  SSL_CTX_free(sctx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, "onethreeafter");
  EXPECT_EQ(server_saw, "hellotwo|eof");
}

}  // namespace
}  // namespace kit::tls
