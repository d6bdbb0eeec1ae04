// The local proxy inbounds against curl and nginx on loopback: every client protocol through
// the mixed, socks and http inbounds, with and without users, bodies compared by SHA-256; route
// rules and UDP over TCP.
#include "tests/support/proxy_inbounds.h"

namespace pelorix::protocol::mixed {
namespace {

using testing::Make;
using testing::NginxFixture;
using testing::ProxyInboundTest;
using testing::Wire;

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

// A whole instance: the mixed inbound hands connections to the real router, whose rules send the
// TLS port to "block" and everything else to "direct".
TEST_F(ProxyInboundTest, RouteRulesPickDirectOrBlock) {
  auto r = box::NewRegistries();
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
  o.runtime = pelorix::box::ProcessRuntime();  // the process's loops, as the program's instances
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
