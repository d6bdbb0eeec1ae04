// The REALITY server and client in whole platform instances, inside a network namespace made
// by the test, with nginx as the handshake target: an instance whose mixed inbound speaks
// REALITY, and client instances whose HTTP outbound reaches it with REALITY. An authenticated
// client gets through to the site; a wrong short id or a clock too far off is relayed to nginx
// (whose log shows the client's decoy request), and curl speaking TLS to the server's port,
// with the site's name or another one, gets nginx's page, as does Chromium.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/crypto/hpke.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/service/service.h"
#include "pelorix/adapter/services.h"
#include "pelorix/box/box.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/http/http.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::testing::TempDir;

constexpr const char* kPage = "the REALITY target site's own page";
constexpr const char* kShortId = "0123abcd";

using qv::testing::Base64Url;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SkewedClock final : public pelorix::common::tls::TimeService {
 public:
  explicit SkewedClock(std::chrono::seconds skew) : skew_(skew) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now() + skew_;
  }

 private:
  std::chrono::seconds skew_;
};

pelorix::box::Registries MakeRegistries() {
  namespace p = pelorix;
  auto r = p::box::NewRegistries();
  p::protocol::mixed::RegisterInbound(*r.inbound);
  p::protocol::direct::RegisterOutbound(*r.outbound);
  p::protocol::http::RegisterOutbound(*r.outbound);
  return r;
}

// A started platform instance with a mixed inbound on `port` (its own "tls" record when given).
class Instance {
 public:
  static kit::Result<std::unique_ptr<Instance>> Start(uint16_t port, const std::string& tls,
                                                      const std::string& outbound,
                                                      pelorix::common::tls::TimeService* clock =
                                                          nullptr) {
    const std::string config =
        R"({"log":{"level":"error"},"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1",)"
        R"("listen_port":)" + std::to_string(port) + (tls.empty() ? "" : ",\"tls\":" + tls) +
        R"(}],"outbounds":[)" + outbound + R"(],"route":{"final":"out"}})";
    auto ctx = pelorix::box::Context(kit::async::Context::Background(), MakeRegistries());
    if (clock) {
      // The host's time source, which the instance takes into its services.
      auto services = std::make_shared<pelorix::adapter::Services>();
      services->time = qv::testing::Borrowed(*clock);
      ctx = pelorix::adapter::WithServices(ctx, std::move(services));
    }
    KIT_ASSIGN_OR_RETURN(auto options, pelorix::box::DecodeOptions(ctx, config));
    pelorix::box::BoxOptions o;
    o.runtime = pelorix::box::ProcessRuntime();  // the process's loops, as the program's instances
    o.options = std::move(options);
    o.context = ctx;
    KIT_ASSIGN_OR_RETURN(auto box, pelorix::box::Box::New(std::move(o)));
    KIT_TRY(box->Start());
    auto in = std::unique_ptr<Instance>(new Instance);
    in->box_ = std::move(box);
    return in;
  }
  ~Instance() { (void)box_->Close(); }

 private:
  Instance() = default;
  std::shared_ptr<pelorix::box::Box> box_;
};

