// The Trojan, VLESS and VMess outbounds against real servers on loopback (Debian's trojan and
// v2ray), inside a whole platform instance: curl talks SOCKS to a mixed inbound whose route
// ends at the outbound under test, and fetches from and uploads to nginx through it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/net/io.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/trojan/trojan.h"
#include "pelorix/protocol/vless/vless.h"
#include "pelorix/protocol/vmess/vmess.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/loop_server.h"
#include "tests/support/mux_server.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/peers_suite.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"
#include "tests/support/vision_server.h"
#include "tests/support/xudp_server.h"

namespace {

using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::PeerOptions;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "trojan-test-password";

// The file site and certificates (shared support), plus the same files over TLS 1.3 (for
// "test.example"), for flows that look at the TLS they carry.
class Peers {
 public:
  static kit::Status Start() {
    if (nginx_tls_) return kit::Ok();
    KIT_TRY(FileSite::Start({"v2ray", "trojan"}));
    qv::testing::NginxSite site;
    site.http = "  sendfile on;\n  client_max_body_size 0;\n";
    site.listen_extra = " ssl";
    site.server = "    ssl_certificate " + FileSite::Cert("srv.pem") +
                  ";\n    ssl_certificate_key " + FileSite::Cert("srv.key") +
                  ";\n    ssl_protocols TLSv1.3;\n    root " + FileSite::Www() +
                  ";\n    location /up/ { dav_methods PUT; client_body_buffer_size 1m; }\n";
    KIT_ASSIGN_OR_RETURN(auto tls_peer, Peer::Start(qv::testing::NginxPeer(site)));
    nginx_tls_ = tls_peer.release();
    std::filesystem::permissions(nginx_tls_->Dir().Path(), std::filesystem::perms::all);
    return kit::Ok();
  }
  static void Stop() {
    delete nginx_tls_;
    nginx_tls_ = nullptr;
    FileSite::Stop();
  }
  static uint16_t NginxTLSPort() { return nginx_tls_->Port(); }

