// The fetcher and the HTTP transports against nginx on loopback: subscriptions chosen by
// User-Agent, metadata headers, gzip, a redirect chain to another host, a body over 8 MiB, error
// statuses; the fallback wrapper against a listener that never answers.
#include "app/import/subscription_fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/app.h"
#include "app/core/http_transport.h"
#include "app/core/test_util.h"
#include "app/import/subscription_manager.h"
#include "app/state/state_file.h"
#include "kit/http/once.h"
#include "kit/json/json.h"
#include "kit/text/base64.h"
#include "kit/text/text.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using qv::testing::Peer;

// Two links, so a fetch answered with this text yields two profiles, named by the part after "#".
// The tests that expect a size of 2 count these lines.
const std::string kLinks =
    "vless://11111111-2222-3333-4444-555555555555@a.example.net:443?security=tls#A\n"
    "trojan://pw@b.example.net:443#B\n";

// Two outbounds but one profile: the "freedom" outbound names no server, so tests expect a size of
// 1 and the address x.example.net.
const std::string kXray =
    R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"x.example.net",
    "port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"tcp","security":"tls"}},
    {"tag":"direct","protocol":"freedom"}]})";

class SubscriptionServer : public ::testing::Test {
 protected:
  // One nginx serves the whole suite. Without the program both pointers stay null and SetUp skips
  // each test, so nothing here may be used before that check.
  static void SetUpTestSuite() {
    if (!qv::testing::HaveProgram("nginx")) return;
    root_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-sub"));
    // nginx's worker runs as another user.
    std::filesystem::permissions(root_->Path(), std::filesystem::perms(0755));
    ASSERT_TRUE(root_->WriteFile("links.b64", b64(kLinks)));
    ASSERT_TRUE(root_->WriteFile("links.txt", kLinks));
    ASSERT_TRUE(root_->WriteFile("xray.json", kXray));
    ASSERT_TRUE(
        root_->WriteFile("page.html", "<!DOCTYPE html><html><body>Access denied</body></html>"));
    // One link, filler up to exactly 8 MiB, then a link that must be cut away.
    std::string big = "trojan://pw@kept.example.net:443#Kept\n";
    // "#" and the newline add 2 bytes to the filler. The first line has 38, so with a limit of
    // 8388608 the filler is 8388568 long and this line ends exactly at the limit. The next link
    // then starts on the first byte past it.
    big += "#" + std::string(kMaxResponseBody - big.size() - 2, 'x') + "\n";
    big += "trojan://pw@beyond.example.net:443#Beyond\n";
    ASSERT_TRUE(root_->WriteFile("big.txt", big));
    qv::testing::NginxSite site;
    // The log format fixes the field numbers the tests use: 0 is the request URI, 1 the agent, 2
    // the hardware id, 3 the client app, 4 the client type, 5 the system, 6 the gzip ratio. nginx
    // writes "-" for a header that was not sent or a body that was not compressed. A minimum
    // length of 1 lets even the short link list be compressed.
    site.http =
        "  default_type text/plain;\n"
        "  types { application/json json; text/html html; }\n"
        "  log_format sub '$request_uri|$http_user_agent|$http_x_hwid|$http_x_client_app|"
        "$http_x_client_type|$http_x_device_os|$gzip_ratio';\n"
        "  gzip on; gzip_min_length 1; gzip_types text/plain application/json;\n";
    site.server =
        "    listen 127.0.0.2:{port};\n"
        "    access_log {dir}/access.log sub;\n"
        "    root " +
        root_->Path().string() +
        ";\n"
        "    location = /panel {\n"
        "      if ($http_user_agent = \"Happ/1.0.0\") { rewrite ^ /xray.json last; }\n"
        "      rewrite ^ /links.b64 last;\n"
        "    }\n"
        "    location = /meta {\n"
        "      add_header subscription-userinfo \"upload=100; download=200; total=1000; expire=0; "
        "bad = 5\";\n"
        "      add_header profile-title \"base64:" +
        b64("Моя подписка") +
        "\";\n"
        "      add_header content-disposition 'attachment; filename=\"ignored.txt\"';\n"
        "      add_header profile-update-interval 12;\n"
        "      add_header support-url \"tg://resolve?domain=x\";\n"
        "      add_header profile-web-page-url \" https://example.net/me \";\n"
        "      add_header announce \"base64:" +
        b64("Плановые работы") +
        "\";\n"
        "      add_header qrvn-panel \" https://panel.example.net \";\n"
        "      rewrite ^ /links.txt break;\n"
        "    }\n"
        "    location = /cd {\n"
        "      add_header content-disposition \"attachment; "
        "filename*=UTF-8''%D0%A4%D0%B0%D0%B9%D0%BB; "
        "filename=\\\"plain;name.txt\\\"\";\n"
        "      add_header subscription-userinfo \"expire=1767225600\";\n"
        "      rewrite ^ /links.txt break;\n"
        "    }\n"
        "    location = /r1 { return 302 /r2?x=1; }\n"
        "    location = /r2 { return 301 http://127.0.0.2:{port}/meta; }\n"
        "    location = /big { rewrite ^ /big.txt break; }\n"
        "    location = /html { rewrite ^ /page.html break; }\n"
        "    location = /gone { return 404; }\n";
    auto p = Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(p) << p.error().Message();
    // The suite now owns the peer through a raw pointer, and TearDownTestSuite deletes it.
    nginx_ = p->release();
  }