// The whole scenario; runs on a thread inside the namespace, so every socket, thread and
// process it makes belongs there.
void Scenario() {
  // The runtime's loops start here, inside the namespace.
  (void)kit::async::Runtime::Global();
  auto certs = TempDir::Create("qv-reality-netns");
  ASSERT_TRUE(certs);
  const std::string d = certs->Path().string();
  ASSERT_TRUE(certs->WriteFile("ext.cnf", "subjectAltName=DNS:site.test\n"));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
            "/CN=Quorvanta Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign"},
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d + "/site.key", "-out", d + "/site.csr", "-subj", "/CN=site.test"},
           {"openssl", "x509", "-req", "-in", d + "/site.csr", "-CA", d + "/ca.pem", "-CAkey",
            d + "/ca.key", "-CAcreateserial", "-out", d + "/site.pem", "-days", "2", "-extfile",
            d + "/ext.cnf"}}) {
    auto r = qv::testing::RunChecked(argv);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The client checks a relayed site against the system's roots: here, the test CA.
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);

  qv::testing::NginxSite site;
  site.listen_extra = " ssl http2";
  site.http = "  log_format decoy '$request|$http_user_agent|$http_cookie';\n";
  site.server = "    access_log {dir}/access.log decoy;\n    ssl_certificate " + d +
                "/site.pem;\n    ssl_certificate_key " + d + "/site.key;\n    root {dir}/www;\n";
  auto nginx = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const std::string www = (*nginx)->Dir() / "www";
  std::filesystem::create_directories(www);
  std::ofstream(www + "/index.html") << kPage;
  std::filesystem::permissions((*nginx)->Dir().Path(), std::filesystem::perms::all);
  std::filesystem::permissions(www, std::filesystem::perms::all);
  const std::string access_log = (*nginx)->Dir() / "access.log";
  const std::string nginx_port = std::to_string((*nginx)->Port());

  auto keys = kit::crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(keys);
  auto server_port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(server_port);
  const std::string server_tls =
      R"({"enabled":true,"server_name":"site.test","reality":{"enabled":true,)"
      R"("handshake":{"server":"127.0.0.1","server_port":)" + nginx_port + R"(},"private_key":")" +
      Base64Url(keys->private_key) + R"(","short_id":[")" + kShortId +
      R"("],"max_time_difference":"1m"}})";
  auto server = Instance::Start(*server_port, server_tls, R"({"type":"direct","tag":"out"})");
  ASSERT_TRUE(server) << server.error().Message();

  auto client_outbound = [&](const std::string& short_id) {
    return R"({"type":"http","tag":"out","server":"127.0.0.1","server_port":)" +
           std::to_string(*server_port) +
           R"(,"tls":{"enabled":true,"server_name":"site.test","utls":{"enabled":true,)"
           R"("fingerprint":"chrome"},"reality":{"enabled":true,"public_key":")" +
           Base64Url(keys->public_key) + R"(","short_id":")" + short_id + R"("}}})";
  };
  // curl for the site's page, through a client instance or straight at the server's port.
  const std::string site_url = "https://site.test:" + nginx_port + "/";
  auto through = [&](uint16_t port) {
    return qv::testing::RunCommand(
        {"curl", "--silent", "--show-error", "--max-time", "20", "--proxy",
         "socks5://127.0.0.1:" + std::to_string(port), "--resolve",
         "site.test:" + nginx_port + ":127.0.0.1", "--cacert", d + "/ca.pem", site_url});
  };

  {
    SCOPED_TRACE("authenticated client");
    auto port = qv::testing::FreeTcpPort();
    ASSERT_TRUE(port);
    auto client = Instance::Start(*port, "", client_outbound(kShortId));
    ASSERT_TRUE(client) << client.error().Message();
    auto curl = through(*port);
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->exit_code, 0) << curl->output;
    EXPECT_EQ(curl->output, kPage);
  }

  struct Relayed {
    std::string name;
    std::string short_id;
    std::chrono::seconds skew;
  };
  for (const Relayed& r : {Relayed{"wrong short id", "0123abce", std::chrono::seconds(0)},
                           Relayed{"clock two minutes ahead", kShortId, std::chrono::minutes(2)},
                           Relayed{"clock two minutes behind", kShortId, -std::chrono::minutes(2)}}) {
    SCOPED_TRACE(r.name);
    const size_t before = ReadAll(access_log).size();
    SkewedClock clock(r.skew);
    auto port = qv::testing::FreeTcpPort();
    ASSERT_TRUE(port);
    auto client = Instance::Start(*port, "", client_outbound(r.short_id), &clock);
    ASSERT_TRUE(client) << client.error().Message();
    auto curl = through(*port);
    ASSERT_TRUE(curl);
    EXPECT_NE(curl->exit_code, 0) << curl->output;
    EXPECT_EQ(curl->output.find(kPage), std::string::npos);
    // The server relayed the client to nginx, where the client's decoy request landed.
    std::string added;
    for (int i = 0; i < 100; ++i) {
      added = ReadAll(access_log).substr(before);
      if (added.find("padding=000") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(added.find("GET / HTTP/2.0|Chrome|padding=000"), std::string::npos) << added;
  }

  // A TLS client that is no REALITY client gets the site itself, whatever name it asks for.
  for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"site.test", {"--cacert", d + "/ca.pem"}}, {"other.test", {"--insecure"}}}) {
    SCOPED_TRACE("curl asking for " + name);
    std::vector<std::string> argv = {
        "curl", "--silent", "--show-error", "--max-time", "20", "--resolve",
        name + ":" + std::to_string(*server_port) + ":127.0.0.1",
        "https://" + name + ":" + std::to_string(*server_port) + "/"};
    argv.insert(argv.end() - 1, extra.begin(), extra.end());
    auto curl = qv::testing::RunCommand(argv);
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->exit_code, 0) << curl->output;
    EXPECT_EQ(curl->output, kPage);
  }
  // A browser too. Chromium keeps its own roots, so the test CA is not one of them.
  if (qv::testing::HaveProgram("chromium")) {
    SCOPED_TRACE("chromium");
    auto profile = TempDir::Create("qv-reality-chromium");
    ASSERT_TRUE(profile);
    auto page = qv::testing::RunCommand(
        {"timeout", "60", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--user-data-dir=" + profile->Path().string(), "--ignore-certificate-errors",
         "--host-resolver-rules=MAP site.test 127.0.0.1", "--dump-dom",
         "https://site.test:" + std::to_string(*server_port) + "/"});
    ASSERT_TRUE(page);
    EXPECT_NE(page->output.find(kPage), std::string::npos) << page->output;
  }
}

TEST(RealityNetns, AuthenticatedClientsGetThroughOthersSeeTheSite) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* p : {"nginx", "curl", "openssl"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // The namespace goes with `ns`, whatever the scenario did.
  auto st = (*ns)->RunInside(Scenario);
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