 private:
  static inline Peer* nginx_tls_ = nullptr;
};

// A v2ray server with one inbound (`inbound` is its JSON object without "port" and "listen").
kit::Result<std::unique_ptr<Peer>> StartV2Ray(const std::string& inbound,
                                              const std::string& redirect = "") {
  return qv::testing::StartV2Ray(FileSite::FillCerts(inbound), redirect);
}

// Written with "{cert:...}" placeholders: the cases are made before the certificates exist.
std::string TLSServerSettings() {
  return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":"{cert:srv.pem}",)"
         R"("keyFile":"{cert:srv.key}"}]})";
}

// The outbound's "tls" record trusting the test CA.
std::string ClientTLS() {
  return R"("tls":{"enabled":true,"server_name":"test.example","certificate_path":"{cert:ca.pem}"})";
}

const auto kRegistries = qv::testing::RegistriesWith({&pelorix::protocol::trojan::RegisterOutbound,
                                                      &pelorix::protocol::vless::RegisterOutbound,
                                                      &pelorix::protocol::vmess::RegisterOutbound});

// A platform instance with a mixed inbound on a free port and `outbound` as its only route;
// `start` false: only built.
kit::Result<std::unique_ptr<qv::testing::ProxyInstance>> StartInstance(const std::string& outbound,
                                                                       bool start = true) {
  return qv::testing::ProxyInstance::Start(FileSite::FillCerts(outbound), kRegistries, start);
}

struct ProxyCase {
  std::string name;
  // Starts the server: {port} is its port.
  std::function<kit::Result<std::unique_ptr<Peer>>()> server;
  // The outbound's JSON object for a server on `port` (tag "proxy").
  std::function<std::string(uint16_t port)> outbound;
};

// A test suite whose tests need the shared peers (skipped when a program is missing).
template <class Base>
using PeersSuite = qv::testing::PeersSuite<Base, &Peers::Start, &Peers::Stop>;

class ProxyOutboundTest : public PeersSuite<::testing::TestWithParam<ProxyCase>> {};

// Downloads the big file from `base` through `proxy` (a curl proxy URL) and uploads it back as
// `name`; both ends must keep every byte. `server`'s log (when given) explains failures.
void ExpectDownloadAndUpload(const std::string& proxy, const std::string& base,
                             const std::string& name, const std::vector<std::string>& curl_extra,
                             const Peer* server) {
  auto st = qv::testing::TransferThrough(proxy, name, true, base, curl_extra);
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (server ? server->Log() : std::string());
}

TEST_P(ProxyOutboundTest, DownloadAndUploadKeepEveryByte) {
  auto server = GetParam().server();
  ASSERT_TRUE(server) << server.error().Message();
  auto instance = StartInstance(GetParam().outbound((*server)->Port()));
  ASSERT_TRUE(instance) << instance.error().Message();
  ExpectDownloadAndUpload("socks5h://127.0.0.1:" + std::to_string((*instance)->Port()),
                          FileSite::Url(), GetParam().name, {}, server->get());
}

// unbound answering a.test.example with 192.0.2.7.
kit::Result<std::unique_ptr<Peer>> StartUnbound() {
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  return Peer::Start(qv::testing::UnboundOptions(setup));
}

using qv::testing::QueryThrough;

void ExpectAnswer(const std::string& answer) { EXPECT_TRUE(qv::testing::IsTestAnswer(answer)); }

// A DNS query through the outbound's packet connection to unbound on loopback.
TEST_P(ProxyOutboundTest, DatagramsReachUnbound) {
  auto unbound = StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto server = GetParam().server();
  ASSERT_TRUE(server) << server.error().Message();
  auto instance = StartInstance(GetParam().outbound((*server)->Port()));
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
      {R"({"type":"trojan",)" + base +
           R"("password":"x","multiplex":{"enabled":true,"protocol":"spdy"}})",
       "unknown protocol: spdy"},
      // Brutal's congestion control needs a kernel module that stock kernels lack.
      {R"({"type":"trojan",)" + base +
           R"("password":"x","multiplex":{"enabled":true,"brutal":{"enabled":true,)"
           R"("up_mbps":10,"down_mbps":10}}})",
       "multiplex: brutal is not supported by this build"},
      // The multiplex options are checked before the packet encoding.
      {R"({"type":"vmess",)" + base + id +
           R"(,"packet_encoding":"quic","multiplex":{"enabled":true,"protocol":"smux",)"
           R"("brutal":{"enabled":true,"up_mbps":0,"down_mbps":1}}})",
       "brutal: invalid upload speed"},
  };
  for (const auto& [json, error] : cases) {
    auto instance = StartInstance(json, false);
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
        R"({"type":"trojan",)" + base + R"("password":"","transport":{"type":"grpc"}})",
        R"({"type":"trojan",)" + base + R"("password":"x","multiplex":{"enabled":true}})",
        R"({"type":"vless",)" + base + id + R"(,"multiplex":{"enabled":true,"padding":true}})"}) {
    auto instance = StartInstance(json, false);
    EXPECT_TRUE(instance) << json << ": " << instance.error().Message();
  }
}

