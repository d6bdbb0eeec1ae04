// The local proxy inbounds against curl and nginx on loopback: every client protocol through
// the mixed, socks and http inbounds, with and without users, bodies compared by SHA-256; and
// the protocol edges a client sees on the wire.
#include "pelorix/protocol/mixed/mixed.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/block/block.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/http/http.h"
#include "pelorix/protocol/mixed/proxy_testing.h"
#include "pelorix/protocol/socks/socks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"

namespace pelorix::protocol::mixed {
namespace {

using pelorix::testing::NginxFixture;

std::shared_ptr<Inbound> Make(const std::string& type, adapter::ConnectionRouterEx* router,
                              std::vector<option::User> users) {
  option::ListenOptions listen;
  if (type == "socks") {
    option::SocksInboundOptions o;
    o.listen = listen;
    o.users = std::move(users);
    return socks::NewInboundWithRouter(nullptr, router, nullptr, "socks-in", std::move(o));
  }
  option::HTTPMixedInboundOptions o;
  o.listen = listen;
  o.users = std::move(users);
  auto made = type == "http"
                  ? http::NewInboundWithRouter(nullptr, router, nullptr, "http-in", std::move(o))
                  : NewInboundWithRouter(nullptr, router, nullptr, "mixed-in", std::move(o));
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : nullptr;
}

class ProxyInboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto st = NginxFixture::Start();
    if (!st) skip_ = new std::string(st.error().Message());
  }
  static void TearDownTestSuite() { NginxFixture::Stop(); }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    if (!qv::testing::HaveProgram("curl")) GTEST_SKIP() << "needs curl";
    router_.hosts["localhost"] = kit::net::IpAddr::Loopback4();
    router_.hosts["test.example"] = kit::net::IpAddr::Loopback4();
    auto dir = qv::testing::TempDir::Create("qv-proxy-out");
    ASSERT_TRUE(dir);
    out_ = std::make_unique<qv::testing::TempDir>(std::move(*dir));
  }

  std::shared_ptr<Inbound> StartInbound(const std::string& type,
                                        std::vector<option::User> users = {}) {
    auto in = Make(type, &router_, std::move(users));
    if (!in) return nullptr;
    auto st = in->Start(adapter::StartStage::kStart);
    EXPECT_TRUE(st) << st.error().Message();
    inbounds_.push_back(in);
    return in;
  }
  void TearDown() override {
    for (auto& in : inbounds_) (void)in->Close();
  }

  static inline std::string* skip_ = nullptr;
  pelorix::testing::DirectRouter router_;
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  std::unique_ptr<qv::testing::TempDir> out_;
};

struct CurlCase {
  std::string name;
  std::string inbound;  // "mixed", "socks", "http"
  bool with_users;
  std::string proxy;  // proxy URL with "{port}" and, for users, credentials
  bool tls;           // https to the TLS server (CONNECT) instead of plain http
  std::string host;   // host name in the request URL
};

