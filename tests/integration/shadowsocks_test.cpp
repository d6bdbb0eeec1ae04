// The Shadowsocks outbound inside a whole platform instance against Debian's shadowsocks-libev
// server on loopback, plain and behind the simple-obfs and v2ray-plugin server plugins: curl
// talks SOCKS to a mixed inbound whose route ends at the outbound, downloads from and uploads
// to nginx through it; DNS queries to unbound go over the outbound's datagrams.
#include "pelorix/protocol/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/import/sharelink.h"
#include "kit/text/base64.h"
#include "pelorix/common/mux/mux_destination.h"
#include "tests/support/app_instance.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/mux_server.h"
#include "tests/support/peer.h"
#include "tests/support/peers_suite.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/ss2022_server.h"
#include "tests/support/unbound.h"

namespace {

using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::PeerOptions;
using qv::testing::ProxyInstance;

constexpr const char* kPassword = "ss-test-password";

// Holds the registration of the Shadowsocks outbound, and is shared by the tests that build a
// ProxyInstance. The share link test uses AppInstance instead and does not need it.
const auto kRegistries =
    qv::testing::RegistriesWith({&pelorix::protocol::shadowsocks::RegisterOutbound});

// Serves as the start hook of ShadowsocksTest and is also called directly by later tests, which
// skip when it fails. One run of the program may therefore call it many times.
kit::Status StartWeb() { return FileSite::Start({"ss-server"}); }

// One server and the matching outbound. The two sides name their plugins and options separately,
// because the server and client halves differ in both. Options may hold {cert:...} placeholders,
// which FileSite::FillCerts() replaces before use.
struct SSCase {
  std::string name;
  std::string method;
  std::string server_plugin;  // ss-server's --plugin, none when empty
  std::string server_opts;    // its --plugin-opts
  std::string client_plugin;  // the outbound's "plugin"
  std::string client_opts;    // its "plugin_opts"
};

// Runs ss-server with everything on its command line. An absent plugin program comes back as a
// failure, which the callers assert on, so the test fails and is not skipped.
kit::Result<std::unique_ptr<Peer>> StartServer(const SSCase& c) {
  PeerOptions o;
  o.program = "ss-server";
  // The -u switch turns on UDP relaying beside TCP; without it DatagramsReachUnbound would get no
  // answer. The port is chosen at start, and callers read it back through Port().
  o.args = {"-s", "127.0.0.1", "-p", "{port}", "-k", kPassword, "-m", c.method, "-u"};
  if (!c.server_plugin.empty()) {
    if (!qv::testing::HaveProgram(c.server_plugin)) return kit::Fail("needs " + c.server_plugin);
    o.args.insert(o.args.end(), {"--plugin", c.server_plugin, "--plugin-opts",
                                 FileSite::FillCerts(c.server_opts)});
  }
  // No configuration file is needed, since the arguments above already carry every setting.
  o.config_name.clear();
  return Peer::Start(o);
}

// Builds the outbound's JSON by joining strings, without escaping, so methods, passwords and
// options must hold no quotes or backslashes. For port 8388 and aes-128-gcm the result ends in
// "server_port":8388,"method":"aes-128-gcm","password":"ss-test-password"}.
std::string Outbound(const SSCase& c, uint16_t port) {
  std::string out = R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":)" +
                    std::to_string(port) + R"(,"method":")" + c.method + R"(","password":")" +
                    kPassword + R"(")";
  // The plugin members are left out altogether for a plain case, so the outbound sees no "plugin"
  // key rather than an empty one.
  if (!c.client_plugin.empty()) {
    out += R"(,"plugin":")" + c.client_plugin + R"(","plugin_opts":")" +
           FileSite::FillCerts(c.client_opts) + R"(")";
  }
  return out + "}";
}

class ShadowsocksTest
    : public qv::testing::PeersSuite<::testing::TestWithParam<SSCase>, &StartWeb, &FileSite::Stop> {
};