// XUDP (the VLESS default) against the small XUDP server of tests/support: no Debian peer
// speaks it.
TEST(XUDPTest, DatagramsReachUnboundThroughMuxFrames) {
  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  auto unbound = StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  qv::testing::XUDPServer server;
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto instance =
      StartInstance(R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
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

// The Vision flow against the small Vision server of tests/support (no Debian peer speaks it).
// curl talks TLS 1.3 to nginx through it, so once the inner handshake is over both sides switch
// to the socket beneath the outer TLS: with the standard TLS client and with our own engine.
class VisionTest
    : public PeersSuite<::testing::TestWithParam<std::pair<std::string, std::string>>> {};

std::string VisionOutbound(uint16_t port, const std::string& tls) {
  return R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
         std::to_string(port) + R"(,"uuid":")" + kUUID + R"(","flow":"xtls-rprx-vision")" + tls +
         "}";
}

TEST_P(VisionTest, InnerTLSGoesPastTheOuterTLSAndKeepsEveryByte) {
  qv::testing::VisionServer server(FileSite::Cert("srv.pem"), FileSite::Cert("srv.key"));
  ASSERT_NE(server.Port(), 0);
  auto instance = StartInstance(VisionOutbound(server.Port(), "," + GetParam().second));
  ASSERT_TRUE(instance) << instance.error().Message();
  const std::string host = "test.example:" + std::to_string(Peers::NginxTLSPort());
  // The name resolves at curl's end, so that the request names an address.
  ExpectDownloadAndUpload("socks5://127.0.0.1:" + std::to_string((*instance)->Port()),
                          "https://" + host, "Vision" + GetParam().first,
                          {"--cacert", FileSite::Cert("ca.pem"), "--resolve", host + ":127.0.0.1"},
                          nullptr);
  EXPECT_GT(server.VisionRequests(), 0);
  // Nearly all of the 100 MB each way went past the outer TLS.
  EXPECT_GT(server.DownlinkDirect(), qv::testing::kBigFileSize);
  EXPECT_GT(server.UplinkDirect(), qv::testing::kBigFileSize);
}

// Traffic that is not TLS stays padded or plain inside the outer TLS: nothing switches.
TEST_P(VisionTest, PlainTrafficStaysInsideTheOuterTLS) {
  qv::testing::VisionServer server(FileSite::Cert("srv.pem"), FileSite::Cert("srv.key"));
  ASSERT_NE(server.Port(), 0);
  auto instance = StartInstance(VisionOutbound(server.Port(), "," + GetParam().second));
  ASSERT_TRUE(instance) << instance.error().Message();
  ExpectDownloadAndUpload("socks5://127.0.0.1:" + std::to_string((*instance)->Port()),
                          FileSite::Url(), "VisionPlain" + GetParam().first, {}, nullptr);
  EXPECT_EQ(server.DownlinkDirect(), 0u);
  EXPECT_EQ(server.UplinkDirect(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, VisionTest,
    ::testing::Values(
        std::make_pair(std::string("Standard"), ClientTLS()),
        std::make_pair(std::string("Fingerprinted"),
                       std::string(R"("tls":{"enabled":true,"server_name":"test.example",)"
                                   R"("certificate_path":"{cert:ca.pem}",)"
                                   R"("utls":{"enabled":true,"fingerprint":"chrome"}})"))),
    [](const auto& info) { return info.param.first; });

// Without TLS beneath it the flow has nothing to hand over: the dial fails and says why.
TEST(VisionFlow, RefusesAStreamWithoutTLS) {
  qv::testing::XUDPServer plain;
  ASSERT_TRUE(plain.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto instance = StartInstance(VisionOutbound(plain.Port(), ""));
  ASSERT_TRUE(instance) << instance.error().Message();
  auto proxy = (*instance)->Proxy();
  auto conn = kit::async::RunSync(kit::async::Context::Background(),
                                  [&]() -> kit::async::Task<kit::Result<kit::net::ConnPtr>> {
                                    co_return co_await proxy->DialContext(
                                        kit::async::Context::Background(), "tcp",
                                        kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 1));
                                  });
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find(
                "initialize vision: vision: not a valid supported TLS connection: "),
            std::string::npos)
      << conn.error().Message();
  plain.Stop();
}

// "authenticated_length" and "global_padding" against a small VMess echo server built on
// Python's cryptography (an independent implementation; v2ray 4.34 predates sealed lengths):
// the request asks for sealed lengths (0x10), masked lengths and padding (0x04, 0x08), and
// payloads of one and of several chunks come back intact in both AEAD securities.
TEST(VMessAuthenticatedLength, PayloadsComeBackThroughSealedLengths) {
  if (!qv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3";
  struct Case {
    std::string security, options, logged;
  };
  for (const Case& c : std::vector<Case>{
           {"aes-128-gcm", R"("authenticated_length":true)", "options 11"},
           {"chacha20-poly1305", R"("authenticated_length":true)", "options 11"},
           {"aes-128-gcm", R"("authenticated_length":true,"global_padding":true)", "options 1d"},
           {"chacha20-poly1305", R"("global_padding":true)", "options 0d"}}) {
    const std::string& security = c.security;
    PeerOptions o;
    o.program = "python3";
    o.args = {QV_VMESS_ECHO_SERVER, "{port}", kUUID};
    auto server = Peer::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    auto instance =
        StartInstance(R"({"type":"vmess","tag":"proxy","server":"127.0.0.1","server_port":)" +
                      std::to_string((*server)->Port()) + R"(,"uuid":")" + kUUID +
                      R"(","security":")" + security + R"(",)" + c.options + "}");
    ASSERT_TRUE(instance) << instance.error().Message();
    auto proxy = (*instance)->Proxy();
    for (size_t size : {size_t{5}, size_t{100000}}) {
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 1);
      auto echoed = kit::async::RunSync(
          kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<std::string>> {
            KIT_CO_ASSIGN_OR_RETURN(
                auto conn,
                co_await proxy->DialContext(kit::async::Context::Background(), "tcp",
                                            kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 9)));
            conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(10));
            KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(payload))));
            std::string got(size, '\0');
            KIT_CO_TRY(co_await kit::net::ReadFull(*conn, std::as_writable_bytes(std::span(got))));
            conn->Close();
            co_return got;
          });
      ASSERT_TRUE(echoed) << security << ": " << echoed.error().Message() << "\n"
                          << (*server)->Log();
      EXPECT_TRUE(*echoed == payload) << security << " " << size;
    }
    EXPECT_NE((*server)->Log().find(c.logged), std::string::npos) << (*server)->Log();
  }
}

