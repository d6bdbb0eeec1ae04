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

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/state/settings.h"
#include "app/state/state.h"
#include "kit/json/json.h"
#include "libcore/box.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/services.h"
#include "tests/support/app_instance.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"
#include "tests/support/wire.h"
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

// A plain HTTP stream of the control API: the answer's head, then one chunk of the body at a
// time. Reads wait at most 10 s.
class ChunkedStream {
 public:
  ChunkedStream(uint16_t port, const std::string& target, const std::string& secret)
      : conn_(port, 10s) {
    conn_.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAuthorization: Bearer " + secret + "\r\n\r\n");
  }

  std::string Head() { return conn_.RecvHead(); }
  // The next chunk's payload; "" at the end or on a malformed chunk.
  std::string Chunk() {
    const std::string size_line = conn_.RecvUntil("\r\n");
    if (size_line.size() < 3) return "";
    const size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
    std::string data = conn_.Recv(size + 2);
    if (data.size() != size + 2 || data.substr(size) != "\r\n") return "";
    return data.substr(0, size);
  }

 private:
  qv::testing::WireClient conn_;
};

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
    auto api = qv::testing::FreeTcpPort();
    ASSERT_TRUE(api);
    api_ = "127.0.0.1:" + std::to_string(*api);
    BuildConfig();
  }

  // The app's document for a SOCKS profile, with "proxy" made a selector over the group.
  void BuildConfig() {
    app::Profile p;
    p.id = "socks";
    p.type = "socks";
    p.outbound = Json{{"type", "socks"}, {"server", "127.0.0.1"},
                      {"server_port", socks_a_->Port()}};
    // The destination is on loopback.
    auto app = qv::testing::AppInstance::Build(p, [](app::Settings& s) { s.bypassLan = false; });
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    Json doc = *kit::json::Read(app_->Config());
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
    app_->Config() = kit::json::Write(doc);
  }

  // Starts an instance from the document; a running one closes first.
  void Start() {
    auto st = app_->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }
  void Restart() { Start(); }
  pelorix::box::Box& Box() { return *app_->Instance()->Box(); }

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
  uint16_t ApiPort() const {
    return static_cast<uint16_t>(std::stoi(api_.substr(api_.rfind(':') + 1)));
  }
  Http ThroughProxy() {
    return Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(app_->MixedPort()),
                 "http://127.0.0.1:" + std::to_string(web_->Port()) + "/"});
  }

  std::unique_ptr<qv::testing::Peer> web_, socks_a_, socks_b_;
  std::unique_ptr<SlowForwarder> slow_b_;
  std::unique_ptr<qv::testing::TempDir> dir_;
  std::string api_;
  std::unique_ptr<qv::testing::AppInstance> app_;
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
  auto transports = pelorix::adapter::ServicesOf(Box().Ctx())->dns_transports.lock();
  ASSERT_TRUE(transports && transports->FakeIP());
  auto fake = transports->FakeIP()->Store()->Create("kept.example", false);
  ASSERT_TRUE(fake) << fake.error().Message();
  transports.reset();
  Restart();
  EXPECT_EQ(Now("proxy"), "up-b");
  transports = pelorix::adapter::ServicesOf(Box().Ctx())->dns_transports.lock();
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
  const uint16_t port = ApiPort();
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
  (void)Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(app_->MixedPort()),
              "http://127.0.0.1:1/"});
  auto line = logs.Frame();
  EXPECT_EQ(line.rfind(R"({"type":")", 0), 0u) << line;
}

// The traffic stream reports what moved through the instance since the last document: after
// one fetch through the proxy, its documents add up to the request and the answer exactly.
TEST_F(GroupsTest, TrafficStreamCountsATransfer) {
  Start();
  qv::testing::WsClient ws(ApiPort(), "/traffic?token=s3cret");
  ASSERT_EQ(ws.Head().rfind("HTTP/1.1 101", 0), 0u);
  auto fetch = qv::testing::RunCommand(
      {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
       "%{http_code} %{size_request} %{size_header} %{size_download}", "--socks5-hostname",
       "127.0.0.1:" + std::to_string(app_->MixedPort()),
       "http://127.0.0.1:" + std::to_string(web_->Port()) + "/"});
  ASSERT_TRUE(fetch);
  int status = 0;
  uint64_t request = 0, header = 0, body = 0;
  ASSERT_EQ(std::sscanf(fetch->output.c_str(), "%d %" SCNu64 " %" SCNu64 " %" SCNu64, &status, &request, &header, &body),
            4)
      << fetch->output;
  ASSERT_EQ(status, 200);
  const uint64_t want_up = request, want_down = header + body;
  uint64_t up = 0, down = 0;
  // One document a second; the transfer is counted once its connection has moved the bytes.
  for (int i = 0; i < 20 && (up < want_up || down < want_down); ++i) {
    const std::string frame = ws.Frame();
    auto doc = kit::json::Read(frame);
    ASSERT_TRUE(doc && doc->contains("up") && doc->contains("down")) << frame;
    up += (*doc)["up"].get<uint64_t>();
    down += (*doc)["down"].get<uint64_t>();
  }
  EXPECT_EQ(up, want_up);
  EXPECT_EQ(down, want_down);
}

