// The engine against real servers on loopback: the document the program writes for a VLESS, a
// VMess and a Trojan profile, run by the engine, carries curl's request from the SOCKS inbound
// to nginx through Debian's v2ray and trojan; a leastPing balancer moves to the surviving
// server.
#include "sidecar/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/protocol/socks/socks.h"
#include "sidecar/assets/assets.h"
#include "sidecar/balancer.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/geo_list_writer.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"

namespace sidecar {
namespace {

using qv::testing::Peer;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPage = "sidecar page\n";

class Peers {
 public:
  static kit::Status Start() {
    if (nginx_) return kit::Ok();
    for (const char* p : {"nginx", "curl", "openssl", "v2ray", "trojan"}) {
      if (!qv::testing::HaveProgram(p)) return kit::Fail(std::string("needs ") + p);
    }
    KIT_ASSIGN_OR_RETURN(auto certs, qv::testing::TestCertificates::Create());
    certs_ = new qv::testing::TestCertificates(std::move(certs));
    qv::testing::NginxSite site;
    site.server = "    location = /page { default_type text/plain; return 200 \"sidecar page\\n\"; }\n"
                  "    location = /204 { return 204; }\n";
    KIT_ASSIGN_OR_RETURN(auto peer, Peer::Start(qv::testing::NginxPeer(site)));
    nginx_ = peer.release();
    return kit::Ok();
  }
  static void Stop() {
    delete nginx_;
    nginx_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  static uint16_t NginxPort() { return nginx_->Port(); }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(NginxPort()) + path;
  }
  static const qv::testing::TestCertificates& Certs() { return *certs_; }

 private:
  static inline Peer* nginx_ = nullptr;
  static inline qv::testing::TestCertificates* certs_ = nullptr;
};

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto st = Peers::Start(); !st) skip_ = new std::string(st.error().Message());
  }
  static void TearDownTestSuite() {
    Peers::Stop();
    qv::testing::FileSite::Stop();
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }
  static inline std::string* skip_ = nullptr;
};

// The document the program writes around one proxy outbound, with the SOCKS port left to the
// system.
std::string Skeleton(const std::string& outbounds, const std::string& routing_rules,
                     const std::string& extra = "") {
  return R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1",
    "port":0,"protocol":"socks","settings":{"udp":true},"sniffing":{"enabled":true,
    "destOverride":["http","tls","quic"],"routeOnly":true}}],"outbounds":[)" +
         outbounds + R"(,{"protocol":"freedom","tag":"direct","settings":{"domainStrategy":
    "UseIPv4"}},{"protocol":"blackhole","tag":"block"}],"routing":{"domainStrategy":"AsIs",
    "rules":[)" + routing_rules + R"(]},"dns":{"servers":["127.0.0.1"],"queryStrategy":
    "UseIPv4"})" + extra + "}";
}

std::string StandardRules(const std::string& target) {
  return R"({"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"},
    {"type":"field","network":"tcp,udp",)" + target + "}";
}

std::string Vless(const std::string& tag, uint16_t port, const std::string& stream = "") {
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":
    "127.0.0.1","port":)" + std::to_string(port) + R"(,"users":[{"id":")" + kUUID +
         R"(","encryption":"none"}]}]})" + (stream.empty() ? "" : ",\"streamSettings\":" + stream) +
         "}";
}

// v2ray's VLESS inbound for kUUID, with `stream` as its "streamSettings" when given.
std::string VlessInbound(const std::string& stream = "") {
  return qv::testing::V2RayVlessInbound(kUUID, stream);
}

// The URL of the SOCKS inbound on `port` with `c`, names resolved by the proxy.
std::string ProxyUrl(uint16_t port, const Credentials& c) {
  return "socks5h://" + c.username + ":" + c.password + "@127.0.0.1:" + std::to_string(port);
}

// curl through the SOCKS inbound, names resolved by the proxy.
kit::Result<qv::testing::CommandResult> Curl(uint16_t port, const Credentials& c,
                                              const std::string& url) {
  return qv::testing::RunCommand(
      {"curl", "--silent", "--show-error", "--max-time", "10", "--proxy", ProxyUrl(port, c), url});
}

struct Running {
  std::unique_ptr<Instance> instance;
  Credentials credentials;
  uint16_t port = 0;
};