// The multiplex client inside Trojan streams, against the small multiplex server of
// tests/support (no Debian peer speaks the protocol): a download and an upload keep every byte,
// and further connections reuse the sessions (one per loop at most). No "protocol" means h2mux;
// padded sessions frame their first writes with padding.
struct MuxCase {
  std::string name;
  // The members of the "multiplex" object after "enabled".
  std::string options;
  bool padded = false;
};

class MultiplexTest : public PeersSuite<::testing::TestWithParam<MuxCase>> {};

std::string MultiplexedTrojan(uint16_t port, const MuxCase& c) {
  return R"({"type":"trojan","tag":"proxy","server":"127.0.0.1","server_port":)" +
         std::to_string(port) + R"(,"password":"x","multiplex":{"enabled":true)" + c.options + "}}";
}

TEST_P(MultiplexTest, StreamsTravelInsideFewTrojanSessions) {
  qv::testing::MuxServer server;
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto instance = StartInstance(MultiplexedTrojan(server.Port(), GetParam()));
  ASSERT_TRUE(instance) << instance.error().Message();
  ExpectDownloadAndUpload("socks5h://127.0.0.1:" + std::to_string((*instance)->Port()),
                          FileSite::Url(), "Mux" + GetParam().name, {}, nullptr);
  for (int i = 0; i < 6; ++i) {
    auto st = qv::testing::CurlThrough(
        qv::testing::SocksProxy((*instance)->Port()),
        {"--output", "/dev/null", "--range", "0-999", FileSite::Url("/big.bin")});
    EXPECT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(server.Streams(), 8);
  EXPECT_GE(server.Sessions(), 1);
  EXPECT_LE(server.Sessions(), static_cast<int>(kit::async::Runtime::Global().Size()));
  EXPECT_EQ(server.Padded(), GetParam().padded ? server.Sessions() : 0);
  server.Stop();
}

// UDP flows through the multiplex client: each flow is a stream of its own whose datagrams
// name their addresses; DNS queries to unbound come back.
TEST_P(MultiplexTest, DatagramsReachUnbound) {
  auto unbound = StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  qv::testing::MuxServer server;
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  auto instance = StartInstance(MultiplexedTrojan(server.Port(), GetParam()));
  ASSERT_TRUE(instance) << instance.error().Message();
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  for (int i = 0; i < 2; ++i) {
    auto answer = QueryThrough((*instance)->Proxy(), dns);
    ASSERT_TRUE(answer) << answer.error().Message();
    ExpectAnswer(*answer);
  }
  EXPECT_EQ(server.Streams(), 2);
  server.Stop();
}

// VLESS and VMess outbounds with multiplex on: v2ray's inbound takes each session's stream to
// the reserved destination and its freedom outbound hands it to the multiplex server.
TEST_P(MultiplexTest, StreamsTravelInsideVLESSAndVMessSessions) {
  qv::testing::MuxServer server(false);
  ASSERT_TRUE(server.Start(kit::async::Runtime::Global().ExecutorAt(0)));
  const std::string redirect = "127.0.0.1:" + std::to_string(server.Port());
  for (const std::string type : {"vless", "vmess"}) {
    auto v2ray =
        StartV2Ray(std::string(R"({"protocol":")") + type + R"(","settings":{"clients":[{"id":")" +
                       kUUID + R"("}])" + (type == "vless" ? R"(,"decryption":"none")" : "") + "}}",
                   redirect);
    ASSERT_TRUE(v2ray) << v2ray.error().Message();
    auto instance = StartInstance(R"({"type":")" + type +
                                  R"(","tag":"proxy","server":"127.0.0.1","server_port":)" +
                                  std::to_string((*v2ray)->Port()) + R"(,"uuid":")" + kUUID +
                                  R"(","multiplex":{"enabled":true)" + GetParam().options + "}}");
    ASSERT_TRUE(instance) << instance.error().Message();
    ExpectDownloadAndUpload("socks5h://127.0.0.1:" + std::to_string((*instance)->Port()),
                            FileSite::Url(), "Mux" + type + GetParam().name, {}, v2ray->get());
  }
  EXPECT_EQ(server.Streams(), 4);
  EXPECT_EQ(server.Padded(), GetParam().padded ? server.Sessions() : 0);
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Multiplexers, MultiplexTest,
    ::testing::Values(MuxCase{"Smux", R"(,"protocol":"smux")"},
                      MuxCase{"Yamux", R"(,"protocol":"yamux")"}, MuxCase{"H2Mux", ""},
                      MuxCase{"H2MuxPadded", R"(,"padding":true)", true},
                      MuxCase{"SmuxPadded", R"(,"protocol":"smux","padding":true)", true}),
    [](const auto& info) { return info.param.name; });