// Each case starts its own server and instance, server first because the outbound needs its port.
// The transfer enters through the instance's SOCKS port, so inbound, route and outbound all take
// part.
TEST_P(ShadowsocksTest, DownloadAndUploadKeepEveryByte) {
  auto server = StartServer(GetParam());
  ASSERT_TRUE(server) << server.error().Message();
  auto instance = ProxyInstance::Start(Outbound(GetParam(), (*server)->Port()), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st =
      qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->Port()), GetParam().name);
  // The server's log is added to the failure text, since a wrong key or method often shows only on
  // that side.
  EXPECT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();
}

// UDP goes straight to the server's UDP port, with or without a plugin.
TEST_P(ShadowsocksTest, DatagramsReachUnbound) {
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto server = StartServer(GetParam());
  ASSERT_TRUE(server) << server.error().Message();
  auto instance = ProxyInstance::Start(Outbound(GetParam(), (*server)->Port()), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  // This is the address ss-server sends to, not one the test contacts itself; it works because the
  // server and unbound share the loopback interface.
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  // The second query shows that the outbound still carries datagrams after a first exchange has
  // completed.
  for (int i = 0; i < 2; ++i) {
    auto answer = qv::testing::QueryThrough((*instance)->Proxy(), dns);
    ASSERT_TRUE(answer) << answer.error().Message() << "\n" << (*server)->Log();
    EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
  }
}

// Nine plain methods and four plugin setups make 13 cases, and each runs both tests above, 26 in
// all. The names become gtest names, so they must be unique and free of dashes.
std::vector<SSCase> Cases() {
  std::vector<SSCase> c;
  // The first five are AEAD methods, the last four are the older stream ciphers, which encrypt
  // without authenticating.
  for (const auto& [name, method] : std::vector<std::pair<std::string, std::string>>{
           {"AES128GCM", "aes-128-gcm"},
           {"AES192GCM", "aes-192-gcm"},
           {"AES256GCM", "aes-256-gcm"},
           {"ChaCha20Poly1305", "chacha20-ietf-poly1305"},
           {"XChaCha20Poly1305", "xchacha20-ietf-poly1305"},
           {"AES256CFB", "aes-256-cfb"},
           {"AES128CTR", "aes-128-ctr"},
           {"ChaCha20IETF", "chacha20-ietf"},
           {"RC4MD5", "rc4-md5"}}) {
    // The four empty strings mean no plugin on either side.
    c.push_back({name, method, "", "", "", ""});
  }
  // The obfs mode has to be the same on both sides, while obfs-host is given to the client alone.
  c.push_back({"ObfsHTTP", "aes-256-gcm", "obfs-server", "obfs=http", "obfs-local",
               "obfs=http;obfs-host=www.example.com"});
  c.push_back({"ObfsTLS", "chacha20-ietf-poly1305", "obfs-server", "obfs=tls", "obfs-local",
               "obfs=tls;obfs-host=www.example.com"});
  // The plugin's server always speaks Mux.Cool inside the WebSocket, so the client keeps its
  // default mux=1.
  c.push_back({"V2RayPluginWS", "aes-128-gcm", "ss-v2ray-plugin", "server;path=/ss", "v2ray-plugin",
               "path=/ss;host=test.example"});
  // Neither side names a path here, so their defaults have to agree. The client gets the CA
  // certificate to check the server's against, and its host is the name the server is set up with.
  c.push_back({"V2RayPluginWSTLS", "aes-256-gcm", "ss-v2ray-plugin",
               "server;tls;host=test.example;cert={cert:srv.pem};key={cert:srv.key}",
               "v2ray-plugin", "tls;host=test.example;cert={cert:ca.pem}"});
  return c;
}

INSTANTIATE_TEST_SUITE_P(Servers, ShadowsocksTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The 2022 methods against the test server of tests/support (written from the 2022 edition's
// definition; no Debian package serves them).
struct Case2022 {
  std::string name;
  std::string method;
  pelorix::common::shadowsocks::AeadKind kind;
  // In bytes, and it has to fit both method and kind: 16 for AES-128, 32 for AES-256 and ChaCha20.
  // A relay key has the same size as the user key.
  size_t key_size;
  bool relay_key;  // an identity header for a relay key in front of the user key
};

class Shadowsocks2022Test : public ::testing::TestWithParam<Case2022> {
 protected:
  // Makes fresh random keys for every test and gives both ends the same ones: raw bytes to the
  // server, Base64 text to the outbound. The server must be started before outbound_ is built,
  // because its port goes into the JSON.
  void SetUp() override {
    // Skipping here returns before server_ is made, and gtest still calls TearDown(), which is why
    // that checks the pointer.
    if (auto st = StartWeb(); !st) GTEST_SKIP() << st.error().Message();
    const auto& c = GetParam();
    // relay stays empty unless the case asks for a relay key, and the server is handed the empty
    // vector in that case.
    std::vector<uint8_t> user(c.key_size), relay;
    pelorix::common::shadowsocks::RandomBytes(user);
    std::string password = Base64(user);
    if (c.relay_key) {
      relay.resize(c.key_size);
      pelorix::common::shadowsocks::RandomBytes(relay);
      // The relay key comes first, then a colon, then the user key. With 16-byte keys each part is
      // 24 Base64 characters, so the password has 24 + 1 + 24 = 49.
      password = Base64(relay) + ":" + password;
    }
    server_ = std::make_unique<qv::testing::SS2022Server>(c.kind, user, relay);
    ASSERT_TRUE(server_->Start(kit::async::Runtime::Global().ExecutorAt(0)));
    // The object is left open so that a test can either close it with a brace or add members such
    // as "udp_over_tcp" first.
    outbound_ = R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":)" +
                std::to_string(server_->Port()) + R"(,"method":")" + c.method +
                R"(","password":")" + password + R"(")";
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // The view is built from pointer and size, so zero bytes inside a random key do not cut it
  // short.
  static std::string Base64(const std::vector<uint8_t>& b) {
    return kit::text::base64::Std.Encode(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::unique_ptr<qv::testing::SS2022Server> server_;
  std::string outbound_;  // without its closing brace
};

TEST_P(Shadowsocks2022Test, DownloadKeepsEveryByte) {
  auto instance = ProxyInstance::Start(outbound_ + "}", kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->Port()),
                                         GetParam().name, false);
  ASSERT_TRUE(st) << st.error().Message();
  // Shows that the bytes really came through the test server and not over some direct route. It is
  // a lower bound because a transfer may open several connections.
  EXPECT_GE(server_->Accepted(), 1);
}

// Native datagrams, and UDP over TCP (the connected form) inside a 2022 stream.
TEST_P(Shadowsocks2022Test, DatagramsReachUnbound) {
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  auto instance = ProxyInstance::Start(outbound_ + "}", kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto answer = qv::testing::QueryThrough((*instance)->Proxy(), dns);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
  }
  // A second instance for the same server, with its own options; the first one stays up beside it.
  // The added member also supplies the brace that outbound_ lacks.
  auto uot = ProxyInstance::Start(outbound_ + R"(,"udp_over_tcp":true})", kRegistries);
  ASSERT_TRUE(uot) << uot.error().Message();
  // Uses the stream form of the query helper, where the loop above used the datagram form.
  auto answer = qv::testing::QueryThroughStream((*uot)->Proxy(), dns);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
}

// There is no relay row for ChaCha20, because the outbound refuses a relay key with it;
// ConstructionErrors checks that refusal.
INSTANTIATE_TEST_SUITE_P(
    Methods, Shadowsocks2022Test,
    ::testing::Values(Case2022{"AES128", "2022-blake3-aes-128-gcm",
                               pelorix::common::shadowsocks::AeadKind::kAES128GCM, 16, false},
                      Case2022{"AES256", "2022-blake3-aes-256-gcm",
                               pelorix::common::shadowsocks::AeadKind::kAES256GCM, 32, false},
                      Case2022{"ChaCha20", "2022-blake3-chacha20-poly1305",
                               pelorix::common::shadowsocks::AeadKind::kChaCha20Poly1305, 32,
                               false},
                      Case2022{"AES128Relay", "2022-blake3-aes-128-gcm",
                               pelorix::common::shadowsocks::AeadKind::kAES128GCM, 16, true}),
    [](const auto& info) { return info.param.name; });

// The multiplexer inside Shadowsocks streams, against the multiplex server of tests/support
// (no Debian peer speaks the protocol) behind the 2022 test server, which hands it the streams
// to the multiplexer's reserved destination: a download keeps every byte, further connections
// and DNS flows travel as streams of the same few sessions (one per loop at most), each session
// one Shadowsocks stream. The parameter: the "multiplex" members after "enabled" (no "protocol"
// means h2mux).
class ShadowsocksMultiplexTest
    : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// Start order matters: the multiplex server first, since its port goes into the redirect, then the
// Shadowsocks server, whose port goes into the outbound. The counters at the end are exact, so
// adding or removing a transfer or query above means changing the expected stream count.
TEST_P(ShadowsocksMultiplexTest, StreamsAndDatagramsTravelInsideFewSessions) {
  if (auto st = StartWeb(); !st) GTEST_SKIP() << st.error().Message();
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto ex = kit::async::Runtime::Global().ExecutorAt(0);
  qv::testing::MuxServer mux(false);
  ASSERT_TRUE(mux.Start(ex));
  // 16 bytes, as the AES-128 method requires.
  std::vector<uint8_t> key(16);
  pelorix::common::shadowsocks::RandomBytes(key);
  qv::testing::SS2022Server ss(pelorix::common::shadowsocks::AeadKind::kAES128GCM, key);
  // The outbound asks for the reserved multiplexer name, which is no real host. The redirect maps
  // it to the local multiplex server and is set before the server starts accepting.
  ss.Redirect(kit::net::Socksaddr::FromFqdn(std::string(pelorix::common::mux::kMuxDestination),
                                            pelorix::common::mux::kMuxPort),
              kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), mux.Port()));
  ASSERT_TRUE(ss.Start(ex));
  // The parameter's text goes straight after "enabled":true, so it must be empty or begin with a
  // comma. For smux this gives "multiplex":{"enabled":true,"protocol":"smux"}}, where the last two
  // braces close the multiplex object and the outbound.
  auto instance = ProxyInstance::Start(
      R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":)" +
          std::to_string(ss.Port()) + R"(,"method":"2022-blake3-aes-128-gcm","password":")" +
          kit::text::base64::Std.Encode(
              std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
          R"(","multiplex":{"enabled":true)" + GetParam().second + "}}",
      kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  const std::string proxy = qv::testing::SocksProxy((*instance)->Port());
  auto st = qv::testing::TransferThrough(proxy, "mux", false);
  ASSERT_TRUE(st) << st.error().Message();
  // Every round runs curl anew and so opens a new proxied connection. A range of 0-999 fetches
  // just 1000 bytes, because here the number of streams matters and not the volume.
  for (int i = 0; i < 4; ++i) {
    st = qv::testing::CurlThrough(
        proxy, {"--output", "/dev/null", "--range", "0-999", FileSite::Url("/big.bin")});
    EXPECT_TRUE(st) << st.error().Message();
  }
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  auto answer = qv::testing::QueryThrough((*instance)->Proxy(), dns);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
  answer = qv::testing::QueryThroughStream((*instance)->Proxy(), dns);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
  // One stream for the large download, four for the range requests and one for each of the two DNS
  // queries: 1 + 4 + 1 + 1 = 7.
  EXPECT_EQ(mux.Streams(), 7);
  EXPECT_GE(mux.Sessions(), 1);
  // The upper bound is the number of loops in the global runtime, as each loop may hold a session
  // of its own. With 4 loops, 1 to 4 sessions pass.
  EXPECT_LE(mux.Sessions(), static_cast<int>(kit::async::Runtime::Global().Size()));
  // Equality proves that nothing went around the multiplexer: a connection carried directly would
  // raise the accepted count without adding a session.
  EXPECT_EQ(ss.Accepted(), mux.Sessions());
  mux.Stop();
}