kit::Result<Running> RunDocument(const std::string& document,
                                 std::shared_ptr<kit::async::Runtime> runtime = nullptr) {
  KIT_ASSIGN_OR_RETURN(Config config, Load(document));
  Running r;
  r.credentials = RandomCredentials();
  InstanceOptions o;
  o.local_credentials = r.credentials;
  o.runtime = std::move(runtime);
  KIT_ASSIGN_OR_RETURN(r.instance, Instance::New(config, o));
  KIT_TRY(r.instance->Start());
  r.port = r.instance->InboundPort("socks-in");
  if (r.port == 0) return kit::Fail("no bound port");
  return r;
}

TEST_F(EngineTest, ProfilesReachNginx) {
  const auto& certs = Peers::Certs();
  struct Case {
    std::string name;
    std::function<kit::Result<std::unique_ptr<Peer>>()> server;
    std::function<std::string(uint16_t)> outbound;
  };
  const std::string tls = R"("security":"tls","tlsSettings":{"serverName":"test.example",
      "certificates":[{"usage":"verify","certificateFile":")" + certs.Path("ca.pem") + R"("}]})";
  const std::vector<Case> cases = {
      {"vless tcp", [] { return qv::testing::StartV2Ray(VlessInbound()); },
       [](uint16_t port) { return Vless("proxy", port); }},
      {"vless ws tls",
       [&] {
         return qv::testing::StartV2Ray(
             VlessInbound(R"({"network":"ws","wsSettings":{"path":"/ws"},)" +
                          qv::testing::V2RayTLSServerSettings(certs) + "}"));
       },
       [&](uint16_t port) {
         return Vless("proxy", port, R"({"network":"ws","wsSettings":{"path":"/ws"},)" +
                                         tls + "}");
       }},
      {"vmess ws",
       [] {
         return qv::testing::StartV2Ray(
             std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") + kUUID +
             R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/v"}}})");
       },
       [](uint16_t port) {
         return R"({"tag":"vm","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1",
           "port":)" + std::to_string(port) + R"(,"users":[{"id":")" + kUUID +
                R"(","security":"aes-128-gcm"}]}]},"streamSettings":{"network":"ws",
           "wsSettings":{"path":"/v"}}})";
       }},
      {"trojan tls", [&] { return qv::testing::StartTrojan(certs, "pw-1", Peers::NginxPort()); },
       [&](uint16_t port) {
         return R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":
           "127.0.0.1","port":)" + std::to_string(port) + R"(,"password":"pw-1"}]},
           "streamSettings":{"network":"tcp",)" + tls + "}}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = c.server();
    ASSERT_TRUE(server) << server.error().Message();
    const std::string outbound = c.outbound((*server)->Port());
    const std::string tag = c.name == "vmess ws" ? "vm" : "proxy";
    auto run = RunDocument(Skeleton(outbound, StandardRules(R"("outboundTag":")" + tag + "\"")));
    ASSERT_TRUE(run) << run.error().Message();
    auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->exit_code, 0) << curl->output << "\n" << (*server)->Log();
    EXPECT_EQ(curl->output, kPage);

    // The tunnel is ours alone: without the credentials of this start the port refuses.
    auto stranger = Curl(run->port, RandomCredentials(), Peers::Url("/page"));
    ASSERT_TRUE(stranger);
    EXPECT_NE(stranger->exit_code, 0);
    EXPECT_TRUE(run->instance->Close());
    EXPECT_EQ(run->instance->InboundPort(), 0);
  }
}

TEST_F(EngineTest, RulesSendTrafficWhereTheySay) {
  // The proxy outbound leads nowhere; a rule for loopback sends nginx's address direct, and a
  // blocked port is refused.
  const std::string doc = Skeleton(Vless("proxy", 1),
                                   R"({"ip":["127.0.0.0/8"],"port":")" +
                                       std::to_string(Peers::NginxPort()) +
                                       R"(","outboundTag":"direct"},
      {"port":"1-1000","outboundTag":"block"},{"network":"tcp,udp","outboundTag":"proxy"})");
  auto run = RunDocument(doc);
  ASSERT_TRUE(run) << run.error().Message();
  auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, kPage);
  auto blocked = Curl(run->port, run->credentials, "http://127.0.0.1:80/");
  ASSERT_TRUE(blocked);
  EXPECT_NE(blocked->exit_code, 0);
}