std::vector<ProxyCase> Cases() {
  std::vector<ProxyCase> c;
  c.push_back(
      {"TrojanServerTLS",
       [] { return qv::testing::StartTrojan(FileSite::Certs(), kPassword, FileSite::Port()); },
       [](uint16_t port) {
         return R"({"type":"trojan","tag":"proxy","server":"127.0.0.1","server_port":)" +
                std::to_string(port) + R"(,"password":")" + kPassword + R"(",)" + ClientTLS() + "}";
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
                   return StartV2Ray(qv::testing::V2RayVlessInbound(kUUID, "{" + st.server + "}"));
                 },
                 [st](uint16_t port) {
                   return R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
                          std::to_string(port) + R"(,"uuid":")" + kUUID +
                          R"(","packet_encoding":"")" + st.client + "}";
                 }});
    for (std::string security : {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb"}) {
      if (st.name != "TCP" && security != "aes-128-gcm") continue;
      std::string label = security == "aes-128-gcm"         ? ""
                          : security == "none"              ? "None"
                          : security == "chacha20-poly1305" ? "ChaCha"
                                                            : "CFB";
      c.push_back({"VMess" + st.name + label,
                   [st] {
                     return StartV2Ray(
                         std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") +
                         kUUID + R"(","alterId":0}]},"streamSettings":{)" + st.server + "}}");
                   },
                   [st, security](uint16_t port) {
                     return R"({"type":"vmess","tag":"proxy","server":"127.0.0.1","server_port":)" +
                            std::to_string(port) + R"(,"uuid":")" + kUUID + R"(","security":")" +
                            security + R"(")" + st.client + "}";
                   }});
    }
  }
  // Masked lengths and padding (GCM, ChaCha20); sealed lengths asked with AES-128-CFB, which
  // has none and sends its chunks as ever.
  for (const auto& [label, security, extra] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Padding", "aes-128-gcm", R"(,"global_padding":true)"},
           {"ChaChaPadding", "chacha20-poly1305", R"(,"global_padding":true)"},
           {"CFBAuthLength", "aes-128-cfb", R"(,"authenticated_length":true)"}}) {
    c.push_back({"VMessTCP" + label,
                 [] {
                   return StartV2Ray(
                       std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") +
                       kUUID + R"(","alterId":0}]}})");
                 },
                 [security, extra](uint16_t port) {
                   return R"({"type":"vmess","tag":"proxy","server":"127.0.0.1","server_port":)" +
                          std::to_string(port) + R"(,"uuid":")" + kUUID + R"(","security":")" +
                          security + R"(")" + extra + "}";
                 }});
  }
  // alter_id above 0: the legacy request header.
  c.push_back({"VMessTCPLegacy",
               [] {
                 return StartV2Ray(
                     std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") + kUUID +
                     R"(","alterId":4}]}})");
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

