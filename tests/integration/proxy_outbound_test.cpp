// The Trojan, VLESS and VMess outbounds against real servers on loopback (Debian's trojan and
// v2ray), inside a whole platform instance: curl talks SOCKS to a mixed inbound whose route
// ends at the outbound under test, and fetches from and uploads to nginx through it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/trojan/trojan.h"
#include "pelorix/protocol/vless/vless.h"
#include "pelorix/protocol/vmess/vmess.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/unbound.h"
#include "tests/support/xudp_server.h"

namespace {

using qv::testing::Peer;
using qv::testing::PeerOptions;
using qv::testing::TempDir;

#if defined(__SANITIZE_THREAD__)
constexpr size_t kFileSize = 32u << 20;
#else
constexpr size_t kFileSize = 100u << 20;
#endif

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "trojan-test-password";

// nginx serving a generated file and accepting uploads, plus a test CA with a certificate for
// "test.example" that the proxy servers use.
class Peers {
 public:
  static kit::Status Start() {
    if (nginx_) return kit::Ok();
    for (const char* p : {"nginx", "curl", "openssl", "v2ray", "trojan"}) {
      if (!qv::testing::HaveProgram(p)) return kit::Fail(std::string("needs ") + p);
    }
    KIT_ASSIGN_OR_RETURN(auto certs, TempDir::Create("qv-proxy-out"));
    dir_ = new TempDir(std::move(certs));
    KIT_TRY(qv::testing::WriteTestCertificates(dir_->Path().string()));
    qv::testing::NginxSite site;
    site.http = "  sendfile on;\n  client_max_body_size 0;\n";
    site.server =
        "    root {dir}/www;\n"
        "    location /up/ { dav_methods PUT; client_body_buffer_size 1m; }\n";
    KIT_ASSIGN_OR_RETURN(auto peer, Peer::Start(qv::testing::NginxPeer(site)));
    nginx_ = peer.release();
    namespace fs = std::filesystem;
    const std::string www = nginx_->Dir() / "www";
    fs::create_directories(www + "/up");
    fs::permissions(nginx_->Dir().Path(), fs::perms::all);
    fs::permissions(www, fs::perms::all);
    fs::permissions(www + "/up", fs::perms::all);
    big_sha_ = qv::testing::WriteGenerated(www + "/big.bin", kFileSize);
    return kit::Ok();
  }
  static void Stop() {
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Cert(const std::string& name) { return *dir_ / name; }
  static uint16_t NginxPort() { return nginx_->Port(); }
  static std::string Www() { return nginx_->Dir() / "www"; }
  static const std::string& BigSha() { return big_sha_; }

 private:
  static inline Peer* nginx_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline std::string big_sha_;
};

// Certificate paths are written as "{cert:<name>}" and filled in once the peers run.
std::string FillCerts(std::string text) {
  if (text.find("{cert:") == std::string::npos) return text;
  for (const char* name : {"srv.pem", "srv.key", "ca.pem"}) {
    text = qv::testing::Substitute(std::move(text), std::string("cert:") + name, Peers::Cert(name));
  }
  return text;
}

// A v2ray server with one inbound (`inbound` is its JSON object without "port" and "listen").
kit::Result<std::unique_ptr<Peer>> StartV2Ray(const std::string& inbound) {
  PeerOptions o;
  o.program = "v2ray";
  o.args = {"-config", "{config}"};
  o.config_name = "v2ray.json";
  o.config = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":{port},)" +
             FillCerts(inbound.substr(1)) + R"(],"outbounds":[{"protocol":"freedom"}]})";
  return Peer::Start(o);
}

std::string TLSServerSettings() {
  return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":"{cert:srv.pem}",)"
         R"("keyFile":"{cert:srv.key}"}]})";
}

// The outbound's "tls" record trusting the test CA.
std::string ClientTLS() {
  return R"("tls":{"enabled":true,"server_name":"test.example","certificate_path":"{cert:ca.pem}"})";
}

pelorix::box::Registries MakeRegistries() {
  namespace p = pelorix;
  auto r = qv::testing::BaseRegistries();
  p::protocol::trojan::RegisterOutbound(*r.outbound);
  p::protocol::vless::RegisterOutbound(*r.outbound);
  p::protocol::vmess::RegisterOutbound(*r.outbound);
  return r;
}

// A platform instance with a mixed inbound on a free port and `outbound` as its only route.
struct Instance {
  static kit::Result<std::unique_ptr<qv::testing::ProxyInstance>> Start(
      const std::string& outbound, bool start = true) {
    return qv::testing::ProxyInstance::Start(FillCerts(outbound), MakeRegistries, start);
  }
};

struct ProxyCase {
  std::string name;
  // Starts the server: {port} is its port.
  std::function<kit::Result<std::unique_ptr<Peer>>()> server;
  // The outbound's JSON object for a server on `port` (tag "proxy").
  std::function<std::string(uint16_t port)> outbound;
};

class ProxyOutboundTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  static void SetUpTestSuite() {
    if (auto st = Peers::Start(); !st) skip_ = new std::string(st.error().Message());
  }
  static void TearDownTestSuite() { Peers::Stop(); }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }
  static inline std::string* skip_ = nullptr;
};