// One outbound naming two servers, the first of them stopped: every connection reaches the
// file site through the other, 100 MiB each way with equal SHA-256.
TEST_F(EngineTest, SeveralServersOneStopped) {
  ASSERT_TRUE(qv::testing::FileSite::Start({"v2ray"}));
  std::vector<std::unique_ptr<Peer>> servers;
  for (int i = 0; i < 2; ++i) {
    auto s = qv::testing::StartV2Ray(VlessInbound());
    ASSERT_TRUE(s) << s.error().Message();
    servers.push_back(std::move(*s));
  }
  const std::string outbound =
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[)" +
      std::string(R"({"address":"127.0.0.1","port":)") + std::to_string(servers[0]->Port()) +
      R"(,"users":[{"id":")" + kUUID + R"("}]},{"address":"127.0.0.1","port":)" +
      std::to_string(servers[1]->Port()) + R"(,"users":[{"id":")" + kUUID + R"("}]}]}})";
  servers[0]->Stop();
  auto run = RunDocument(Skeleton(outbound, R"({"network":"tcp,udp","outboundTag":"proxy"})"));
  ASSERT_TRUE(run) << run.error().Message();
  const std::string proxy = ProxyUrl(run->port, run->credentials);
  for (int i = 0; i < 3; ++i) {
    auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->output, kPage) << curl->output;
  }
  auto st = qv::testing::TransferThrough(proxy, "sidecar-servers");
  EXPECT_TRUE(st) << st.error().Message() << "\n" << servers[1]->Log();
}

// The TCP transport's HTTP disguise against v2ray: 100 MiB each way with equal SHA-256. The
// server answers only requests for the paths it knows.
TEST_F(EngineTest, TCPHTTPHeaderCarriesTheFile) {
  ASSERT_TRUE(qv::testing::FileSite::Start({"v2ray"}));
  struct Case {
    std::string name, server_stream, client_stream;
  };
  const std::vector<Case> cases = {
      {"defaults", R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})",
       R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})"},
      {"request and response given",
       R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":
          ["/up","/down"]},"response":{
          "version":"1.1","status":"200","reason":"OK","headers":{"Content-Type":
          ["application/octet-stream"]}}}}})",
       R"({"network":"raw","rawSettings":{"header":{"type":"http","request":{"method":"POST",
          "path":["/up","/down"],"headers":{"Host":["a.example","b.example"]}}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = qv::testing::StartV2Ray(VlessInbound(c.server_stream));
    ASSERT_TRUE(server) << server.error().Message();
    auto run = RunDocument(Skeleton(Vless("proxy", (*server)->Port(), c.client_stream),
                                    R"({"network":"tcp,udp","outboundTag":"proxy"})"));
    ASSERT_TRUE(run) << run.error().Message();
    const std::string proxy = ProxyUrl(run->port, run->credentials);
    auto st = qv::testing::TransferThrough(proxy, "sidecar-tcp-header");
    EXPECT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();
  }
}

// v2ray with a VLESS inbound whose "streamSettings" are `stream` on UDP port {port}, and a
// SOCKS inbound on TCP port {port} that is there only so that the start can see it listen. It logs
// at "info": a failed transfer's message then shows how the server ended each connection.
kit::Result<std::unique_ptr<Peer>> StartV2RayOverUDP(const std::string& stream) {
  qv::testing::PeerOptions o;
  o.program = "v2ray";
  o.args = {"-config", "{config}"};
  o.config_name = "v2ray.json";
  o.config = R"({"log":{"loglevel":"info"},"inbounds":[{"listen":"127.0.0.1","port":{port},)" +
             VlessInbound(stream).substr(1) +
             R"(,{"listen":"127.0.0.1","port":{port},"protocol":"socks"}],
    "outbounds":[{"protocol":"freedom"}]})";
  return Peer::Start(o);
}

// The same over mKCP (`kcp`: its "kcpSettings").
kit::Result<std::unique_ptr<Peer>> StartV2RayKCP(const std::string& kcp,
                                                 const std::string& stream_extra = "") {
  return StartV2RayOverUDP(R"({"network":"kcp","kcpSettings":)" + kcp + stream_extra + "}");
}

// mKCP against v2ray, one test per header disguise and one with a seed: 100 MiB each way with
// equal SHA-256; UDP through the VLESS outbound over mKCP reaches unbound. Both ends get the
// same "kcpSettings".
struct KCPCase {
  std::string name, settings;
};

class EngineKCPTest : public EngineTest, public ::testing::WithParamInterface<KCPCase> {};

