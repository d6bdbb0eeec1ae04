// XHTTP end to end: a sidecar document with a VLESS outbound over XHTTP carries curl's transfer
// through the XHTTP test server (written apart from the client, TLS or our REALITY server in
// front) to Debian's v2ray as the VLESS server and on to the file site: 100 MiB each way with
// equal SHA-256, in each mode over HTTP/1.1 and HTTP/2. The server's record of the requests
// shows the mode and the HTTP version really used.
#include <gtest/gtest.h>

#include <set>

#include "kit/async/runtime.h"
#include "pelorix/protocol/vless/vless.h"
#include "sidecar/engine.h"
#include "sidecar/translate.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/peer.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/reality_site.h"
#include "tests/support/xhttp_server.h"

namespace sidecar {
namespace xhttp_test {
namespace {

// Drives real transfers through a local chain and then checks what the XHTTP server recorded. The
// fixture starts the shared peers once per suite: a file site, v2ray, a REALITY site, and two
// XHTTP servers that forward to v2ray. One test loads a generated document into an engine
// instance, the other translates it and runs its first outbound directly. Both note how many
// requests the server has already recorded, transfer, destroy the instance, and hand the newer
// requests to ExpectRequests. That order matters because the servers and their records outlive
// each case.
constexpr const char* kUUID = "3c1f0a52-8d6e-4b7a-9f21-5e0d2c4b7a19";
constexpr const char* kShortID = "0123456789abcdef";

class XHTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A file site that does not start skips the tests instead of failing them. Nothing after it is
    // created, so the other static pointers stay null.
    if (auto st = qv::testing::FileSite::Start({"v2ray"}); !st) {
      skip_ = st.error().Message();
      return;
    }
    auto v2ray = qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(kUUID));
    ASSERT_TRUE(v2ray) << v2ray.error().Message();
    // Ownership passes to the static raw pointer, and TearDownTestSuite deletes it.
    v2ray_ = v2ray->release();
    auto ex = kit::async::Runtime::Global().NextExecutor();
    auto site = qv::testing::RealitySite::Start(ex, "site.test", kShortID);
    ASSERT_TRUE(site) << site.error().Message();
    site_ = site->release();
    public_key_ = site_->PublicKey();

