// The HTTP/2 transport against nginx on loopback.
#include "kit/http/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/net/tcp.h"
#include "tests/support/command.h"
#include "tests/support/join.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace kit::http {
namespace {

namespace fs = std::filesystem;
using async::Context;

// One nginx process and one certificate, both static, serve every test here, while gtest builds a
// new fixture object per test, so each test counts its dials from zero. A test takes a transport
// from Transport() and drives it from its own thread through Do() or Together(), which block until
// the answers are in.
class H2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto certs = qv::testing::TempDir::Create("qv-h2-certs");
    ASSERT_TRUE(certs);
    certs_ = std::make_unique<qv::testing::TempDir>(std::move(*certs));
    // The subject alternative name matches the host in the test URLs, which the TLS handshake is
    // given. The same certificate is later handed to the client as its trust root. "-nodes" leaves
    // the key unencrypted, so nginx can load it without a passphrase.
    auto made = qv::testing::RunChecked(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=h2.test", "-addext", "subjectAltName=DNS:h2.test",
         "-keyout", *certs_ / "key.pem", "-out", *certs_ / "cert.pem"});
    ASSERT_TRUE(made) << made.error().Message();
    std::ifstream in(*certs_ / "cert.pem");
    pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    // Chosen before nginx starts because the number has to be written into the configuration text
    // below.
    auto short_port = qv::testing::FreeTcpPort();
    ASSERT_TRUE(short_port);
    short_port_ = *short_port;
    const std::string tls = "    ssl_certificate " + (*certs_ / "cert.pem") +
                            ";\n"
                            "    ssl_certificate_key " +
                            (*certs_ / "key.pem") + ";\n";
    qv::testing::NginxSite site;
    site.worker_connections = 256;
    site.listen_extra = " ssl http2";
    // A second server that ends each connection after three requests.
    site.http =
        "  default_type text/plain;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(*short_port) +
        " ssl http2;\n"
        "    keepalive_requests 3;\n" +
        tls +
        "    location = /echo { return 200 \"$request_uri\"; }\n"
        "  }\n";
    // The echo body spells out what nginx received. A missing field leaves its place empty, so a
    // POST of "abc" without X-Test reads "HTTP/2.0 POST h2.test  [3] /echo", with two spaces
    // before the bracket.
    site.server = tls +
                  "    root {dir}/www;\n"
                  "    location = /echo { return 200 \"$server_protocol $request_method $host "
                  "$http_x_test [$http_content_length] $request_uri\"; }\n"
                  "    location = /moved { return 301 /echo; }\n"
                  "    location = /teapot { return 418; }\n";
    auto peer = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    fs::permissions(peer_->Dir().Path(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    // Creating the document root after the start is fine: nginx looks files up per request.
    fs::create_directories(peer_->Dir() / "www");
    std::ofstream(peer_->Dir() / "www/big.bin") << std::string(200000, 'b');
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its certificate and key.
    peer_.reset();
    certs_.reset();
  }

  // A transport whose connections go to nginx over TLS with ALPN "h2", counting its dials.
  std::shared_ptr<H2Transport> Transport(uint64_t max_body = 64ull << 20, uint16_t port = 0) {
    TlsClientOptions t;
    // With the system roots off, this certificate is the only one the client accepts.
    t.extra_ca_pem = pem_;
    t.no_system_roots = true;
    t.alpn = {"h2"};
    auto tls = TlsClientContext::New(t);
    EXPECT_TRUE(tls) << tls.error().Message();
    H2TransportOptions o;
    o.max_body = max_body;
    // Port 0 stands for the main server; a test passes short_port_ to reach the one that ends
    // connections early.
    if (port == 0) port = peer_->Port();
    // Ignores the port of the URL and connects to loopback, so h2.test is never looked up in DNS;
    // the host only goes to the handshake. The lambda keeps `this` for the counter, so the
    // transport must not dial once the fixture is gone.
    o.dial = [this, tls = *tls, port](async::ContextPtr ctx, std::string host,
                                      uint16_t) -> Task<Result<net::ConnPtr>> {
      // Counted before connecting, so failed attempts count too.
      ++dials_;
      auto raw = co_await net::DialTcp(ctx, net::Socksaddr(net::IpAddr::Loopback4(), port));
      if (!raw) co_return Fail(raw.error());
      auto conn = co_await TlsClientHandshake(ctx, tls, *raw, host);
      if (!conn) co_return Fail(conn.error());
      // A server that did not choose "h2" by ALPN would not understand the HTTP/2 bytes that
      // follow.
      if (TlsNegotiatedProtocol(**conn) != "h2") co_return Fail(Error("no h2"));
      co_return std::move(*conn);
    };
    return std::make_shared<H2Transport>(std::move(o));
  }

  static Result<Response> Do(H2Transport& t, Request req, async::ContextPtr ctx = nullptr) {
    // Ten seconds by default, so a stalled request fails the test instead of hanging it.
    if (!ctx) ctx = async::WithTimeout(Context::Background(), std::chrono::seconds(10));
    return async::RunSync(Context::Background(), [&]() -> Task<Result<Response>> {
      co_return co_await t.RoundTrip(ctx, req);
    });
  }

  static std::string Url(const std::string& path) {
    return "https://h2.test:" + std::to_string(peer_->Port()) + path;
  }

  // Atomic because requests made from several loops may lead to dials on different threads.
  std::atomic<int> dials_{0};
  static inline std::unique_ptr<qv::testing::TempDir> certs_;
  static inline std::string pem_;
  // A server that closes each connection after three requests.
  static inline uint16_t short_port_ = 0;
  static inline std::unique_ptr<qv::testing::Peer> peer_;
};