TEST_P(EngineKCPTest, CarriesTheFile) {
  ASSERT_TRUE(qv::testing::FileSite::Start({"v2ray"}));
  const std::string& settings = GetParam().settings;
  auto server = StartV2RayKCP(settings);
  ASSERT_TRUE(server) << server.error().Message();
  auto run = RunDocument(Skeleton(
      Vless("proxy", (*server)->Port(), R"({"network":"kcp","kcpSettings":)" + settings + "}"),
      R"({"network":"tcp,udp","outboundTag":"proxy"})"));
  ASSERT_TRUE(run) << run.error().Message();
  auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, kPage) << curl->output << "\n" << (*server)->Log();
  const std::string proxy = ProxyUrl(run->port, run->credentials);
  auto st = qv::testing::TransferThrough(proxy, "sidecar-kcp-" + GetParam().name);
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();

  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  qv::testing::UnboundSetup dns;
  dns.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(dns));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto out = run->instance->Box()->Outbound()->Outbound("proxy").first;
  ASSERT_TRUE(out);
  auto answer = qv::testing::QueryThrough(
      out, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), (*unbound)->Port()));
  ASSERT_TRUE(answer) << answer.error().Message() << "\n" << (*server)->Log();
  EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
}

// TLS over mKCP, with the server's certificate pinned: the right pin reaches the page, a wrong
// one does not.
TEST_F(EngineTest, KCPUnderTLSWithAPinnedCertificate) {
  const auto& certs = Peers::Certs();
  auto server = StartV2RayKCP("{}", "," + qv::testing::V2RayTLSServerSettings(certs));
  ASSERT_TRUE(server) << server.error().Message();
  auto fingerprint = qv::testing::RunChecked(
      {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", certs.Path("srv.pem")});
  ASSERT_TRUE(fingerprint) << fingerprint.error().Message();
  const std::string pin = fingerprint->substr(fingerprint->find('=') + 1, 95);
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right pin" : "wrong pin");
    const std::string stream =
        R"({"network":"kcp","security":"tls","tlsSettings":{"serverName":"test.example",
        "certificates":[{"usage":"verify","certificateFile":")" +
        certs.Path("ca.pem") + R"("}],"pinnedPeerCertSha256":")" +
        (right ? pin : std::string(64, 'a')) + R"("}})";
    auto run = RunDocument(Skeleton(Vless("proxy", (*server)->Port(), stream),
                                    R"({"network":"tcp,udp","outboundTag":"proxy"})"));
    ASSERT_TRUE(run) << run.error().Message();
    auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
    ASSERT_TRUE(curl);
    if (right) {
      EXPECT_EQ(curl->output, kPage) << curl->output << "\n" << (*server)->Log();
    } else {
      EXPECT_NE(curl->exit_code, 0);
      EXPECT_EQ(curl->output.find(kPage), std::string::npos) << curl->output;
    }
  }
}

// Short flush intervals and congestion control keep the bursts within what a loopback socket's
// buffer takes (larger bursts are mostly lost and sent again).
#define QV_KCP_FAST R"({"tti":20,"congestion":true,)"
INSTANTIATE_TEST_SUITE_P(
    Headers, EngineKCPTest,
    ::testing::Values(KCPCase{"none", QV_KCP_FAST R"("header":{"type":"none"}})"},
                      KCPCase{"srtp", QV_KCP_FAST R"("header":{"type":"srtp"}})"},
                      KCPCase{"utp", QV_KCP_FAST R"("header":{"type":"utp"}})"},
                      KCPCase{"wechat_video", QV_KCP_FAST R"("header":{"type":"wechat-video"}})"},
                      KCPCase{"dtls", QV_KCP_FAST R"("header":{"type":"dtls"}})"},
                      KCPCase{"wireguard", QV_KCP_FAST R"("header":{"type":"wireguard"}})"},
                      KCPCase{"seed", QV_KCP_FAST R"("mtu":1400,"uplinkCapacity":10,
                        "header":{"type":"utp"},"seed":"kcp seed"})"}),
    [](const ::testing::TestParamInfo<KCPCase>& info) { return info.param.name; });
#undef QV_KCP_FAST

// The same over QUIC (`quic`: its "quicSettings") under TLS with the test certificate.
kit::Result<std::unique_ptr<Peer>> StartV2RayQUIC(const std::string& quic) {
  return StartV2RayOverUDP(R"({"network":"quic","quicSettings":)" + quic + "," +
                           qv::testing::V2RayTLSServerSettings(Peers::Certs()) + "}");
}

// QUIC against v2ray, for each packet cipher and each header disguise: the page, the file each
// way with equal SHA-256, then a dozen requests at once (a connection already made carries
// further streams). Both ends get the same "quicSettings"; the client checks the
// server's certificate against the test CA.
struct QUICCase {
  std::string name, settings;
};

class EngineQUICTest : public EngineTest, public ::testing::WithParamInterface<QUICCase> {};