TEST_F(ProxyInboundTest, CurlDownloadsThroughEveryInbound) {
  const std::vector<CurlCase> cases = {
      {"mixed socks4", "mixed", false, "socks4://127.0.0.1:{port}", false, "127.0.0.1"},
      {"mixed socks4a", "mixed", false, "socks4a://127.0.0.1:{port}", false, "localhost"},
      {"mixed socks5", "mixed", false, "socks5://127.0.0.1:{port}", false, "127.0.0.1"},
      {"mixed socks5h", "mixed", false, "socks5h://127.0.0.1:{port}", false, "localhost"},
      {"mixed http", "mixed", false, "http://127.0.0.1:{port}", false, "127.0.0.1"},
      {"mixed connect", "mixed", false, "http://127.0.0.1:{port}", true, "test.example"},
      {"mixed socks4 user", "mixed", true, "socks4a://open@127.0.0.1:{port}", false, "localhost"},
      {"mixed socks5 user", "mixed", true, "socks5h://alice:secret@127.0.0.1:{port}", true,
       "test.example"},
      {"mixed http user", "mixed", true, "http://alice:secret@127.0.0.1:{port}", false,
       "127.0.0.1"},
      {"mixed connect user", "mixed", true, "http://alice:secret@127.0.0.1:{port}", true,
       "test.example"},
      {"socks socks4", "socks", false, "socks4://127.0.0.1:{port}", false, "127.0.0.1"},
      {"socks socks5h", "socks", false, "socks5h://127.0.0.1:{port}", true, "test.example"},
      {"socks socks5 user", "socks", true, "socks5://alice:secret@127.0.0.1:{port}", false,
       "127.0.0.1"},
      {"http plain", "http", false, "http://127.0.0.1:{port}", false, "127.0.0.1"},
      {"http connect", "http", false, "http://127.0.0.1:{port}", true, "test.example"},
      {"http user", "http", true, "http://alice:secret@127.0.0.1:{port}", false, "127.0.0.1"},
      {"http connect user", "http", true, "http://alice:secret@127.0.0.1:{port}", true,
       "test.example"},
  };
  const std::string want = NginxFixture::Sha256(NginxFixture::BigPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<option::User> users;
    if (c.with_users) users = {{"alice", "secret"}, {"open", ""}};
    auto in = StartInbound(c.inbound, users);
    ASSERT_TRUE(in);
    const std::string proxy =
        qv::testing::Substitute(c.proxy, "port", std::to_string(in->Addr().Port()));
    const std::string url =
        c.tls ? fmt::format("https://{}:{}/big.bin", c.host, NginxFixture::TlsPort())
              : fmt::format("http://{}:{}/big.bin", c.host, NginxFixture::Port());
    const std::string out = (out_->Path() / "out.bin").string();
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "--noproxy", "", "-x", proxy,
                                     "-o", out, url};
    if (c.tls) {
      argv.insert(argv.end() - 1, {"--cacert", NginxFixture::CA()});
      // With a SOCKS proxy that resolves locally, test.example must resolve to loopback.
      argv.insert(argv.end() - 1,
                  {"--resolve", fmt::format("test.example:{}:127.0.0.1", NginxFixture::TlsPort())});
    }
    auto r = qv::testing::RunCommand(argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_EQ(NginxFixture::Sha256(out), want);
    // A wrong password is refused.
    if (c.with_users && c.proxy.find("alice") != std::string::npos) {
      std::string bad = proxy;
      bad.replace(bad.find("secret"), 6, "wrong");
      argv[6] = bad;
      auto refused = qv::testing::RunCommand(argv);
      ASSERT_TRUE(refused);
      EXPECT_NE(refused->exit_code, 0) << refused->output;
    }
    (void)in->Close();
  }
  // Every routed connection carried the inbound's tag and type.
  for (const auto& m : router_.Seen()) {
    EXPECT_EQ(m.inbound + "/" + m.inbound_type == "mixed-in/mixed" ||
                  m.inbound + "/" + m.inbound_type == "socks-in/socks" ||
                  m.inbound + "/" + m.inbound_type == "http-in/http",
              true)
        << m.inbound << " " << m.inbound_type;
  }
}

// A raw client for the wire-level cases.
class Wire {
 public:
  explicit Wire(uint16_t port) {
    conn_ = kit::async::RunSync(kit::async::Context::Background(), [&]() {
      return kit::net::DialTcp(kit::async::Context::Background(),
                               kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), port));
    });
  }
  bool Ok() const { return conn_.has_value(); }
  void Send(const std::string& s) {
    auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() {
      return (*conn_)->Write(
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size()));
    });
    EXPECT_TRUE(st);
  }
  // Reads until `n` bytes arrived or the stream ends.
  std::string Recv(size_t n) {
    std::string got;
    while (got.size() < n) {
      std::vector<std::byte> buf(n - got.size());
      auto r = kit::async::RunSync(kit::async::Context::Background(),
                                   [&]() { return (*conn_)->Read(buf); });
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    return got;
  }
  // Reads up to the end of an HTTP head (and `extra` bytes more).
  std::string RecvHead() {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string b = Recv(1);
      if (b.empty()) break;
      got += b;
    }
    return got;
  }
  bool Closed() { return Recv(1).empty(); }

 private:
  kit::Result<kit::net::ConnPtr> conn_;
};