  // The server goes first because it still serves files out of the directory that is removed after
  // it. Deleting null is harmless, so this also runs when nginx was never started.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete root_;
    root_ = nullptr;
  }

  // Emptying the log here lets a test count its own requests from zero. nginx keeps the file open
  // and appends, so it goes on writing to the emptied file without a restart.
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx is needed";
    std::ofstream(nginx_->Dir() / "access.log", std::ios::trunc).flush();
  }

  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + std::string(path);
  }

  // The access log's lines, each split at "|". nginx writes a line after the response has gone
  // out, so this waits (a little) for `atLeast` lines and then a moment for any stragglers.
  static std::vector<std::vector<std::string>> requests(size_t atLeast) {
    // After 3 s the wait gives up and returns whatever is there, so callers check the size before
    // they index. The later pause lets an unexpected extra request show up, which the exact counts
    // depend on.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (readLog().size() < atLeast && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    return readLog();
  }

  // Reads the file afresh on each call, since nginx adds to it in the meantime. The six bars of
  // the log format give seven fields, and an empty value still takes its place: "a||b" gives "a",
  // "" and "b".
  static std::vector<std::vector<std::string>> readLog() {
    std::ifstream in(nginx_->Dir() / "access.log");
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      size_t s = 0;
      for (;;) {
        size_t bar = line.find('|', s);
        // With no further bar, npos serves as the length and takes the rest of the line.
        f.push_back(line.substr(s, bar == std::string::npos ? bar : bar - s));
        if (bar == std::string::npos) break;
        s = bar + 1;
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  // Static, because gtest makes a new fixture object for each test while the directory and server
  // last for the suite.
  static inline qv::testing::TempDir* root_ = nullptr;
  static inline Peer* nginx_ = nullptr;
};

// An empty user agent leaves the four built-in hints. The first two get the link list, a good
// answer that is held back. The third matches "Happ/1.0.0" exactly and gets the JSON, so the
// fourth is never sent: three requests and one profile. The second agent merely contains that
// string and does not match.
TEST_F(SubscriptionServer, XrayAnswerEndsTheHintLoop) {
  auto r = fetchSubscription(url("/panel"), "install-abc", "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->profiles.size(), 1u);
  EXPECT_EQ(r->profiles[0].server, "x.example.net");
  const auto reqs = requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0][1], "Quorvanta/0.2.3");
  EXPECT_EQ(reqs[1][1], "Quorvanta/0.2.3 Happ/1.0.0");
  EXPECT_EQ(reqs[2][1], "Happ/1.0.0");
  EXPECT_EQ(reqs[2][2], "install-abc");
  EXPECT_EQ(reqs[2][3], "happ");
  EXPECT_EQ(reqs[2][4], "happ");
  EXPECT_EQ(reqs[2][5], "Linux");
}