TEST_P(EngineQUICTest, CarriesTheFile) {
  ASSERT_TRUE(qv::testing::FileSite::Start({"v2ray"}));
  const std::string& settings = GetParam().settings;
  auto server = StartV2RayQUIC(settings);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string stream = R"({"network":"quic","quicSettings":)" + settings +
                             R"(,"security":"tls","tlsSettings":{"serverName":"test.example",
      "certificates":[{"usage":"verify","certificateFile":")" +
                             Peers::Certs().Path("ca.pem") + R"("}]}})";
  auto run = RunDocument(Skeleton(Vless("proxy", (*server)->Port(), stream),
                                  R"({"network":"tcp,udp","outboundTag":"proxy"})"));
  ASSERT_TRUE(run) << run.error().Message();
  auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
  ASSERT_TRUE(curl);
  ASSERT_EQ(curl->output, kPage) << curl->output << "\n" << (*server)->Log();
  const std::string proxy = ProxyUrl(run->port, run->credentials);
  auto st = qv::testing::TransferThrough(proxy, "sidecar-quic-" + GetParam().name);
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();

  // A dozen requests at once, each on a stream of its own.
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--max-time", "10",
                                   "--parallel", "--parallel-immediate", "--proxy", proxy};
  for (int i = 0; i < 12; ++i) args.push_back(Peers::Url("/page"));
  auto parallel = qv::testing::RunCommand(args);
  ASSERT_TRUE(parallel);
  // (curl's parallel progress line comes along whatever it is told.)
  int pages = 0;
  for (size_t at = 0; (at = parallel->output.find(kPage, at)) != std::string::npos; ++at) ++pages;
  EXPECT_EQ(pages, 12) << parallel->output << "\n" << (*server)->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, EngineQUICTest,
    ::testing::Values(
        QUICCase{"none", R"({"security":"none","header":{"type":"none"}})"},
        QUICCase{"srtp", R"({"header":{"type":"srtp"}})"},
        QUICCase{"utp", R"({"header":{"type":"utp"}})"},
        QUICCase{"wechat_video", R"({"header":{"type":"wechat-video"}})"},
        QUICCase{"dtls", R"({"header":{"type":"dtls"}})"},
        QUICCase{"wireguard", R"({"header":{"type":"wireguard"}})"},
        QUICCase{"aes_128_gcm", R"({"security":"aes-128-gcm","key":"quic key"})"},
        QUICCase{"aes_128_gcm_utp",
                 R"({"security":"aes-128-gcm","key":"quic key","header":{"type":"utp"}})"},
        QUICCase{"chacha20_poly1305",
                 R"({"security":"chacha20-poly1305","key":"quic key"})"},
        QUICCase{"chacha20_poly1305_dtls", R"({"security":"chacha20-poly1305",
                 "key":"another key","header":{"type":"dtls"}})"}),
    [](const ::testing::TestParamInfo<QUICCase>& info) { return info.param.name; });