// The first string names the test and the second is spliced into the JSON. The last two rows both
// leave the protocol at its default and differ only in padding.
INSTANTIATE_TEST_SUITE_P(
    Multiplexers, ShadowsocksMultiplexTest,
    ::testing::Values(std::pair<std::string, std::string>{"smux", R"(,"protocol":"smux")"},
                      std::pair<std::string, std::string>{"yamux", R"(,"protocol":"yamux")"},
                      std::pair<std::string, std::string>{"h2mux", ""},
                      std::pair<std::string, std::string>{"h2muxPadded", R"(,"padding":true)"}),
    [](const auto& info) { return info.param.first; });

// The whole program's way: a share link imported as the app imports it, the configuration the
// app writes for it by default (mixed mode), an instance with the program's own registries.
TEST(ShadowsocksApp, ShareLinkProfileCarriesTraffic) {
  if (auto st = StartWeb(); !st) GTEST_SKIP() << st.error().Message();
  // Reuses StartServer() for a plain server. Its name is not used, since this test has no
  // parameter.
  const SSCase c{"App", "chacha20-ietf-poly1305", "", "", "", ""};
  auto server = StartServer(c);
  ASSERT_TRUE(server) << server.error().Message();
  // Only the method and password, joined by a colon, are encoded; address, port and the name after
  // # stay readable. The unpadded URL alphabet keeps =, + and / out of the link, where they could
  // be misread.
  const std::string link = "ss://" + kit::text::base64::RawUrl.Encode(c.method + ":" + kPassword) +
                           "@127.0.0.1:" + std::to_string((*server)->Port()) + "#SS";
  auto profile = app::parseOneURI(link);
  ASSERT_TRUE(profile) << profile.error().Message();
  // Building and starting are separate steps here, so a bad configuration and a failed start are
  // reported apart.
  auto instance = qv::testing::AppInstance::Build(*profile);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto started = (*instance)->Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto st =
      qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->MixedPort()), "app", false);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();
}