// The user's own agent comes before the four built-in ones, which makes five requests. None is
// answered in JSON, so the loop runs to its end and returns the first answer. The blank device id
// is replaced by one that starts with "install-", and the agent is trimmed.
TEST_F(SubscriptionServer, FirstOfEqualAnswersWithItsMetadata) {
  auto r = fetchSubscription(url("/meta"), " ", " MyAgent/1 ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->profiles.size(), 2u);
  const auto reqs = requests(5);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0][1], "MyAgent/1");
  EXPECT_EQ(reqs[0][3], "quorvanta");
  EXPECT_EQ(reqs[4][1], "v2rayNG/1.8.5");
  EXPECT_TRUE(reqs[0][2].starts_with("install-")) << reqs[0][2];
  EXPECT_NE(reqs[0][6], "-") << "the body was not sent gzip-compressed";
  subscriptionMeta want;
  want.title = "Моя подписка";
  want.upload = 100;
  want.download = 200;
  want.total = 1000;
  want.updateIntervalSeconds = 12 * 3600;
  want.announce = "Плановые работы";
  want.webPageUrl = "https://example.net/me";
  want.panelUrl = "https://panel.example.net";
  EXPECT_EQ(r->meta, want);
}

// With no profile-title the file name becomes the title, and the percent-encoded "filename*" beats
// the plain "filename" that follows it.
TEST_F(SubscriptionServer, ContentDispositionAndExpiry) {
  auto r = fetchSubscription(url("/cd"), "h", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->meta.title, "Файл");
  EXPECT_EQ(r->meta.expireTs, 1767225600);
  // 1767225600 is midnight UTC on 1 January 2026, which is still 31.12.2025 in zones west of it.
  // The expected text is therefore computed with localDate and not written out.
  EXPECT_EQ(r->meta.expire, localDate(1767225600));
  // A ";" inside the quotes belongs to the name, while in an unquoted name it ends it.
  EXPECT_EQ(contentDispositionFilename("attachment; filename=\"a;b.txt\"; x=1"), "a;b.txt");
  EXPECT_EQ(contentDispositionFilename("attachment; filename=plain.txt; x=1"), "plain.txt");
  EXPECT_EQ(contentDispositionFilename("inline"), "");
}

TEST_F(SubscriptionServer, RedirectToAnotherHostDropsDeviceHeaders) {
  auto r = fetchSubscription(url("/r1"), "install-r", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->profiles.size(), 2u);
  EXPECT_EQ(r->meta.total, 1000);
  const auto reqs = requests(3);
  // Each hint walks the chain again, so the log holds more than three lines, and the first three
  // belong to the first hint.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0][0], "/r1");
  EXPECT_EQ(reqs[0][2], "install-r");
  EXPECT_EQ(reqs[1][0], "/r2?x=1");
  EXPECT_EQ(reqs[1][2], "install-r");
  EXPECT_EQ(reqs[2][0], "/meta");
  EXPECT_EQ(reqs[2][2], "-");
  EXPECT_EQ(reqs[2][3], "quorvanta");
}

// The fetcher shortens a long body and goes on. The link before the filler gives a profile, the
// filler line gives none, and the link past the limit is gone.
TEST_F(SubscriptionServer, LongBodyIsCut) {
  auto r = fetchSubscription(url("/big"), "h", "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->profiles.size(), 1u);
  EXPECT_EQ(r->profiles[0].name, "Kept");
}

TEST_F(SubscriptionServer, Failures) {
  auto gone = fetchSubscription(url("/gone"), "h", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "HTTP 404");
  // An error status does not end the hint loop: each of the four built-in agents asks once before
  // the error is returned.
  EXPECT_EQ(requests(4).size(), 4u);
  auto html = fetchSubscription(url("/html"), "h", "");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Message(), "сервер вернул HTML-страницу вместо подписки");
  auto bad = fetchSubscription("ftp://127.0.0.1/x", "h", "");
  ASSERT_FALSE(bad);
}

// An engine whose direct exchange is served by a real request to the URL (no redirects).
class DirectEngine final : public engine, public directHTTPEngine {
 public:
  kit::Result<int32_t> ProfileTest(const std::string&, const std::string&, const std::string&,
                                   int32_t) override {
    return 0;
  }
  // Has to be true for the fallback to act: with a stopped engine cabinetFallbackTransport adds no
  // deadline of its own.
  bool Running() override { return true; }
  kit::Status Start(const std::string&, const std::string&,
                    const kit::async::ContextPtr&) override {
    return kit::Ok();
  }
  int64_t Stats(const std::string&, const std::string&) override { return 0; }
  kit::Status Stop() override { return kit::Ok(); }
  kit::Result<int32_t> URLTest(const std::string&, int32_t) override { return 0; }
  std::pair<std::string, std::string> Versions() override { return {}; }