// Mux.Cool against v2ray: parallel requests share streams, and 100 MiB go each way with equal
// SHA-256.
TEST_F(EngineTest, MuxCoolCarriesParallelRequestsAndTheFile) {
  ASSERT_TRUE(qv::testing::FileSite::Start({"v2ray"}));
  auto server = qv::testing::StartV2Ray(VlessInbound());
  ASSERT_TRUE(server) << server.error().Message();
  std::string outbound = Vless("proxy", (*server)->Port());
  outbound.insert(outbound.size() - 1, R"(,"mux":{"enabled":true,"concurrency":4})");
  // One loop: the streams of a loop are what its connections share. Kept for the process, as
  // the shared runtime is, so that the engine's last tasks end on it after the test.
  static auto* one_loop =
      new std::shared_ptr<kit::async::Runtime>(std::make_shared<kit::async::Runtime>(1));
  auto run =
      RunDocument(Skeleton(outbound, R"({"network":"tcp,udp","outboundTag":"proxy"})"), *one_loop);
  ASSERT_TRUE(run) << run.error().Message();
  const std::string proxy = ProxyUrl(run->port, run->credentials);
  std::vector<std::string> args = {"curl", "--silent",   "--show-error",         "--max-time",
                                   "20",   "--parallel", "--parallel-immediate", "--proxy",
                                   proxy};
  constexpr int kRequests = 8;
  for (int i = 0; i < kRequests; ++i) args.push_back(Peers::Url("/page"));
  auto curl = qv::testing::RunCommand(args);
  ASSERT_TRUE(curl);
  // curl's parallel progress lines may stand between the pages.
  int pages = 0;
  for (size_t at = curl->output.find(kPage); at != std::string::npos;
       at = curl->output.find(kPage, at + 1)) {
    ++pages;
  }
  EXPECT_EQ(pages, kRequests) << curl->output << "\n" << (*server)->Log();
  // The server saw the sessions arrive over fewer connections than there were requests.
  std::set<std::string> streams;
  int sessions = 0;
  const std::string log = (*server)->Log();
  for (size_t at = log.find(" accepted tcp:"); at != std::string::npos;
       at = log.find(" accepted tcp:", at + 1)) {
    const size_t from = log.rfind("tcp:127.0.0.1:", at);
    streams.insert(log.substr(from, at - from));
    ++sessions;
  }
  EXPECT_EQ(sessions, kRequests) << log;
  EXPECT_LT(streams.size(), static_cast<size_t>(kRequests)) << log;

  auto st = qv::testing::TransferThrough(proxy, "sidecar-mux");
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();

  // A session honours its read deadline: a passed one fails the read, a cleared one lets the
  // answer through.
  {
    auto mux = run->instance->Box()->Outbound()->Outbound("proxy").first;
    ASSERT_TRUE(mux);
    auto got = kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<std::string>> {
          auto ctx = kit::async::Context::Background();
          KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await mux->DialContext(
                                                 ctx, "tcp",
                                                 kit::net::Socksaddr(kit::net::IpAddr::Loopback4(),
                                                                     Peers::NginxPort())));
          std::array<std::byte, 4096> buf;
          conn->SetReadDeadline(kit::net::Clock::now() - std::chrono::seconds(1));
          auto early = co_await conn->Read(buf);
          if (early || !kit::IsTimeout(early.error())) {
            co_return kit::Fail(kit::Error("read past the deadline did not time out"));
          }
          conn->SetReadDeadline(kit::net::kNoDeadline);
          const std::string request = "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
          KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(request))));
          std::string answer;
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n) break;
            answer.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          conn->Close();
          co_return answer;
        });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->find(kPage), std::string::npos) << *got;
  }

  // UDP through the same outbound reaches unbound as XUDP.
  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto mux = run->instance->Box()->Outbound()->Outbound("proxy").first;
  ASSERT_TRUE(mux);
  auto answer = qv::testing::QueryThrough(
      mux, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), (*unbound)->Port()));
  ASSERT_TRUE(answer) << answer.error().Message() << "\n" << (*server)->Log();
  EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
}

// fakedns: a DNS query sent through the SOCKS inbound to the document's DNS outbound is
// answered from the pool, and a connection to that address reaches the real name (resolved by
// unbound for the freedom outbound) and nginx behind it.
TEST_F(EngineTest, FakeDNSAnswersFromItsPoolAndTheNameIsReached) {
  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  qv::testing::UnboundSetup setup;
  setup.server_lines = {R"(local-zone: "test.example." static)",
                        R"(local-data: "a.test.example. 60 IN A 127.0.0.1")"};
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  std::string doc = Skeleton(R"({"tag":"dns-out","protocol":"dns"})",
                             R"({"network":"udp","port":53,"outboundTag":"dns-out"},
      {"network":"tcp","outboundTag":"direct"})",
                             R"(,"fakedns":{"ipPool":"198.18.0.0/16","poolSize":65535})");
  const std::string servers = R"("servers":["127.0.0.1"])";
  doc.replace(doc.find(servers), servers.size(),
              R"("servers":["fakedns",{"address":"127.0.0.1","port":)" +
                  std::to_string((*unbound)->Port()) + "}]");
  auto run = RunDocument(doc);
  ASSERT_TRUE(run) << run.error().Message();

  auto client = qv::testing::ProxyInstance::Start(
      R"({"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":)" +
          std::to_string(run->port) + R"(,"username":")" + run->credentials.username +
          R"(","password":")" + run->credentials.password + R"("})",
      qv::testing::RegistriesWith({pelorix::protocol::socks::RegisterOutbound}));
  ASSERT_TRUE(client) << client.error().Message();
  auto answer = qv::testing::QueryThrough((*client)->Proxy(),
                                          kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 53));
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_GE(answer->size(), 16u);
  const auto* ip = reinterpret_cast<const unsigned char*>(answer->data() + answer->size() - 4);
  EXPECT_EQ(ip[0], 198);
  EXPECT_EQ(ip[1], 18);
  const std::string fake = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                           std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  auto curl = qv::testing::RunCommand(
      {"curl", "--silent", "--show-error", "--max-time", "10", "--proxy",
       "socks5://" + run->credentials.username + ":" + run->credentials.password +
           "@127.0.0.1:" + std::to_string(run->port),
       "http://" + fake + ":" + std::to_string(Peers::NginxPort()) + "/page"});
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, kPage);
}