// "network" narrows what the outbound announces, not what it dials; a dial of another family
// fails before anything is opened.
TEST(ShadowsocksOptions, NetworksAndFamilies) {
  // Port 1 is a mere placeholder in the options: the dial below fails on its network name before
  // the server's address matters.
  auto instance = ProxyInstance::Start(
      R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":1,)"
      R"("method":"aes-128-gcm","password":"x","network":"tcp"})",
      kRegistries, false);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto proxy = (*instance)->Proxy();
  EXPECT_EQ(proxy->Network(), std::vector<std::string>{"tcp"});
  // RunSync blocks until the coroutine is done, so capturing proxy by reference is sound.
  auto conn = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<kit::net::ConnPtr>> {
        // The value "ip" is neither a TCP nor a UDP network. The host name is not looked up,
        // because the network is checked first.
        co_return co_await proxy->DialContext(kit::async::Context::Background(), "ip",
                                              kit::net::Socksaddr::FromFqdn("a.example", 80));
      });
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "unknown network: ip");
}

// Construction failures name their cause; nothing needs a server.
TEST(ShadowsocksOptions, ConstructionErrors) {
  // Ends after a comma, so every string below has to supply the remaining members and the closing
  // brace.
  const std::string base =
      R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":1,)";
  // Base64 turns 4 characters into 3 bytes, less one for each = at the end: 24 characters give 18
  // - 2 = 16 bytes, and the 44 of k32 give 33 - 1 = 32.
  const std::string k16 = "AAAAAAAAAAAAAAAAAAAAAA==";
  const std::string k32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // Each row pairs the rest of the JSON with a piece of the expected message. A row should be
  // wrong in one way only, or another check may answer first. Most plugin and multiplex rows use
  // method "none", which accepts an empty password.
  const std::pair<std::string, std::string> cases[] = {
      {R"("method":"aes-512-gcm","password":"x"})", "unknown method: aes-512-gcm"},
      {R"("method":"aes-256-gcm","password":""})", "missing password"},
      {R"("method":"rc4-md5","password":""})", "missing password"},
      {R"("method":"2022-blake3-aes-128-gcm","password":"!!"})", "decode key: illegal base64"},
      {R"("method":"2022-blake3-aes-128-gcm","password":")" + k32 + R"("})",
       "bad key length, required 16, got 32"},
      {R"("method":"2022-blake3-chacha20-poly1305","password":")" + k32 + ":" + k32 + R"("})",
       "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {R"("method":"none","password":"","plugin":"kcptun"})", "plugin not found: kcptun"},
      {R"("method":"none","password":"","plugin":"obfs-local","plugin_opts":"obfs=TLS"})",
       "unknown obfs mode TLS"},
      {R"("method":"none","password":"","plugin":"obfs-local","plugin_opts":"a;;b"})",
       R"(parse plugin_opts: empty key in "")"},
      {R"("method":"none","password":"","plugin":"v2ray-plugin","plugin_opts":"mode=grpc"})",
       "v2ray-plugin: unknown mode: grpc"},
      {R"("method":"none","password":"","plugin":"v2ray-plugin","plugin_opts":"mux=abc"})",
       "parse mux value: "},
      {R"("method":"none","password":"","plugin":"v2ray-plugin","plugin_opts":"mode=quic"})",
       "TLS required"},
      {R"("method":"none","password":"","multiplex":{"enabled":true,"brutal":{"enabled":true,)"
       R"("up_mbps":5,"down_mbps":5}}})",
       "multiplex: brutal is not supported by this build"},
      {R"("method":"none","password":"","multiplex":{"enabled":true,"protocol":"x"}})",
       "unknown protocol: x"},
  };
  for (const auto& [json, error] : cases) {
    auto instance = ProxyInstance::Start(base + json, kRegistries, false);
    ASSERT_FALSE(instance) << json;
    // Searches for a part of the message, because callers may put context in front and "parse mux
    // value: " is followed by a detail that is not pinned down.
    EXPECT_NE(instance.error().Message().find(error), std::string::npos)
        << json << ": " << instance.error().Message();
  }
  // Near neighbours of the refused options that must be accepted, such as a relay key with an AES
  // method or empty options for obfs-local. In the last one, JSON decoding turns the path into
  // /a\;b, and the plugin option parser then reads the escaped semicolon as part of the path:
  // /a;b.
  for (
      const std::string& json : std::vector<std::string>{
          R"("method":"none","password":""})",
          R"("method":"2022-blake3-aes-128-gcm","password":")" + k16 + ":" + k16 + R"("})",
          R"("method":"2022-blake3-chacha20-poly1305","password":")" + k32 + R"("})",
          R"("method":"aes-128-gcm","password":"x","udp_over_tcp":true,"multiplex":{"enabled":true}})",
          R"("method":"aes-128-gcm","password":"x","multiplex":{"enabled":true,"protocol":"smux"}})",
          R"("method":"aes-128-gcm","password":"x","multiplex":{"enabled":true,"padding":true}})",
          R"("method":"aes-128-gcm","password":"x","plugin":"obfs-local","plugin_opts":""})",
          R"("method":"aes-128-gcm","password":"x","plugin":"v2ray-plugin","plugin_opts":"tls;host=a.example;path=/a\\;b;mux=0"})"}) {
    auto instance = ProxyInstance::Start(base + json, kRegistries, false);
    // Expects rather than asserts, so one refused entry does not hide the results of those after
    // it.
    EXPECT_TRUE(instance) << json << ": " << instance.error().Message();
  }
}

}  // namespace