    pelorix::option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = qv::testing::FileSite::Cert("srv.pem");
    tls.key_path = qv::testing::FileSite::Cert("srv.key");
    // Both versions are offered, so the single "alpn" entry in a case's document decides which one
    // is negotiated.
    tls.alpn = {"h2", "http/1.1"};
    const pelorix::option::InboundTLSOptions& reality = site_->ServerOptions();
    // Each pair ties the static pointer to fill to its own copy of the TLS options, so both
    // servers share every other setting.
    for (auto [server, t] : {std::pair{&tls_server_, tls}, std::pair{&reality_server_, reality}}) {
      qv::testing::XhttpServerOptions o;
      o.path = "/xh";
      o.host = "cdn.test";
      o.padding_min = 100;
      o.padding_max = 1000;
      o.tls = t;
      // Requests that the XHTTP server unwraps go on to v2ray, so v2ray must already be running to
      // give its port.
      o.target_port = v2ray_->Port();
      *server = new qv::testing::XhttpServer(o);
      auto st = (*server)->Start(ex);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  static void TearDownTestSuite() {
    // Teardown runs against the order of creation: the servers go before the site and the v2ray
    // process they depend on. It also has to cope with pointers left null by a skipped or partial
    // setup.
    for (auto* s : {tls_server_, reality_server_}) {
      if (s) s->Stop();
      delete s;
    }
    tls_server_ = reality_server_ = nullptr;
    delete site_;
    site_ = nullptr;
    delete v2ray_;
    v2ray_ = nullptr;
    qv::testing::FileSite::Stop();
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, where the null server pointers would be
    // dereferenced.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The document around a VLESS outbound to the XHTTP server of `security` ("tls" or
  // "reality").
  static std::string Document(const std::string& security, const std::string& mode,
                              const std::string& alpn) {
    // Any value other than "reality" selects the TLS server and its settings.
    const bool reality = security == "reality";
    const uint16_t port = (reality ? reality_server_ : tls_server_)->Port();
    std::string stream = R"({"network":"xhttp","xhttpSettings":{"host":"cdn.test","path":"/xh",
        "mode":")" + mode +
                         R"(","extra":{"headers":{"User-Agent":"sidecar-test"},
        "xPaddingBytes":"100-1000","scMaxEachPostBytes":1000000,"scMinPostsIntervalMs":10,
        "noSSEHeader":false,"xmux":{"maxConcurrency":"16-32"}}},)";
    // This branch ignores `alpn`, which is why the REALITY cases pass an empty one.
    if (reality) {
      stream += R"("security":"reality","realitySettings":{"serverName":"site.test",
          "fingerprint":"chrome","publicKey":")" +
                public_key_ + R"(","shortId":")" + kShortID + R"("}})";
    } else {
      // The TLS server name differs from the XHTTP host "cdn.test", so the host check in
      // ExpectRequests cannot pass by picking up the TLS name.
      stream += R"("security":"tls","tlsSettings":{"serverName":"test.example","alpn":[")" + alpn +
                R"("],"certificates":[{"usage":"verify","certificateFile":")" +
                qv::testing::FileSite::Cert("ca.pem") + R"("}]}})";
    }
    // Port 0 lets the system choose a free port. The test asks for it afterwards by the tag
    // "socks-in", so the tag must stay the same in both places.
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1",
        "port":0,"protocol":"socks","settings":{"udp":true}}],"outbounds":[{"tag":"proxy",
        "protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"users":[{"id":")" + kUUID +
           R"(","encryption":"none"}]}]},"streamSettings":)" + stream +
           R"(}],"routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
  }

  // Empty means that the suite may run; otherwise it holds the reason shown for the skip.
  static inline std::string skip_;
  static inline qv::testing::Peer* v2ray_ = nullptr;
  static inline qv::testing::RealitySite* site_ = nullptr;
  static inline std::string public_key_;
  static inline qv::testing::XhttpServer* tls_server_ = nullptr;
  static inline qv::testing::XhttpServer* reality_server_ = nullptr;
};

struct Case {
  std::string security, mode, alpn;
  // What the server must have seen.
  std::string version;
  // A set, because one transfer may need many requests of the same kind and their number is not
  // fixed.
  std::set<std::string> kinds;
};

// Labels a failure inside the loops, such as "tls auto h2", or "reality auto" when there is no
// ALPN.
std::string Name(const Case& c) {
  return c.security + " " + c.mode + (c.alpn.empty() ? "" : " " + c.alpn);
}

// The requests `server` saw after the first `from`: their HTTP versions and kinds, and the
// statuses other than 200.
void ExpectRequests(const qv::testing::XhttpServer& server, size_t from, const Case& c) {
  // A local copy, which the header lookups below need: operator[] may insert. An absent header
  // then reads as empty and fails its check.
  auto reqs = server.Requests();
  // Without a new request the loop would check nothing. This assertion leaves only this function,
  // so the calling test goes on to its next case.
  ASSERT_GT(reqs.size(), from);
  std::set<std::string> kinds;
  for (size_t i = from; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].version, c.version) << reqs[i].method << " " << reqs[i].path;
    EXPECT_EQ(reqs[i].status, 200) << reqs[i].method << " " << reqs[i].path;
    EXPECT_NE(reqs[i].headers["referer"].find("x_padding=XXXX"), std::string::npos);
    EXPECT_EQ(reqs[i].headers["user-agent"], "sidecar-test");
    EXPECT_EQ(reqs[i].host, "cdn.test");
    // Requests without a kind still had to pass the checks above, but do not count towards the
    // mode.
    if (!reqs[i].kind.empty()) kinds.insert(reqs[i].kind);
  }
  // Equality catches both a missing and an unexpected kind: "stream-up" served by packets would
  // give {"download", "packet"} and fail.
  EXPECT_EQ(kinds, c.kinds);
}

const std::set<std::string> kPacketUp = {"download", "packet"};
const std::set<std::string> kStreamUp = {"download", "stream-up"};
const std::set<std::string> kStreamOne = {"stream-one"};