// Country and site lists and an "ext:" file from the asset folder the asset-location setting
// names: the sniffed host picks the site rules, nginx's address the country rule; everything
// else would go to a proxy that leads nowhere.
TEST_F(EngineTest, GeoListsRoute) {
  namespace geo = qv::testing::geolist;
  auto dir = qv::testing::TempDir::Create("sidecar-geo-route");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile(
      "geoip.dat", geo::WriteAddressLists({{"US", {"192.0.2.0/24"}}, {"CN", {"127.0.0.1/32"}}})));
  ASSERT_TRUE(
      dir->WriteFile("geosite.dat", geo::WriteSiteLists({{"CATEGORY-ADS", {{2, "ads.test"}}}})));
  ASSERT_TRUE(dir->WriteFile("custom.dat", geo::WriteSiteLists({{"TAG", {{3, "own.test"}}}})));
  SetAssetLocation(dir->Path().string() + "/");
  auto run = RunDocument(Skeleton(Vless("proxy", 1), R"(
      {"domain":["geosite:category-ads"],"outboundTag":"block"},
      {"domain":["ext:custom.dat:tag"],"outboundTag":"block"},
      {"ip":["geoip:cn"],"outboundTag":"direct"},{"network":"tcp,udp","outboundTag":"proxy"})"));
  ::unsetenv(kAssetLocationVariable);
  ASSERT_TRUE(run) << run.error().Message();
  struct Case {
    std::string host;
    bool reaches;
  };
  for (const Case& c : std::vector<Case>{
           {"page.test", true}, {"x.ads.test", false}, {"own.test", false}, {"x.own.test", true}}) {
    SCOPED_TRACE(c.host);
    auto curl = qv::testing::RunCommand(
        {"curl", "--silent", "--max-time", "10", "-H", "Host: " + c.host, "--proxy",
         "socks5://" + run->credentials.username + ":" + run->credentials.password +
             "@127.0.0.1:" + std::to_string(run->port),
         Peers::Url("/page")});
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->output == kPage, c.reaches) << curl->output;
  }

  // A damaged list fails the load, naming the file.
  ASSERT_TRUE(dir->WriteFile("geosite.dat", "\x0a\x20\x0a\x02CN"));
  SetAssetLocation(dir->Path().string());
  auto damaged = Load(Skeleton(Vless("proxy", 1), R"({"domain":["geosite:cn"],
      "outboundTag":"block"})"));
  ::unsetenv(kAssetLocationVariable);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "sidecar: asset file \"" + *dir / "geosite.dat" +
                                           "\" is damaged: a field runs past the end");
}

// A measured balancer of `strategy` over two servers: it picks by the probes' figures and moves
// to the survivor when the server in use stops.
void MeasuredBalancerMoves(const std::string& strategy) {
  std::vector<std::unique_ptr<Peer>> servers;
  for (int i = 0; i < 2; ++i) {
    auto s = qv::testing::StartV2Ray(VlessInbound());
    ASSERT_TRUE(s) << s.error().Message();
    servers.push_back(std::move(*s));
  }
  const std::string doc = Skeleton(
      Vless("proxy-a", servers[0]->Port()) + "," + Vless("proxy-b", servers[1]->Port()),
      R"({"network":"tcp,udp","balancerTag":"bal"})",
      R"(,"observatory":{"subjectSelector":["proxy-"],"probeUrl":")" + Peers::Url("/204") +
          R"(","probeInterval":"1s"})");
  // The panel form of the routing: balancers beside the rules.
  std::string withBalancer = doc;
  withBalancer.replace(withBalancer.find("\"rules\":["), 9,
                       R"("balancers":[{"tag":"bal","selector":["proxy-"],"strategy":{"type":")" +
                           strategy + R"("},"fallbackTag":"proxy-"}],"rules":[)");
  auto run = RunDocument(withBalancer);
  ASSERT_TRUE(run) << run.error().Message();
  auto bal = std::dynamic_pointer_cast<Balancer>(
      run->instance->Box()->Outbound()->Outbound("bal").first);
  ASSERT_TRUE(bal);
  // Both members measured.
  for (int i = 0; i < 100 && (bal->Delay("proxy-a") <= 0 || bal->Delay("proxy-b") <= 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(bal->Delay("proxy-a"), 0);
  ASSERT_GT(bal->Delay("proxy-b"), 0);
  auto curl = Curl(run->port, run->credentials, Peers::Url("/page"));
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, kPage);

  const std::string used = bal->Now();
  const std::string survivor = used == "proxy-a" ? "proxy-b" : "proxy-a";
  servers[used == "proxy-a" ? 0 : 1]->Stop();
  // At once: the dial to the stopped server fails and the next member carries the request.
  curl = Curl(run->port, run->credentials, Peers::Url("/page"));
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, kPage) << curl->output;
  EXPECT_EQ(bal->Now(), survivor);
  // And the probes keep it so.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(bal->Delay(used), -1);
  EXPECT_EQ(bal->Now(), survivor);
  curl = Curl(run->port, run->credentials, Peers::Url("/page"));
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, kPage);
}