TEST_F(H2Test, SendsRequestsAndReturnsResponsesAsTheyCame) {
  auto t = Transport();
  struct Case {
    std::string name;
    Request req;
    int status;
    std::string reason;
    std::string body;
    std::string header;  // a response header name=value, when checked
  };
  // An empty method stays empty in the request; the first case expects it to go out as GET.
  auto req = [](std::string method, std::string url, std::string body,
                std::vector<Header::Field> fields) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    for (auto& [n, v] : fields) r.header.Add(n, v);
    return r;
  };
  // Status and reason are compared in every case, an empty reason included, while an empty body or
  // header means that it isn't checked. HTTP/2 carries no reason phrase, so the expected ones come
  // from the client's side, and 418 yields none. For the redirect, nginx expands the configured
  // "/echo" to an absolute URL.
  const Case cases[] = {
      {"GET", req("", Url("/echo?a=1"), "", {{"X-Test", "yes"}}), 200, "OK",
       "HTTP/2.0 GET h2.test yes [] /echo?a=1", "Content-Type=text/plain"},
      {"POST with a body", req("POST", Url("/echo"), "abc", {}), 200, "OK",
       "HTTP/2.0 POST h2.test  [3] /echo", ""},
      {"Host header is the authority", req("GET", Url("/echo"), "", {{"Host", "other.test"}}), 200,
       "OK", "HTTP/2.0 GET other.test  [] /echo", ""},
      {"not found", req("GET", Url("/nothing"), "", {}), 404, "Not Found", "", ""},
      {"redirect is not followed", req("GET", Url("/moved"), "", {}), 301, "Moved Permanently", "",
       "Location=https://h2.test:" + std::to_string(peer_->Port()) + "/echo"},
      {"status without a reason phrase of ours", req("GET", Url("/teapot"), "", {}), 418, "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Do(*t, c.req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->reason, c.reason);
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
    if (!c.header.empty()) {
      // Splits at the first '=': "Content-Type=text/plain" looks up Content-Type and expects
      // text/plain.
      auto eq = c.header.find('=');
      EXPECT_EQ(resp->header.Get(c.header.substr(0, eq)), c.header.substr(eq + 1));
    }
  }
  // Every request went over the one connection.
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(t->Connections(), 1u);
  // With every response read, the connection is idle, and it must be gone by the time this call
  // returns.
  t->CloseIdleConnections();
  EXPECT_EQ(t->Connections(), 0u);
}