  // Takes and returns JSON text: headers map a name to a list of values, and the response body
  // travels as base64. With answerFor set it replies 200 without touching the network; otherwise
  // it makes the request for real. The call is counted and recorded in both cases.
  kit::Result<std::string> DirectHTTP(const std::string& request) override {
    calls++;
    auto req = *kit::json::Read(request);
    last = req;
    if (!answerFor.empty()) {
      kit::json::Json res = {
          {"Status", 200}, {"Headers", {{"X-Via", {"direct"}}}}, {"Body", b64(answerFor)}};
      return kit::json::Write(res);
    }
    kit::http::ClientOptions opts;
    // A 3xx goes back to the caller as it is, which leaves the next hop to the transport and makes
    // each hop a separate call.
    opts.redirect = kit::http::NoRedirects();
    kit::http::Request r;
    r.method = req["Method"].get<std::string>();
    r.url = req["URL"].get<std::string>();
    for (auto it = req["Headers"].begin(); it != req["Headers"].end(); ++it) {
      for (const auto& v : *it) r.header.Add(it.key(), v.get<std::string>());
    }
    KIT_ASSIGN_OR_RETURN(auto res, kit::http::DoOnce(std::move(opts), std::move(r), 15s));
    kit::json::Json headers = kit::json::Json::object();
    // Collects repeated fields under one name, so that no value overwrites another.
    for (const auto& [k, v] : res.header.Fields()) headers[k].push_back(v);
    return kit::json::Write(
        kit::json::Json{{"Status", res.status}, {"Headers", headers}, {"Body", b64(res.body)}});
  }

  // Shows whether the direct path was used at all; several tests require it to stay at 0.
  std::atomic<int> calls{0};
  std::string answerFor;
  kit::json::Json last;
};

TEST_F(SubscriptionServer, DirectTransportFollowsRedirectsItself) {
  auto eng = std::make_shared<DirectEngine>();
  HTTPClient client{directHTTPTransport(eng), 15s};
  auto r = fetchSubscriptionClient(kit::async::Context::Background(), client, url("/r1"), "h", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->profiles.size(), 2u);
  // The exchanges are /r1, /r2 and /meta, and no answer is JSON, so all four hints run: 12 calls.
  EXPECT_EQ(eng->calls.load(), 3 * 4);  // three exchanges for each of the four hints

  kit::http::Request post;
  post.method = "POST";
  post.url = url("/meta");
  // One byte over the limit, the smallest body that has to be refused.
  post.body = std::string(kMaxDirectRequestBody + 1, 'x');
  auto big = directHTTPTransport(eng)->RoundTrip(nullptr, post);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "request exceeds 1 MiB");

  // The same oversized request now fails for lack of an engine, so that check comes before the one
  // on size.
  auto none = directHTTPTransport(nullptr)->RoundTrip(nullptr, post);
  EXPECT_EQ(none.error().Message(), "direct HTTP is unavailable in this core");
}

TEST_F(SubscriptionServer, PrimaryBodyOverLimitIsAnError) {
  // 8 MiB and a few bytes arrive in time: an error, not a reason to go around the tunnel.
  auto eng = std::make_shared<DirectEngine>();
  // This text would come back if the direct path were taken, and the count below would no longer
  // be 0. The fetcher cuts this same file and carries on; the transport must report it.
  eng->answerFor = "never";
  kit::http::Request req;
  req.url = url("/big");
  auto r = roundTripWithFallback(nullptr, req, 10s, *defaultTransport(), *directHTTPTransport(eng));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "response exceeds 8 MiB");
  EXPECT_EQ(eng->calls.load(), 0);
}

// A listener whose connections are accepted by the kernel and never answered.
class SilentListener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // after bind. As listen is enough for the kernel to complete connections, a client connects and
  // sends its request without anything here calling accept.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// No context is passed, so the deadline that ends the first attempt is the transport's own. The
// elapsed time proves that the tunnel was given its 5 s, and the X-Via header that the answer came
// from the engine.
TEST(FallbackTransport, SlowTunnelFallsBackAfterTheDeadline) {
  SilentListener silent;
  auto eng = std::make_shared<DirectEngine>();
  eng->answerFor = "via direct";
  kit::http::Request req;
  req.url = silent.url("/api");
  const auto start = std::chrono::steady_clock::now();
  auto r = cabinetFallbackTransport(eng)->RoundTrip(nullptr, req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "via direct");
  EXPECT_EQ(r->header.Get("X-Via"), "direct");
  EXPECT_GE(took, 5s);
  EXPECT_EQ(eng->calls.load(), 1);
  EXPECT_EQ(eng->last["URL"], req.url);
}