TEST_F(ProxyInboundTest, SocksWireEdges) {
  auto open = StartInbound("mixed");
  auto authed = StartInbound("mixed", {{"alice", "secret"}, {"open", ""}});
  ASSERT_TRUE(open && authed);
  router_.refused_port = 9;
  // No users: 05 00 at once; the CONNECT reply follows the outbound's answer.
  {
    Wire w(open->Addr().Port());
    w.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(w.Recv(2), std::string("\x05\x00", 2));
    w.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10));
    std::string reply = w.Recv(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], '\x05');  // connection refused
    EXPECT_TRUE(w.Closed());
  }
  // Users configured, only "no authentication" offered: 05 FF.
  {
    Wire w(authed->Addr().Port());
    w.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(w.Recv(2), std::string("\x05\xff", 2));
    EXPECT_TRUE(w.Closed());
  }
  // Wrong password: 01 01.
  {
    Wire w(authed->Addr().Port());
    w.Send(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(w.Recv(2), std::string("\x05\x02", 2));
    w.Send(std::string("\x01\x05" "alice\x05" "wrong", 13));
    EXPECT_EQ(w.Recv(2), std::string("\x01\x01", 2));
    EXPECT_TRUE(w.Closed());
  }
  // SOCKS4 user IDs: one configured with an empty password passes, any other gets 91.
  for (const auto& [user, code] : std::vector<std::pair<std::string, char>>{{"open", 90},
                                                                            {"alice", 91}}) {
    Wire w(authed->Addr().Port());
    std::string req("\x04\x01", 2);
    req += static_cast<char>(NginxFixture::Port() >> 8);
    req += static_cast<char>(NginxFixture::Port() & 0xff);
    req += std::string("\x7f\x00\x00\x01", 4) + user + std::string("\0", 1);
    w.Send(req);
    std::string reply = w.Recv(8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], code) << user;
  }
  // Unsupported command: 07.
  {
    Wire w(open->Addr().Port());
    w.Send(std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13));
    std::string reply = w.Recv(12);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply.substr(2, 2), std::string("\x05\x07", 2));
  }
  // Bytes sent right behind the CONNECT request reach the server.
  {
    Wire w(open->Addr().Port());
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req += static_cast<char>(NginxFixture::Port() >> 8);
    req += static_cast<char>(NginxFixture::Port() & 0xff);
    w.Send(req + "GET /echo HTTP/1.0\r\n\r\n");
    std::string reply = w.Recv(12);
    EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    std::string head = w.RecvHead();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  }
}

TEST_F(ProxyInboundTest, HttpWireEdges) {
  auto in = StartInbound("mixed");
  ASSERT_TRUE(in);
  const std::string host = fmt::format("127.0.0.1:{}", NginxFixture::Port());
  // A bare path gets 400 and the next request on the same connection is still served.
  {
    Wire w(in->Addr().Port());
    w.Send("GET /echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 400") << head;
    w.Send("GET http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Connection: keep-alive\r\n\r\n");
    head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
    EXPECT_NE(head.find("Keep-Alive: timeout=4"), std::string::npos) << head;
    // No User-Agent is added, the method and path pass as they are.
    std::string body = w.Recv(std::string("GET /echo ua= host=" + host).size());
    EXPECT_EQ(body, "GET /echo ua= host=" + host);
  }
  // HTTP/1.0 is answered and closed, even when it asks for keep-alive.
  {
    Wire w(in->Addr().Port());
    w.Send("GET http://" + host + "/echo HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
    std::string head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.0 200") << head;
    std::string rest = w.Recv(1 << 20);
    EXPECT_TRUE(w.Closed());
  }
  // CONNECT answers once the outbound is open, and bytes behind the request are replayed.
  {
    Wire w(in->Addr().Port());
    w.Send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(w.RecvHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    std::string head = w.RecvHead();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  }
  // A POST with a body is forwarded whole.
  {
    Wire w(in->Addr().Port());
    w.Send("POST http://" + host + "/post HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: 5\r\n\r\nhello");
    std::string head = w.RecvHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  }
}

// A whole instance: the mixed inbound hands connections to the real router, whose rules send the
// TLS port to "block" and everything else to "direct".
TEST_F(ProxyInboundTest, RouteRulesPickDirectOrBlock) {
  box::Registries r;
  r.inbound = std::make_shared<adapter::inbound::Registry>();
  r.outbound = std::make_shared<adapter::outbound::Registry>();
  r.endpoint = std::make_shared<adapter::endpoint::Registry>();
  r.dns_transport = box::NewDNSTransportRegistry();
  r.service = std::make_shared<adapter::service::Registry>();
  RegisterInbound(*r.inbound);
  protocol::direct::RegisterOutbound(*r.outbound);
  protocol::block::RegisterOutbound(*r.outbound);
  auto ctx = box::Context(kit::async::Context::Background(), r);
  auto port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(port);
  const std::string config = fmt::format(
      R"({{"log": {{"disabled": true}},
          "inbounds": [{{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                         "listen_port": {}}}],
          "outbounds": [{{"type": "direct", "tag": "direct"}}, {{"type": "block", "tag": "block"}}],
          "route": {{"rules": [{{"port": [{}], "outbound": "block"}}], "final": "direct"}}}})",
      *port, NginxFixture::TlsPort());
  auto decoded = box::DecodeOptions(ctx, config);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  box::BoxOptions o;
  o.options = std::move(*decoded);
  o.context = ctx;
  auto instance = box::Box::New(std::move(o));
  ASSERT_TRUE(instance) << instance.error().Message();
  ASSERT_TRUE((*instance)->Start());

  // "direct": the download arrives whole.
  const std::string out = (out_->Path() / "out.bin").string();
  auto r1 = qv::testing::RunCommand(
      {"curl", "-sS", "--fail", "--noproxy", "", "-x", fmt::format("socks5://127.0.0.1:{}", *port),
       "-o", out, fmt::format("http://127.0.0.1:{}/big.bin", NginxFixture::Port())});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->exit_code, 0) << r1->output;
  EXPECT_EQ(NginxFixture::Sha256(out), NginxFixture::Sha256(NginxFixture::BigPath()));

  // "block": the SOCKS5 client is answered "connection not allowed" (02), the HTTP client's
  // CONNECT gets 502.
  {
    Wire w(*port);
    ASSERT_TRUE(w.Ok());
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req += static_cast<char>(NginxFixture::TlsPort() >> 8);
    req += static_cast<char>(NginxFixture::TlsPort() & 0xff);
    w.Send(req);
    std::string reply = w.Recv(12);
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x02", 4));
    EXPECT_TRUE(w.Closed());
  }
  auto r2 = qv::testing::RunCommand(
      {"curl", "-sS", "--fail", "--noproxy", "", "-x", fmt::format("http://127.0.0.1:{}", *port),
       "--cacert", NginxFixture::CA(), "-o", out,
       fmt::format("https://127.0.0.1:{}/big.bin", NginxFixture::TlsPort())});
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->exit_code, 0) << r2->output;
  ASSERT_TRUE((*instance)->Close());
}