// A TCP forwarder to 127.0.0.1:`target` that counts the connections it took and can cut the
// open ones, as a server closing them would.
class CountingForwarder {
 public:
  explicit CountingForwarder(uint16_t target) : s_(std::make_shared<Shared>()) {
    s_->target = target;
  }
  kit::Status Start() {
    return loop_.Start(kit::async::Runtime::Global().ExecutorAt(0),
                       [s = s_](kit::net::ConnPtr c) { return Serve(s, std::move(c)); });
  }
  ~CountingForwarder() {
    loop_.Stop();
    CutAll();
  }
  uint16_t Port() const { return loop_.Port(); }
  int Accepted() const { return s_->accepted.load(); }
  int Open() const { return s_->open.load(); }
  void CutAll() {
    std::lock_guard lock(s_->mu);
    for (auto& w : s_->conns) {
      if (auto c = w.lock()) c->Close();
    }
  }
  // Waits (at most 10 s) until `want` connections are open.
  bool WaitOpen(int want) const {
    for (int i = 0; i < 200 && Open() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Open() == want;
  }

 private:
  struct Shared {
    uint16_t target = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    std::mutex mu;
    std::vector<std::weak_ptr<kit::net::Conn>> conns;
  };
  static kit::async::Task<void> Serve(std::shared_ptr<Shared> s, kit::net::ConnPtr c) {
    s->accepted++;
    s->open++;
    {
      std::lock_guard lock(s->mu);
      s->conns.push_back(c);
    }
    auto up =
        co_await kit::net::DialTcp(kit::async::Context::Background(),
                                   kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), s->target));
    if (up) {
      (void)co_await kit::net::Relay(c, *up);
    } else {
      c->Close();
    }
    s->open--;
  }
  std::shared_ptr<Shared> s_;
  qv::testing::LoopServer loop_;
};

// 50 connections at once through a VLESS outbound over the HTTP transport with TLS: they are
// streams of one TCP connection to v2ray's h2 inbound and carry the big file's 100 MiB in 50
// ranges, every byte checked; when the server side drops the connection the next stream opens
// a new one, and closing the outbound drops it.
class HTTP2TransportTest : public PeersSuite<::testing::Test> {};

TEST_F(HTTP2TransportTest, ConnectionsShareOneTCPConnection) {
  auto server =
      StartV2Ray(qv::testing::V2RayVlessInbound(
          kUUID, R"({"network":"http","httpSettings":{"path":"/h2"},)" + TLSServerSettings() + "}"));
  ASSERT_TRUE(server) << server.error().Message();
  CountingForwarder forward((*server)->Port());
  ASSERT_TRUE(forward.Start());
  auto instance = StartInstance(
      R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
      std::to_string(forward.Port()) + R"(,"uuid":")" + kUUID +
      R"(","packet_encoding":"","transport":{"type":"http","path":"/h2"},)" + ClientTLS() + "}");
  ASSERT_TRUE(instance) << instance.error().Message();
  const std::string proxy = qv::testing::SocksProxy((*instance)->Port());
  auto dir = qv::testing::TempDir::Create("h2-share");
  ASSERT_TRUE(dir);

  constexpr size_t kParts = 50;
  const size_t part = qv::testing::kBigFileSize / kParts;
  std::vector<std::string> args = {"--parallel", "--parallel-immediate", "--parallel-max", "50"};
  for (size_t i = 0; i < kParts; ++i) {
    const size_t last = i + 1 == kParts ? qv::testing::kBigFileSize - 1 : (i + 1) * part - 1;
    if (i) args.push_back("--next");
    for (const std::string& a :
         {std::string("-sS"), std::string("--fail"), std::string("-x"), proxy, std::string("-r"),
          std::to_string(i * part) + "-" + std::to_string(last), std::string("-o"),
          *dir / ("part" + std::to_string(i)), FileSite::Url("/big.bin")}) {
      args.push_back(a);
    }
  }
  std::vector<std::string> argv = {"curl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto fetched = qv::testing::RunChecked(argv);
  ASSERT_TRUE(fetched) << fetched.error().Message() << "\n" << (*server)->Log();
  std::string cat = "cat";
  for (size_t i = 0; i < kParts; ++i) cat += " '" + (*dir / ("part" + std::to_string(i))) + "'";
  auto sum = qv::testing::RunChecked({"sh", "-c", cat + " | sha256sum"});
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->substr(0, 64), FileSite::Sha());
  EXPECT_EQ(forward.Accepted(), 1);
  EXPECT_EQ(forward.Open(), 1);

  // The server side goes away: the next connection opens a new one.
  forward.CutAll();
  ASSERT_TRUE(forward.WaitOpen(0));
  EXPECT_TRUE(qv::testing::CurlThrough(
      proxy, {"-r", "0-1023", "-o", *dir / "again", FileSite::Url("/big.bin")}));
  EXPECT_EQ(forward.Accepted(), 2);
  EXPECT_EQ(forward.Open(), 1);

  // Closing the outbound drops it.
  instance->reset();
  EXPECT_TRUE(forward.WaitOpen(0));
}

}  // namespace