// Four cases share one engine and its counter. It must be 0 after the first three and 1 after the
// last, so a new case has to respect that order.
TEST(FallbackTransport, WhoIsNotRepeated) {
  SilentListener silent;
  auto eng = std::make_shared<DirectEngine>();
  eng->answerFor = "via direct";
  auto direct = directHTTPTransport(eng);

  // A caller that gives up during the first attempt.
  auto ctx = kit::async::WithCancel(kit::async::Context::Background());
  // Cancels at 200 ms, far below the 5 s deadline, so the attempt can end in no other way than by
  // the caller. The thread keeps its own copy of the context pointer.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  kit::http::Request get;
  get.url = silent.url("/x");
  auto cancelled = roundTripWithFallback(ctx, get, 5s, *defaultTransport(), *direct);
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(kit::Is(cancelled.error(), kit::ErrCanceled)) << cancelled.error().Message();

  // A POST that was written before the deadline passed.
  kit::http::Request post = get;
  // The listener's connection completes at once, so the body is written well within 300 ms. The
  // server may already have acted on it, and sending it again could do the work twice.
  post.method = "POST";
  post.body = "{}";
  auto posted = roundTripWithFallback(nullptr, post, 300ms, *defaultTransport(), *direct);
  ASSERT_FALSE(posted);

  // A fast failure (nothing listens).
  kit::http::Request refused;
  // A refused connection fails long before the 5 s are over. The caller gets that error, since
  // only a deadline leads to the direct path.
  refused.url = "http://127.0.0.1:1/";
  auto r = roundTripWithFallback(nullptr, refused, 5s, *defaultTransport(), *direct);
  ASSERT_FALSE(r);
  EXPECT_EQ(eng->calls.load(), 0);

  // A GET past the deadline is repeated, with its headers.
  get.header.Set("X-Test", "1");
  auto repeated = roundTripWithFallback(nullptr, get, 300ms, *defaultTransport(), *direct);
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(eng->calls.load(), 1);
  EXPECT_EQ(eng->last["Headers"]["X-Test"][0], "1");
}

// A tunnel path that never gets as far as writing the request (a dial that hangs).
class HangingDial final : public HTTPTransport {
 public:
  kit::Result<kit::http::Response> RoundTrip(const kit::async::ContextPtr& ctx,
                                             const kit::http::Request&) override {
    while (!ctx->Done()) std::this_thread::sleep_for(10ms);
    return kit::Fail(ctx->Err());
  }
};

// The counterpart of the POST above: nothing of this one was written, so a repeat cannot run it
// twice. The method, body and content type must all arrive unchanged on the direct path.
TEST(FallbackTransport, UnsentPostIsRepeatedWithItsBody) {
  auto eng = std::make_shared<DirectEngine>();
  eng->answerFor = "ok";
  HangingDial hanging;
  kit::http::Request post;
  post.method = "POST";
  post.url = "http://127.0.0.1:9/api";
  post.body = R"({"refresh":"token"})";
  post.header.Set("Content-Type", "application/json");
  auto r = roundTripWithFallback(nullptr, post, 300ms, hanging, *directHTTPTransport(eng));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(eng->last["Method"], "POST");
  EXPECT_EQ(eng->last["Body"], b64(post.body));
  EXPECT_EQ(eng->last["Headers"]["Content-Type"][0], "application/json");
}

// With the engine stopped the transport must not cut the request short. The caller's 6 s lie
// beyond the 5 s used for a running engine, and it is the caller's deadline that has to be
// reported.
TEST(FallbackTransport, StoppedEngineAddsNoDeadline) {
  class Stopped final : public engine {
   public:
    kit::Result<int32_t> ProfileTest(const std::string&, const std::string&, const std::string&,
                                     int32_t) override {
      return 0;
    }
    bool Running() override { return false; }
    kit::Status Start(const std::string&, const std::string&,
                      const kit::async::ContextPtr&) override {
      return kit::Ok();
    }
    int64_t Stats(const std::string&, const std::string&) override { return 0; }
    kit::Status Stop() override { return kit::Ok(); }
    kit::Result<int32_t> URLTest(const std::string&, int32_t) override { return 0; }
    std::pair<std::string, std::string> Versions() override { return {}; }
  };
  SilentListener silent;
  kit::http::Request req;
  req.url = silent.url("/x");
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), 6s);
  auto r = cabinetFallbackTransport(std::make_shared<Stopped>())->RoundTrip(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrDeadlineExceeded)) << r.error().Message();
}