// The memory stream, over a WebSocket and as a chunked HTTP body: the first document of each
// stream reads 0, the next ones the figure in use; "oslimit" is always 0.
TEST_F(GroupsTest, MemoryStreamOverWebSocketAndChunkedHTTP) {
  Start();
  const std::string first = R"({"inuse":0,"oslimit":0})" "\n";
  auto check_next = [](const std::string& frame) {
    auto doc = kit::json::Read(frame);
    ASSERT_TRUE(doc && doc->contains("inuse") && doc->contains("oslimit")) << frame;
    EXPECT_GT((*doc)["inuse"].get<uint64_t>(), 0u) << frame;
    EXPECT_EQ((*doc)["oslimit"].get<uint64_t>(), 0u) << frame;
  };
  {
    qv::testing::WsClient ws(ApiPort(), "/memory?token=s3cret");
    ASSERT_EQ(ws.Head().rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_EQ(ws.Frame(), first);
    check_next(ws.Frame());
  }
  ChunkedStream plain(ApiPort(), "/memory", "s3cret");
  const std::string head = plain.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(plain.Chunk(), first);
  check_next(plain.Chunk());
}

// PATCH switches to a listed mode (matched without regard to case); PUT answers 204 and
// changes nothing, whatever its body.
TEST_F(GroupsTest, ConfigsPatchSwitchesTheModeAndPutChangesNothing) {
  Json doc = *kit::json::Read(app_->Config());
  auto& rules = doc["route"]["rules"];
  rules.insert(rules.begin(), Json{{"clash_mode", "Direct"}, {"outbound", "direct"}});
  app_->Config() = kit::json::Write(doc);
  Start();
  auto mode = [&] {
    auto j = kit::json::Read(Api("GET", "/configs").body);
    return j && j->contains("mode") ? (*j)["mode"].get<std::string>() : "";
  };
  auto modes = kit::json::Read(Api("GET", "/configs").body);
  ASSERT_TRUE(modes);
  EXPECT_EQ((*modes)["mode-list"], Json({"Rule", "Direct"}));
  EXPECT_EQ(mode(), "Rule");
  struct Case {
    const char* name;
    std::string method, body, mode;
  } cases[] = {
      {"put", "PUT", R"({"mode":"Direct"})", "Rule"},
      {"patch", "PATCH", R"({"mode":"direct"})", "Direct"},
      {"put back", "PUT", R"({"mode":"Rule"})", "Direct"},
      {"patch unlisted", "PATCH", R"({"mode":"Global"})", "Direct"},
      {"patch back", "PATCH", R"({"mode":"Rule"})", "Rule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Api(c.method, "/configs", {"-d", c.body}).status, 204) << c.name;
    EXPECT_EQ(mode(), c.mode) << c.name;
  }
}

// A DNS query through the platform's DNS router, answered by unbound on loopback.
TEST_F(GroupsTest, DNSQueryAnswersFromTheDNSServer) {
  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  qv::testing::UnboundSetup setup;
  setup.server_lines = {R"(local-zone: "test.example." static)",
                        R"(local-data: "a.test.example. 60 IN A 192.0.2.7")"};
  auto unbound = qv::testing::Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  Json doc = *kit::json::Read(app_->Config());
  doc["dns"]["servers"].push_back({{"type", "udp"},
                                   {"tag", "test-dns"},
                                   {"server", "127.0.0.1"},
                                   {"server_port", (*unbound)->Port()}});
  doc["dns"]["rules"] = Json::array({{{"domain", {"a.test.example"}}, {"server", "test-dns"}}});
  app_->Config() = kit::json::Write(doc);
  Start();
  auto r = Api("GET", "/dns/query?name=a.test.example");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = kit::json::Read(r.body);
  ASSERT_TRUE(answer) << r.body;
  EXPECT_EQ((*answer)["Status"], 0) << r.body;
  EXPECT_EQ((*answer)["Server"], "internal");
  EXPECT_EQ((*answer)["Question"],
            Json::parse(R"([{"Name":"a.test.example.","Qclass":1,"Qtype":1}])"));
  ASSERT_EQ((*answer)["Answer"].size(), 1u) << r.body;
  const Json& record = (*answer)["Answer"][0];
  EXPECT_EQ(record["name"], "a.test.example.");
  EXPECT_EQ(record["type"], 1);
  EXPECT_EQ(record["data"], "192.0.2.7");
  EXPECT_LE(record["TTL"].get<uint32_t>(), 60u);
  EXPECT_FALSE(answer->contains("Authority")) << r.body;
}

}  // namespace