TEST_F(EngineTest, MeasuredBalancersMoveToTheSurvivor) {
  for (const std::string strategy : {"leastPing", "leastLoad"}) {
    SCOPED_TRACE(strategy);
    MeasuredBalancerMoves(strategy);
  }
}

// Which member each strategy picks before anything was measured.
TEST(Engine, BalancerStrategies) {
  // The probes go to a server that accepts and never answers, so no result arrives while the
  // picks are read.
  auto silent = kit::net::ListenTcp(kit::async::Runtime::Global().ExecutorAt(0),
                                    kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  ASSERT_TRUE(silent) << silent.error().Message();
  const std::string observatory = R"("burstObservatory":{"pingConfig":{"destination":"http://)" +
                                  (*silent)->Addr().ToString() +
                                  R"(/","interval":"1h","timeout":"1h"}})";
  struct Case {
    std::string strategy, fallback;
    std::vector<std::string> want;  // successive picks; empty: any member
  };
  const std::vector<Case> cases = {
      {"roundRobin", "", {"proxy-a", "proxy-b", "proxy-a"}},
      {"leastPing", "proxy-b", {"proxy-b", "proxy-b"}},
      {"leastPing", "", {"proxy-a"}},
      {"leastLoad", "proxy-b", {"proxy-b", "proxy-b"}},
      {"leastLoad", "", {"proxy-a"}},
      {"random", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy + " " + c.fallback);
    auto config = Load(R"({"outbounds":[{"tag":"proxy-a","protocol":"freedom"},
        {"tag":"proxy-b","protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}],
        "routing":{"balancers":[{"tag":"bal","selector":["proxy-"],"strategy":{"type":")" +
                       c.strategy + R"("},"fallbackTag":")" + c.fallback + R"("}]},)" +
                       observatory + "}");
    ASSERT_TRUE(config) << config.error().Message();
    auto instance = Instance::New(*config);
    ASSERT_TRUE(instance) << instance.error().Message();
    ASSERT_TRUE((*instance)->Start());
    auto bal = std::dynamic_pointer_cast<Balancer>(
        (*instance)->Box()->Outbound()->Outbound("bal").first);
    ASSERT_TRUE(bal);
    if (c.want.empty()) {
      const std::string got = bal->Now();
      EXPECT_TRUE(got == "proxy-a" || got == "proxy-b") << got;
    }
    for (const auto& w : c.want) EXPECT_EQ(bal->Now(), w);
    EXPECT_EQ(bal->Delay("proxy-a"), 0);
    EXPECT_EQ(bal->Delay("proxy-b"), 0);
  }
}

TEST(Engine, LoadRefusesAndStartFailsCleanly) {
  auto bad = Load(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"quic"},
      "settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u"}]}]}}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("quic"), std::string::npos);
  EXPECT_FALSE(Load("not json"));

  // Shadowsocks translates, but this build's platform has no such outbound.
  auto ss = Load(R"({"outbounds":[{"tag":"ss","protocol":"shadowsocks","settings":{"servers":[
      {"address":"127.0.0.1","port":1,"method":"aes-128-gcm","password":"p"}]}}]})");
  ASSERT_TRUE(ss) << ss.error().Message();
  auto made = Instance::New(*ss);
  if (!made) {
    EXPECT_NE(made.error().Message().find("shadowsocks"), std::string::npos)
        << made.error().Message();
  }

  // A port that is taken fails the start.
  auto first = RunDocument(Skeleton(Vless("proxy", 1), StandardRules(R"("outboundTag":"proxy")")));
  ASSERT_TRUE(first) << first.error().Message();
  std::string taken = Skeleton(Vless("proxy", 1), StandardRules(R"("outboundTag":"proxy")"));
  taken.replace(taken.find("\"port\":0"), 8, "\"port\":" + std::to_string(first->port));
  auto config = Load(taken);
  ASSERT_TRUE(config);
  auto second = Instance::New(*config);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Start());
  EXPECT_TRUE((*second)->Close());
  EXPECT_NE(Version().find("Sidecar: "), std::string::npos);
}

}  // namespace
}  // namespace sidecar