// Sends `n` GET requests for /echo?n=<i> at once, spread over the runtime's loops; their bodies
// or error texts.
std::vector<std::string> Together(H2Transport& t, const std::string& base, int n) {
  auto bodies =
      async::RunSync(Context::Background(), [&]() -> Task<Result<std::vector<std::string>>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Sized before the first task starts: each task holds a pointer to its own element, which
        // growth would move. No two tasks share an element, so no lock is needed.
        std::vector<std::string> out(n);
        auto ctx = async::WithTimeout(Context::Background(), std::chrono::seconds(10));
        // Each request writes into `out`: all have ended before it goes.
        async::TaskGroup requests;
        Status started = Ok();
        for (int i = 0; i < n && started; ++i) {
          Request r;
          r.url = base + "/echo?n=" + std::to_string(i);
          // The connection's own loop serves requests made on any loop.
          started = co_await requests.Spawn(i % 2 ? ex : async::Runtime::Global().NextExecutor(),
                                            [](H2Transport* t, async::ContextPtr ctx, Request r,
                                               std::string* slot) -> Task<Status> {
                                              // The coroutine gets everything as parameters, which
                                              // its frame keeps; captures would live in the
                                              // temporary lambda, which is gone after the spawning
                                              // statement.
                                              auto resp = co_await t->RoundTrip(ctx, std::move(r));
                                              *slot = resp ? resp->body : resp.error().Message();
                                              // A failed request still ends with Ok: its message
                                              // is in the slot, where the caller's comparison
                                              // shows which request failed and why.
                                              co_return Ok();
                                            }(&t, ctx, r, &out[i]));
        }
        // Joined before `started` is looked at: returning early on a failed spawn would free `out`
        // while earlier tasks still write to it.
        KIT_CO_TRY(co_await qv::testing::Join(requests));
        KIT_CO_TRY(started);
        co_return out;
      });
  EXPECT_TRUE(bodies) << bodies.error().Message();
  // Empty on failure, so callers check the size before they index.
  return bodies ? *bodies : std::vector<std::string>{};
}

TEST_F(H2Test, ConcurrentRequestsShareOneConnection) {
  auto t = Transport();
  Request first;
  first.url = Url("/echo");
  // Opens the connection first, so that the 32 requests that follow find one to share.
  ASSERT_TRUE(Do(*t, first));
  constexpr int kRequests = 32;
  auto bodies = Together(*t, "https://h2.test:" + std::to_string(peer_->Port()), kRequests);
  ASSERT_EQ(bodies.size(), size_t(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(bodies[i], "HTTP/2.0 GET h2.test  [] /echo?n=" + std::to_string(i));
  }
  EXPECT_EQ(dials_, 1);
}

TEST_F(H2Test, ConnectionGoingAwayMovesRequestsToANewOne) {
  auto t = Transport(64ull << 20, short_port_);
  const std::string base = "https://h2.test:" + std::to_string(short_port_);
  for (int i = 0; i < 7; ++i) {
    Request r;
    r.url = base + "/echo?n=" + std::to_string(i);
    auto resp = Do(*t, r);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "/echo?n=" + std::to_string(i));
  }
  // Seven requests in turn at three per connection: 3 + 3 + 1 make three dials. The last
  // connection has two requests left, so the nine sent together below can't all fit on it.
  EXPECT_EQ(dials_, 3);
  // Requests beyond a connection's last one are refused unseen and sent again elsewhere.
  auto bodies = Together(*t, base, 9);
  ASSERT_EQ(bodies.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(bodies[i], "/echo?n=" + std::to_string(i));
}

TEST_F(H2Test, BodyLimitFailsOnlyThatRequest) {
  auto t = Transport(1000);
  Request big;
  big.url = Url("/big.bin");
  auto resp = Do(*t, big);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrBodyTooLarge)) << resp.error().Message();
  // The request's own limit replaces the transport's 1000. It equals the size of the file, so a
  // body of exactly the limit must pass. The dial count then shows that the earlier failure left
  // the connection usable.
  big.max_body = 200000;
  auto whole = Do(*t, big);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 200000u);
  EXPECT_EQ(dials_, 1);
}

TEST_F(H2Test, DialErrorsAndBadURLsAreReturned) {
  H2TransportOptions o;
  // Every dial fails, so the test needs no server. The two bad URLs expect errors other than "no
  // route", which shows that they are refused without reporting a dial.
  o.dial = [](async::ContextPtr, std::string, uint16_t) -> Task<Result<net::ConnPtr>> {
    co_return Fail(Error("no route"));
  };
  H2Transport t(std::move(o));
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https://h2.test/x", "no route"},
      {"http://h2.test/x", "http2: unsupported scheme \"http\""},
      {"https:///x", "http2: no host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request r;
    r.url = c.url;
    auto resp = Do(t, r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kit::http
