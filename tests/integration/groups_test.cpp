// Outbound groups, the cache file and the control API in a whole instance built from the
// configuration the app writes (mixed mode, a SOCKS profile), with its "proxy" outbound turned
// into a selector over a URL-test group of two SOCKS upstreams (Debian's microsocks; one of them
// behind a slow forwarder), curl as the client and nginx as the destination.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/synth_platform.h"
#include "kit/json/json.h"
#include "libcore/box.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/services.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using kit::json::Json;

// Relays loopback connections to `target` after holding each one back for `delay`.
class SlowForwarder {
 public:
  SlowForwarder(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread(Serve, c, target_, delay_).detach();
      }
    });
  }
  ~SlowForwarder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  // Runs on past the forwarder's life: it uses nothing of it.
  static void Serve(int c, uint16_t target, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(u);
      ::close(c);
      return;
    }
    auto pump = [](int from, int to) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(from, buf, sizeof(buf), 0);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    std::thread up(pump, c, u);
    pump(u, c);
    up.join();
    ::close(u);
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_;
  std::chrono::milliseconds delay_;
  std::thread accept_;
};

struct Http {
  int status = 0;
  std::string body;
};

// One request with curl; the status code goes after the body on its own line.
Http Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = qv::testing::RunCommand(argv);
  Http h;
  if (!r) return h;
  const auto nl = r->output.rfind('\n');
  if (nl == std::string::npos) return h;
  h.status = std::atoi(r->output.c_str() + nl + 1);
  h.body = r->output.substr(0, nl);
  return h;
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"microsocks", "curl", "nginx"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    qv::testing::NginxSite site;
    site.server = "    location / { return 200 'hello from nginx\\n'; }\n";
    auto web = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(web) << web.error().Message();
    web_ = std::move(*web);
    for (auto* upstream : {&socks_a_, &socks_b_}) {
      qv::testing::PeerOptions o;
      o.program = "microsocks";
      o.args = {"-i", "127.0.0.1", "-p", "{port}"};
      o.config_name.clear();
      auto peer = qv::testing::Peer::Start(o);
      ASSERT_TRUE(peer) << peer.error().Message();
      *upstream = std::move(*peer);
    }
    slow_b_ = std::make_unique<SlowForwarder>(socks_b_->Port(), 300ms);
    auto dir = qv::testing::TempDir::Create("qv-groups");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<qv::testing::TempDir>(std::move(*dir));
    auto mixed = qv::testing::FreeTcpPort();
    auto api = qv::testing::FreeTcpPort();
    ASSERT_TRUE(mixed && api);
    mixed_port_ = *mixed;
    api_ = "127.0.0.1:" + std::to_string(*api);
    config_ = Config();
  }
  void TearDown() override {
    if (instance_) (void)instance_->Close();
  }

  // The app's document for a SOCKS profile, with "proxy" made a selector over the group.
  std::string Config() {
    app::Settings s;
    s.mode = "mixed";
    s.mixedPort = mixed_port_;
    s.directDns = "local";
    s.bypassLan = false;  // the destination is on loopback
    app::Profile p;
    p.id = "socks";
    p.type = "socks";
    p.outbound = Json{{"type", "socks"}, {"server", "127.0.0.1"},
                      {"server_port", socks_a_->Port()}};
    auto config = app::buildClientConfig(p, s, "");
    EXPECT_TRUE(config);
    Json doc = *kit::json::Read(config->platform);
    Json& outbounds = doc["outbounds"];
    outbounds[0] = Json{{"type", "selector"},
                        {"tag", "proxy"},
                        {"outbounds", {"auto", "up-a", "up-b"}},
                        {"default", "auto"}};
    outbounds.push_back({{"type", "urltest"},
                         {"tag", "auto"},
                         {"outbounds", {"up-b", "up-a"}},
                         {"url", "http://127.0.0.1:" + std::to_string(web_->Port()) + "/"},
                         {"interval", "1s"},
                         {"tolerance", 100}});
    outbounds.push_back({{"type", "socks"}, {"tag", "up-a"}, {"server", "127.0.0.1"},
                         {"server_port", socks_a_->Port()}});
    outbounds.push_back({{"type", "socks"}, {"tag", "up-b"}, {"server", "127.0.0.1"},
                         {"server_port", slow_b_->Port()}});
    doc["dns"]["servers"].push_back(
        {{"type", "fakeip"}, {"tag", "fakeip"}, {"inet4_range", "198.18.0.0/15"}});
    doc["experimental"] = {
        {"cache_file", {{"enabled", true}, {"path", *dir_ / "cache.db"}, {"store_fakeip", true}}},
        {"clash_api", {{"external_controller", api_}, {"secret", "s3cret"}}}};
    return kit::json::Write(doc);
  }

  void Start() {
    auto instance = libcore::NewPelorixInstance(config_);
    ASSERT_TRUE(instance) << instance.error().Message();
    instance_ = *instance;
    auto st = instance_->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }
  void Restart() {
    (void)instance_->Close();
    instance_.reset();
    Start();
  }

  Http Api(const std::string& method, const std::string& path, std::vector<std::string> extra = {},
           bool secret = true) {
    std::vector<std::string> args = {"-X", method};
    if (secret) args.insert(args.end(), {"-H", "Authorization: Bearer s3cret"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://" + api_ + path);
    return Curl(args);
  }
  std::string Now(const std::string& group) {
    auto r = Api("GET", "/proxies/" + group);
    auto j = kit::json::Read(r.body);
    return j && j->contains("now") ? (*j)["now"].get<std::string>() : "";
  }
  // Waits until `group` uses `member`.
  bool WaitNow(const std::string& group, const std::string& member, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      if (Now(group) == member) return true;
    }
    return false;
  }
  Http ThroughProxy() {
    return Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(mixed_port_),
                 "http://127.0.0.1:" + std::to_string(web_->Port()) + "/"});
  }

  std::unique_ptr<qv::testing::Peer> web_, socks_a_, socks_b_;
  std::unique_ptr<SlowForwarder> slow_b_;
  std::unique_ptr<qv::testing::TempDir> dir_;
  uint16_t mixed_port_ = 0;
  std::string api_;
  std::string config_;
  std::shared_ptr<libcore::BoxInstance> instance_;
};