TEST_P(ProxyOutboundTest, DownloadAndUploadKeepEveryByte) {
  auto server = GetParam().server();
  ASSERT_TRUE(server) << server.error().Message();
  auto instance = Instance::Start(GetParam().outbound((*server)->Port()));
  ASSERT_TRUE(instance) << instance.error().Message();
  auto out_dir = TempDir::Create("qv-proxy-dl");
  ASSERT_TRUE(out_dir);
  const std::string down = *out_dir / "big.bin";
  const std::string base = "http://127.0.0.1:" + std::to_string(Peers::NginxPort());
  auto sha = qv::testing::DownloadThrough((*instance)->Port(), base + "/big.bin", down);
  ASSERT_TRUE(sha) << sha.error().Message() << "\n" << (*server)->Log();
  EXPECT_EQ(*sha, Peers::BigSha());

  const std::string name = GetParam().name + ".bin";
  auto st = qv::testing::UploadThrough((*instance)->Port(), down, base + "/up/" + name);
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();
  const std::string up = Peers::Www() + "/up/" + name;
  EXPECT_EQ(qv::testing::FileSha256(up), Peers::BigSha());
  std::filesystem::remove(up);
}

using qv::testing::QueryThrough;

void ExpectAnswer(const std::string& answer) { EXPECT_TRUE(qv::testing::IsTestAnswer(answer)); }

// A DNS query through the outbound's packet connection to unbound on loopback.
TEST_P(ProxyOutboundTest, DatagramsReachUnbound) {
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto u = qv::testing::UnboundOptions(setup);
  auto unbound = Peer::Start(u);
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto server = GetParam().server();
  ASSERT_TRUE(server) << server.error().Message();
  auto instance = Instance::Start(GetParam().outbound((*server)->Port()));
  ASSERT_TRUE(instance) << instance.error().Message();
  auto proxy = (*instance)->Proxy();
  ASSERT_TRUE(proxy);
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  auto answer = QueryThrough(proxy, dns);
  ASSERT_TRUE(answer) << answer.error().Message() << "\n" << (*server)->Log();
  ExpectAnswer(*answer);
}

// Construction failures name their cause; each outbound builds without a server running.
TEST(ProxyOutboundOptions, ConstructionErrors) {
  const std::string base = R"("tag":"proxy","server":"127.0.0.1","server_port":1,)";
  const std::string id = std::string(R"("uuid":")") + kUUID + R"(")";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"vless",)" + base + id + R"(,"packet_encoding":"quic"})",
       "unknown packet encoding: quic"},
      {R"({"type":"vless",)" + base + id + R"(,"flow":"xtls-rprx-origin"})",
       "unsupported flow: xtls-rprx-origin"},
      {R"({"type":"vmess",)" + base + id + R"(,"security":"rc4"})",
       "vmess: unsupported security type: rc4"},
      {R"({"type":"vmess",)" + base + id + R"(,"packet_encoding":"quic"})",
       "unknown packet encoding: quic"},
      {R"({"type":"trojan",)" + base + R"("password":"x","transport":{"type":"quic"}})",
       "create client transport: quic: TLS required"},
      {R"({"type":"trojan",)" + base + R"("password":"x","transport":{"type":"ws","path":"/%zz"}})",
       "create client transport: ws: parse path: "},
      {R"({"type":"trojan",)" + base +
           R"("password":"x","transport":{"type":"ws","headers":{"X-A":"a\r\nInjected: 1"}}})",
       "invalid value for header X-A"},
  };
  for (const auto& [json, error] : cases) {
    auto instance = Instance::Start(json, false);
    ASSERT_FALSE(instance) << json;
    EXPECT_NE(instance.error().Message().find(error), std::string::npos)
        << instance.error().Message();
  }
  // Text that is no UUID is accepted (a name-based id); "auto" security and every packet
  // encoding the tables name build.
  for (const std::string& json :
       {R"({"type":"vless",)" + base + R"("uuid":"not a uuid","packet_encoding":""})",
        R"({"type":"vless",)" + base + id + R"(,"packet_encoding":"packetaddr"})",
        R"({"type":"vmess",)" + base + id + R"(,"security":"auto","packet_encoding":"xudp"})",
        R"({"type":"vmess",)" + base + id + R"(,"security":"zero","alter_id":4})",
        R"({"type":"trojan",)" + base + R"("password":"","transport":{"type":"grpc"}})"}) {
    auto instance = Instance::Start(json, false);
    EXPECT_TRUE(instance) << json << ": " << instance.error().Message();
  }
}