// The application's subscription fetch while the tunnel is up: the tunnel path never answers,
// so after its 10 s the fetch is made again outside the tunnel.
TEST(FallbackTransport, SubscriptionFetchGoesAroundASilentTunnel) {
  SilentListener silent;
  auto eng = std::make_shared<DirectEngine>();
  eng->answerFor = "trojan://pw@around.example.net:443#Around\n";
  auto dir = qv::testing::TempDir::Create("qv-subfb");
  ASSERT_TRUE(dir);
  State s = FreshState();
  // The manager falls back only with this setting on and the engine running, hence also the
  // Connect call below.
  s.settings.subTimeoutBypass = true;
  s.settings.mode = "mixed";
  // Connected through a profile of its own.
  Profile local;
  local.id = "local";
  local.name = "local";
  local.type = "socks";
  local.server = "127.0.0.1";
  local.port = 1080;
  local.outbound =
      kit::json::Json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1080}};
  s.profiles.push_back(local);
  s.selectedId = "local";
  // Saved before newApp, so that the app finds the setting and the selected profile in its data
  // directory when it starts.
  ASSERT_TRUE(SaveState(statePath(dir->Path().string()), s, nullptr));
  AppOptions o;
  o.data_dir = dir->Path().string();
  o.eng = eng;
  o.is_root = [] { return false; };
  o.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  o.now = [] { return Clock::now(); };
  o.log = [](std::string_view) {};
  auto a = App::newApp(std::move(o));
  ASSERT_TRUE(a) << a.error().Message();
  auto connected = (*a)->Connect();
  ASSERT_TRUE(connected) << connected.error().Message();
  const auto start = std::chrono::steady_clock::now();
  SubscriptionManager subs(**a);
  auto n = subs.SubscribeURL(silent.url("/sub/secret"), "");
  ASSERT_TRUE(n) << n.error().Message();
  // One profile added and none skipped.
  EXPECT_EQ(*n, (ImportCount{1, 0}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  const auto profiles = (*a)->Snapshot().state.profiles;
  EXPECT_TRUE(std::any_of(profiles.begin(), profiles.end(),
                          [](const Profile& p) { return p.name == "Around"; }));
  // The first hint's answer was taken; later hints went the same way.
  EXPECT_EQ(eng->calls.load(), 4);
  EXPECT_EQ(eng->last["Headers"]["X-Hwid"][0], (*a)->HWID());
}

TEST(HTTPHelpers, URLs) {
  // The path and query of a subscription URL may hold its secret, so only the scheme, host and
  // port are kept for logs. Text that is no URL is replaced altogether.
  EXPECT_EQ(redactURL("https://sub.example.net:8443/api/sub/SECRET?token=x"),
            "https://sub.example.net:8443");
  EXPECT_EQ(redactURL("not a url"), "<url>");
  EXPECT_EQ(resolveURL("http://a/b/c?q", "/d"), "http://a/d");
  // A relative target replaces the last path segment and drops the old query: "/b/c?q" with "d?e"
  // gives "/b/d?e".
  EXPECT_EQ(resolveURL("http://a/b/c?q", "d?e"), "http://a/b/d?e");
  EXPECT_EQ(resolveURL("https://a/b", "//c/d"), "https://c/d");
  EXPECT_EQ(resolveURL("https://a/b", "http://e/f"), "http://e/f");
  // Plain http passes for other 127.x addresses and for IPv6 loopback, with or without a port.
  EXPECT_TRUE(secureOrLoopback("http://127.0.0.5/x"));
  EXPECT_TRUE(secureOrLoopback("http://[::1]:80/x"));
  EXPECT_TRUE(secureOrLoopback("https://example.net"));
  EXPECT_FALSE(secureOrLoopback("http://example.net"));
}

}  // namespace
}  // namespace app