std::string Port16(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string Socks5Name(const std::string& name, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name + Port16(port);
}

// Requests a hostile client crafts get the protocol's own refusal before the close.
TEST_F(ProxyInboundTest, CraftedRequestsAreAnswered) {
  auto open = StartInbound("mixed");
  auto authed = StartInbound("mixed", {{"alice", "secret"}});
  ASSERT_TRUE(open && authed);
  router_.refused_port = 9;
  // Whatever gets through reaches this origin, which answers 200 to anything.
  qv::testing::HeadRecorder origin("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(origin.Ok());
  const std::string echo = fmt::format("http://127.0.0.1:{}/echo", origin.Port());
  const std::string greet("\x05\x01\x00", 3);
  struct Case {
    std::string name;
    bool authed;
    std::string send;
    std::string want;  // what the answer starts with
  };
  const std::vector<Case> cases = {
      {"socks5 only user/password offered", false, std::string("\x05\x01\x02", 3),
       std::string("\x05\xff", 2)},
      {"socks5 only unknown methods offered", false, std::string("\x05\x02\x80\x03", 4),
       std::string("\x05\xff", 2)},
      {"socks5 no authentication offered to users", true, greet, std::string("\x05\xff", 2)},
      {"socks5 CR LF in the name", false, greet + Socks5Name("a\r\nERROR x.example", 80),
       std::string("\x05\x00\x05\x01", 4)},
      {"socks5 NUL in the name", false, greet + Socks5Name(std::string("a\0b.example", 11), 80),
       std::string("\x05\x00\x05\x01", 4)},
      {"socks4a LF in the name", false,
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\0", 9) + "a\nb.example" + '\0',
       std::string("\x00\x5b", 2)},
      {"CONNECT LF in the host", false, "CONNECT a\nERROR.forged:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET CR in the host", false, "GET http://a\rb/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"oversized head", false,
       "GET " + echo + " HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"HTTP/2.0 request line", false, "GET " + echo + " HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"folded field", false, "GET " + echo + " HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
       "HTTP/1.1 400 "},
      {"Content-Length and Transfer-Encoding", false,
       "POST " + echo + " HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding list", false,
       "POST " + echo + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two coding fields", false,
       "POST " + echo +
           " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
           "0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding that only contains chunked", false,
       "POST " + echo + " HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"conflicting lengths", false,
       "POST " + echo + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"CONNECT to port 0", false, "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT to a refused port", false, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::WireClient w((c.authed ? authed : open)->Addr().Port());
    ASSERT_TRUE(w.Ok());
    w.Send(c.send);
    auto rest = w.RecvAll();
    EXPECT_EQ(rest.data.substr(0, c.want.size()), c.want) << rest.data.substr(0, 80);
    EXPECT_FALSE(rest.timed_out) << "the connection stays open";
  }
  // None of them reached the router, except the refused CONNECT, nor the origin.
  for (const auto& m : router_.Seen()) EXPECT_EQ(m.destination.Port(), 9) << m.destination.ToString();
  for (const auto& head : origin.Heads()) ADD_FAILURE() << "passed on: " << head.substr(0, 200);
}

// What goes to the destination carries none of the proxy's own fields (its credentials among
// them) nor the hop-by-hop ones, on the plain path and the upgrade path alike.
TEST_F(ProxyInboundTest, ForwardedRequestsLoseHopByHopAndProxyFields) {
  auto in = StartInbound("mixed", {{"alice", "secret"}});
  ASSERT_TRUE(in);
  const std::string auth = "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n";  // alice:secret
  struct Case {
    std::string name;
    std::string response;  // the origin's
    std::string fields;    // the request's, after the request line
    std::string scheme;
    std::string want_status;
    std::vector<std::string> kept, dropped;
  };
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       auth + "Proxy-Connection: keep-alive\r\nProxy-Extra: 1\r\nConnection: X-Drop, close\r\n"
              "X-Drop: 1\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nX-Keep: 1\r\n",
       "http", "HTTP/1.1 200 ",
       {"X-Keep: 1"},
       {"Proxy-", "X-Drop", "Keep-Alive", "Te:", "Connection: X-Drop"}},
      {"upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       auth + "Proxy-Connection: keep-alive\r\nProxy-Extra: 1\r\nConnection: Upgrade\r\n"
              "Upgrade: websocket\r\nKeep-Alive: timeout=5\r\nX-Keep: 1\r\n",
       "ws", "HTTP/1.1 101 ",
       {"X-Keep: 1", "Upgrade: websocket", "Connection: Upgrade"},
       {"Proxy-", "Keep-Alive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::HeadRecorder origin(c.response);
    ASSERT_TRUE(origin.Ok());
    const std::string host = fmt::format("127.0.0.1:{}", origin.Port());
    qv::testing::WireClient w(in->Addr().Port());
    w.Send(fmt::format("GET {}://{}/x HTTP/1.1\r\nHost: {}\r\n{}\r\n", c.scheme, host, host,
                       c.fields));
    EXPECT_EQ(w.RecvHead().substr(0, c.want_status.size()), c.want_status);
    auto heads = origin.WaitHeads(1);
    ASSERT_EQ(heads.size(), 1u);
    for (const auto& k : c.kept) EXPECT_NE(heads[0].find(k), std::string::npos) << k << heads[0];
    for (const auto& d : c.dropped) EXPECT_EQ(heads[0].find(d), std::string::npos) << d << heads[0];
  }
  // An upgrade names a scheme this proxy speaks, else it goes nowhere.
  qv::testing::HeadRecorder origin("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  qv::testing::WireClient w(in->Addr().Port());
  w.Send(fmt::format("GET ftp://127.0.0.1:{}/ HTTP/1.1\r\n{}Connection: Upgrade\r\n"
                     "Upgrade: x\r\n\r\n",
                     origin.Port(), auth));
  EXPECT_EQ(w.RecvHead().substr(0, 13), "HTTP/1.1 502 ");
  EXPECT_TRUE(origin.WaitHeads(1, std::chrono::milliseconds(300)).empty());
}

// A UDP association serves only its own client: the port the client named, or else the port of
// the first datagram from the client's address. Another local program sending to the relay port
// first gets nothing.
TEST_F(ProxyInboundTest, UDPAssociationBelongsToItsClient) {
  auto in = StartInbound("mixed");
  ASSERT_TRUE(in);
  qv::testing::UdpEcho echo;
  ASSERT_TRUE(echo.Ok());
  const std::string header =
      std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + Port16(echo.Port());
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "port named" : "no port named");
    qv::testing::UdpSocket client, intruder;
    ASSERT_TRUE(client.Ok() && intruder.Ok());
    qv::testing::WireClient control(in->Addr().Port());
    control.Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(control.Recv(2), std::string("\x05\x00", 2));
    std::string request = named ? std::string("\x05\x03\x00\x01\x7f\x00\x00\x01", 8) +
                                      Port16(client.Port())
                                : std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    control.Send(request);
    std::string reply = control.Recv(10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], '\x00');
    const uint16_t relay = static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 |
                                                 static_cast<uint8_t>(reply[9]));
    if (named) {
      // The intruder is first, and is ignored.
      intruder.SendTo(relay, header + "intruder");
      EXPECT_FALSE(intruder.Recv(std::chrono::milliseconds(300)));
    }
    client.SendTo(relay, header + "client");
    auto back = client.Recv(std::chrono::seconds(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, header + "client");
    intruder.SendTo(relay, header + "intruder");
    EXPECT_FALSE(intruder.Recv(std::chrono::milliseconds(300)));
    client.SendTo(relay, header + "again");
    back = client.Recv(std::chrono::seconds(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, header + "again");
  }
}

// Keeps every message logged through it.
class CaptureLogger final : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
    return {};
  }
  bool Enabled(const log::Context&, log::Level) const override { return true; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What a client names (user names here; hosts are refused) cannot forge log lines.
TEST_F(ProxyInboundTest, ClientTextIsEscapedInLogLines) {
  auto logger = std::make_shared<CaptureLogger>();
  option::HTTPMixedInboundOptions o;
  auto open = NewInboundWithRouter(nullptr, &router_, logger, "mixed-in", o);
  o.users = {{"alice", "secret"}};
  auto authed = NewInboundWithRouter(nullptr, &router_, logger, "mixed-in", o);
  ASSERT_TRUE(open && authed);
  ASSERT_TRUE((*open)->Start(adapter::StartStage::kStart));
  ASSERT_TRUE((*authed)->Start(adapter::StartStage::kStart));
  const std::string forged = "bob\r\nERROR forged";
  {
    qv::testing::WireClient w((*open)->Addr().Port());
    w.Send(std::string("\x04\x01", 2) + Port16(NginxFixture::Port()) +
           std::string("\x7f\x00\x00\x01", 4) + forged + '\0' + "GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(w.Recv(2), std::string("\x00\x5a", 2));
    w.RecvAll();
  }
  {
    qv::testing::WireClient w((*authed)->Addr().Port());
    w.Send(std::string("\x05\x01\x02\x01", 4) + static_cast<char>(forged.size()) + forged +
           "\x01x");
    EXPECT_EQ(w.Recv(4), std::string("\x05\x02\x01\x01", 4));
  }
  {
    qv::testing::WireClient w((*authed)->Addr().Port());
    w.Send("GET http://a.example/ HTTP/1.1\r\nProxy-Authorization: Basic Ym9iDQpFUlJPUiBmb3JnZWQ6eA==\r\n\r\n");
    EXPECT_EQ(w.RecvHead().substr(0, 12), "HTTP/1.1 407");
  }
  auto escaped = [&] {
    int seen = 0;
    for (const auto& line : logger->Lines()) {
      if (line.find("bob\\r\\nERROR forged") != std::string::npos) ++seen;
    }
    return seen;
  };
  for (int i = 0; i < 200 && escaped() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(escaped(), 3);
  for (const auto& line : logger->Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  (void)(*open)->Close();
  (void)(*authed)->Close();
}

TEST_F(ProxyInboundTest, UDPOverTCPReachesTheRouterAsPacketFlow) {
  auto in = StartInbound("socks");
  ASSERT_TRUE(in);
  Wire w(in->Addr().Port());
  w.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(w.Recv(2), std::string("\x05\x00", 2));
  std::string req("\x05\x01\x00\x03\x17", 5);
  req += "sp.v2.udp-over-tcp.arpa";
  req += std::string("\x00\x00", 2);
  w.Send(req);
  // The reply comes when the stream is read or reported; send the UoT header at once.
  w.Send(std::string("\x01\x01\x01\x01\x01\x01\x00\x35", 8));
  std::string reply = w.Recv(10);
  EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
  for (int i = 0; i < 100 && router_.Seen().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto seen = router_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].destination.ToString(), "1.1.1.1:53");
  EXPECT_EQ(seen[0].domain, "sp.v2.udp-over-tcp.arpa");
}

}  // namespace
}  // namespace pelorix::protocol::mixed