TEST_F(GroupsTest, PicksTheFasterSwitchesWhenItStopsAndRemembersAcrossRestart) {
  Start();
  // up-b answers 300 ms later than up-a, well beyond the tolerance.
  ASSERT_TRUE(WaitNow("auto", "up-a", 20s));
  EXPECT_EQ(Now("proxy"), "auto");
  auto fetched = ThroughProxy();
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "hello from nginx\n");

  socks_a_->Stop();
  // The next measurement fails for up-a and drops its result: up-b is the only one left.
  ASSERT_TRUE(WaitNow("auto", "up-b", 20s));
  EXPECT_EQ(ThroughProxy().status, 200);

  // A hand-made choice and a fake-IP mapping, then a restart.
  EXPECT_EQ(Api("PUT", "/proxies/proxy", {"-d", R"({"name":"up-b"})"}).status, 204);
  auto* transports =
      pelorix::adapter::FindService<pelorix::adapter::DNSTransportManager>(instance_->Box()->Ctx());
  ASSERT_TRUE(transports && transports->FakeIP());
  auto fake = transports->FakeIP()->Store()->Create("kept.example", false);
  ASSERT_TRUE(fake) << fake.error().Message();
  Restart();
  EXPECT_EQ(Now("proxy"), "up-b");
  transports =
      pelorix::adapter::FindService<pelorix::adapter::DNSTransportManager>(instance_->Box()->Ctx());
  ASSERT_TRUE(transports && transports->FakeIP());
  EXPECT_EQ(transports->FakeIP()->Store()->Lookup(*fake).value_or(""), "kept.example");
}