TEST_F(XHTTPTest, EachModeCarriesTheFileBothWays) {
  // The "auto" rows pin down the mode chosen for each security: packet-up over TLS, stream-one
  // over REALITY.
  const std::vector<Case> cases = {
      {"tls", "packet-up", "h2", "HTTP/2", kPacketUp},
      {"tls", "stream-up", "h2", "HTTP/2", kStreamUp},
      {"tls", "stream-one", "h2", "HTTP/2", kStreamOne},
      {"tls", "auto", "h2", "HTTP/2", kPacketUp},
      {"tls", "packet-up", "http/1.1", "HTTP/1.1", kPacketUp},
      {"tls", "stream-up", "http/1.1", "HTTP/1.1", kStreamUp},
      {"tls", "stream-one", "http/1.1", "HTTP/1.1", kStreamOne},
      {"reality", "packet-up", "", "HTTP/2", kPacketUp},
      {"reality", "stream-up", "", "HTTP/2", kStreamUp},
      {"reality", "stream-one", "", "HTTP/2", kStreamOne},
      {"reality", "auto", "", "HTTP/2", kStreamOne},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c));
    auto* server = c.security == "reality" ? reality_server_ : tls_server_;
    // Taken before the instance exists. If earlier cases left 7 requests, checking starts at index
    // 7.
    const size_t before = server->Requests().size();
    auto config = Load(Document(c.security, c.mode, c.alpn));
    ASSERT_TRUE(config) << config.error().Message();
    InstanceOptions o;
    o.local_credentials = RandomCredentials();
    auto instance = Instance::New(*config, o);
    ASSERT_TRUE(instance) << instance.error().Message();
    ASSERT_TRUE((*instance)->Start());
    // With "socks5h" curl leaves name resolution to the proxy. The credentials must be the ones
    // given to the instance above.
    const std::string proxy = "socks5h://" + o.local_credentials.username + ":" +
                              o.local_credentials.password +
                              "@127.0.0.1:" + std::to_string((*instance)->InboundPort("socks-in"));
    // A failed transfer does not end the case, so the recorded requests are still checked and can
    // help to explain it.
    auto st = qv::testing::TransferThrough(proxy, "sidecar-xhttp");
    EXPECT_TRUE(st) << st.error().Message() << "\n" << v2ray_->Log();
    // Destroys the instance before the record is read and before the next case takes its count.
    instance->reset();
    ExpectRequests(*server, before, c);
  }
}

// A document cannot ask REALITY for HTTP/1.1 (it has no "alpn"), so these run the platform
// outbound the document translates to, with "alpn" added.
TEST_F(XHTTPTest, RealityOverHTTP1CarriesTheFileBothWays) {
  // The explicit std::string makes the comparisons below compare text and not pointers.
  for (const std::string mode : {"packet-up", "stream-up", "stream-one"}) {
    const Case c{"reality", mode, "http/1.1", "HTTP/1.1",
                 mode == "packet-up"   ? kPacketUp
                 : mode == "stream-up" ? kStreamUp
                                       : kStreamOne};
    SCOPED_TRACE(Name(c));
    auto doc = kit::json::Read(Document("reality", mode, ""));
    ASSERT_TRUE(doc);
    auto platform = Translate(*doc);
    ASSERT_TRUE(platform) << platform.error().Message();
    // A copy of the first translated outbound, which the next check confirms is the XHTTP one
    // before it is changed.
    kit::json::Json outbound = (*platform)["outbounds"][0];
    ASSERT_EQ(outbound["transport"]["type"], "xhttp");
    outbound["tls"]["alpn"] = {"http/1.1"};
    const size_t before = reality_server_->Requests().size();
    // Only the VLESS outbound is registered here, and curl reaches this instance without the
    // credentials used in the other test.
    auto instance = qv::testing::ProxyInstance::Start(
        kit::json::Write(outbound),
        qv::testing::RegistriesWith({pelorix::protocol::vless::RegisterOutbound}));
    ASSERT_TRUE(instance) << instance.error().Message();
    auto st = qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->Port()),
                                           "sidecar-xhttp-h1");
    EXPECT_TRUE(st) << st.error().Message() << "\n" << v2ray_->Log();
    instance->reset();
    ExpectRequests(*reality_server_, before, c);
  }
}

}  // namespace
}  // namespace xhttp_test
}  // namespace sidecar