// XUDP (the VLESS default) against the small XUDP server of tests/support: no Debian peer
// speaks it.
TEST(XUDPTest, DatagramsReachUnboundThroughMuxFrames) {
  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  qv::testing::XUDPServer server;
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto instance = Instance::Start(R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
                                  std::to_string(server.Port()) + R"(,"uuid":")" + kUUID + R"("})");
  ASSERT_TRUE(instance) << instance.error().Message();
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  for (int i = 0; i < 2; ++i) {
    auto answer = QueryThrough((*instance)->Proxy(), dns);
    ASSERT_TRUE(answer) << answer.error().Message();
    ExpectAnswer(*answer);
  }
  server.Stop();
}

std::vector<ProxyCase> Cases() {
  std::vector<ProxyCase> c;
  c.push_back({"TrojanServerTLS",
               [] {
                 PeerOptions o;
                 o.program = "trojan";
                 o.args = {"--config", "{config}"};
                 o.config_name = "trojan.json";
                 o.config = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":{port},)"
                            R"("remote_addr":"127.0.0.1","remote_port":)" +
                            std::to_string(Peers::NginxPort()) + R"(,"password":[")" + kPassword +
                            R"("],"log_level":2,"ssl":{"cert":")" + Peers::Cert("srv.pem") +
                            R"(","key":")" + Peers::Cert("srv.key") + R"("}})";
                 o.config = FillCerts(o.config);
                 return Peer::Start(o);
               },
               [](uint16_t port) {
                 return R"({"type":"trojan","tag":"proxy","server":"127.0.0.1","server_port":)" +
                        std::to_string(port) + R"(,"password":")" + kPassword + R"(",)" +
                        ClientTLS() + "}";
               }});
  c.push_back({"TrojanV2RayTLS",
               [] {
                 return StartV2Ray(R"({"protocol":"trojan","settings":{"clients":[{"password":")" +
                                   std::string(kPassword) + R"("}]},"streamSettings":{)" +
                                   TLSServerSettings() + "}}");
               },
               [](uint16_t port) {
                 return R"({"type":"trojan","tag":"proxy","server":"127.0.0.1","server_port":)" +
                        std::to_string(port) + R"(,"password":")" + kPassword + R"(",)" +
                        ClientTLS() + "}";
               }});
  // VLESS and VMess over each stream form v2ray offers: plain TCP, TLS, WebSocket (plain and
  // TLS) and HTTP/2 (TLS).
  struct Stream {
    std::string name;
    std::string server;  // streamSettings members
    std::string client;  // outbound members after the server address
  };
  const std::vector<Stream> streams = {
      {"TCP", R"("network":"tcp")", ""},
      {"TLS", TLSServerSettings(), "," + ClientTLS()},
      {"WS", R"("network":"ws","wsSettings":{"path":"/ws"})",
       R"(,"transport":{"type":"ws","path":"/ws"})"},
      {"WSTLS", R"("network":"ws","wsSettings":{"path":"/ws"},)" + TLSServerSettings(),
       R"(,"transport":{"type":"ws","path":"/ws"},)" + ClientTLS()},
      {"H2TLS", R"("network":"http","httpSettings":{"path":"/h2"},)" + TLSServerSettings(),
       R"(,"transport":{"type":"http","path":"/h2"},)" + ClientTLS()},
  };
  for (const auto& st : streams) {
    c.push_back({"VLESS" + st.name,
                 [st] {
                   return StartV2Ray(std::string(R"({"protocol":"vless","settings":{"clients":[{"id":")") +
                                     kUUID + R"("}],"decryption":"none"},"streamSettings":{)" +
                                     st.server + "}}");
                 },
                 [st](uint16_t port) {
                   return R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
                          std::to_string(port) + R"(,"uuid":")" + kUUID + R"(","packet_encoding":"")" + st.client +
                          "}";
                 }});
    for (std::string security : {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb"}) {
      if (st.name != "TCP" && security != "aes-128-gcm") continue;
      std::string label = security == "aes-128-gcm"         ? ""
                          : security == "none"              ? "None"
                          : security == "chacha20-poly1305" ? "ChaCha"
                                                            : "CFB";
      c.push_back({"VMess" + st.name + label,
                   [st] {
                     return StartV2Ray(std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") +
                                       kUUID + R"(","alterId":0}]},"streamSettings":{)" +
                                       st.server + "}}");
                   },
                   [st, security](uint16_t port) {
                     return R"({"type":"vmess","tag":"proxy","server":"127.0.0.1","server_port":)" +
                            std::to_string(port) + R"(,"uuid":")" + kUUID + R"(","security":")" +
                            security + R"(")" + st.client + "}";
                   }});
    }
  }
  // alter_id above 0: the legacy request header.
  c.push_back({"VMessTCPLegacy",
               [] {
                 return StartV2Ray(std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") +
                                   kUUID + R"(","alterId":4}]}})");
               },
               [](uint16_t port) {
                 return R"({"type":"vmess","tag":"proxy","server":"127.0.0.1","server_port":)" +
                        std::to_string(port) + R"(,"uuid":")" + kUUID +
                        R"(","alter_id":4,"security":"aes-128-gcm"})";
               }});
  return c;
}

INSTANTIATE_TEST_SUITE_P(Servers, ProxyOutboundTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