TEST_F(GroupsTest, ControlAPIAnswersOnlyWithTheSecretAndFromAllowedOrigins) {
  Start();
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> extra;
    bool secret;
    int status;
    std::string body;  // a prefix; empty: not checked
  } cases[] = {
      {"no secret", "GET", "/version", {}, false, 401, R"({"message":"Unauthorized"})"},
      {"wrong secret", "GET", "/version", {"-H", "Authorization: Bearer nope"}, false, 401, ""},
      {"version", "GET", "/version", {}, true, 200,
       R"({"meta":true,"premium":true,"version":"Pelorix 1.12.19-varko-1"})"},
      {"foreign origin", "GET", "/version", {"-H", "Origin: http://evil.example"}, true, 403, ""},
      {"foreign preflight", "OPTIONS", "/configs",
       {"-H", "Origin: http://evil.example", "-H", "Access-Control-Request-Method: PATCH"}, false,
       403, ""},
      {"hello", "GET", "/", {}, true, 200, R"({"hello":"clash"})"},
      {"configs", "GET", "/configs", {}, true, 200, R"({"port":0,"socks-port":0,)"},
      {"mode", "PATCH", "/configs", {"-d", R"({"mode":"rule"})"}, true, 204, ""},
      {"bad body", "PATCH", "/configs", {"-d", R"({"port":"1"})"}, true, 400,
       R"({"message":"Body invalid"})"},
      {"proxies", "GET", "/proxies", {}, true, 200, R"({"proxies":{"GLOBAL":{"all":["proxy",)"},
      {"one proxy", "GET", "/proxies/up-a", {}, true, 200, R"({"type":"SOCKS","name":"up-a")"},
      {"missing proxy", "GET", "/proxies/nope", {}, true, 404,
       R"({"message":"Resource not found"})"},
      {"not a selector", "PUT", "/proxies/auto", {"-d", R"({"name":"up-a"})"}, true, 400,
       R"({"message":"Must be a Selector"})"},
      {"not a member", "PUT", "/proxies/proxy", {"-d", R"({"name":"direct"})"}, true, 400,
       R"({"message":"Selector update error: not found"})"},
      {"delay bad timeout", "GET", "/proxies/up-a/delay?timeout=40000", {}, true, 400,
       R"({"message":"Body invalid"})"},
      {"groups", "GET", "/group", {}, true, 200, R"({"proxies":[{"type":"Selector")"},
      {"group of a plain one", "GET", "/group/up-a", {}, true, 404, ""},
      {"group delay", "GET", "/group/auto/delay?timeout=5000", {}, true, 200, "{"},
      {"rules", "GET", "/rules", {}, true, 200, R"({"rules":[)"},
      {"connections", "GET", "/connections", {}, true, 200, R"({"connections":[)"},
      {"close all", "DELETE", "/connections", {}, true, 204, ""},
      {"close one", "DELETE", "/connections/not-a-uuid", {}, true, 204, ""},
      {"providers", "GET", "/providers/proxies", {}, true, 200, R"({"providers":{}})"},
      {"rule providers", "GET", "/providers/rules", {}, true, 200, R"({"providers":[]})"},
      {"provider", "GET", "/providers/proxies/x/healthcheck", {}, true, 404, ""},
      {"script", "POST", "/script", {}, true, 400, R"({"message":"not implemented"})"},
      {"patch script", "PATCH", "/script", {}, true, 204, ""},
      {"tracing", "GET", "/profile/tracing", {}, true, 404, ""},
      {"flush", "POST", "/cache/fakeip/flush", {}, true, 204, ""},
      {"dns type", "GET", "/dns/query?name=a.example&type=a", {}, true, 400,
       R"({"message":"invalid query type"})"},
      // The app's DNS goes out through the proxy, which these upstreams refuse for DNS.
      {"dns refused", "GET", "/dns/query?name=localhost", {}, true, 500, R"({"message":)"},
      {"ui off", "POST", "/upgrade/ui", {}, true, 404, R"({"message":"external UI not enabled"})"},
      {"unknown", "GET", "/nothing", {}, true, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Api(c.method, c.path, c.extra, c.secret);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.name << ": " << r.body;
    }
  }
  // An "http://" probe address means the default one, which is out of reach here. The failed
  // test drops up-a's entry; the group measures up-a every second, so a newer entry may follow,
  // but the one from before the failed test must be gone.
  auto before = kit::json::Read(Api("GET", "/proxies/up-a").body);
  ASSERT_TRUE(before);
  const std::string old_time =
      (*before)["history"].empty() ? "" : (*before)["history"][0]["time"].get<std::string>();
  auto delay = Api("GET", "/proxies/up-a/delay?timeout=3000&url=http://127.0.0.1:" +
                              std::to_string(web_->Port()) + "/");
  EXPECT_TRUE(delay.status == 503 || delay.status == 504) << delay.body;
  auto shown = kit::json::Read(Api("GET", "/proxies/up-a").body);
  ASSERT_TRUE(shown);
  if (!(*shown)["history"].empty()) {
    EXPECT_NE((*shown)["history"][0]["time"].get<std::string>(), old_time) << shown->dump();
  }

  // The traffic stream as plain HTTP: one document a second.
  auto traffic = qv::testing::RunCommand({"curl", "-sS", "--max-time", "2.5", "-H",
                                          "Authorization: Bearer s3cret",
                                          "http://" + api_ + "/traffic"});
  ASSERT_TRUE(traffic);
  EXPECT_NE(traffic->output.find(R"({"up":)"), std::string::npos) << traffic->output;
}

// WebSocket streams take the secret from the "token" query value.
TEST_F(GroupsTest, WebSocketStreamsCarryTheSecretInTheQuery) {
  Start();
  const auto colon = api_.rfind(':');
  const uint16_t port = static_cast<uint16_t>(std::stoi(api_.substr(colon + 1)));
  {
    qv::testing::WsClient bad(port, "/connections?token=wrong");
    EXPECT_EQ(bad.Head().rfind("HTTP/1.1 401", 0), 0u);
  }
  {
    qv::testing::WsClient ws(port, "/connections?token=s3cret&interval=250");
    EXPECT_EQ(ws.Head().rfind("HTTP/1.1 101", 0), 0u);
    for (int i = 0; i < 3; ++i) {
      auto doc = ws.Frame();
      EXPECT_EQ(doc.rfind(R"({"connections":[)", 0), 0u) << doc;
    }
  }
  qv::testing::WsClient logs(port, "/logs?token=s3cret&level=debug");
  EXPECT_EQ(logs.Head().rfind("HTTP/1.1 101", 0), 0u);
  // A fetch from a port nobody listens on logs an error.
  (void)Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(mixed_port_),
              "http://127.0.0.1:1/"});
  auto line = logs.Frame();
  EXPECT_EQ(line.rfind(R"({"type":")", 0), 0u) << line;
}

}  // namespace
