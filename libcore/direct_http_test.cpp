// Direct HTTP requests and URL tests through a running desktop instance, against nginx on
// loopback.
#include "libcore/direct_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kit/json/json.h"
#include "kit/text/base64.h"
#include "libcore/desktop_runtime.h"
#include "libcore/urltest.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace libcore {
namespace {

using kit::json::Json;

constexpr const char* kDirectConfig =
    R"({"log":{"level":"warn"},"outbounds":[{"type":"direct","tag":"direct"}],)"
    R"("route":{"final":"direct"}})";
// Has no outbound tagged "direct", and its default outbound refuses traffic. It serves both the
// missing-outbound error and the failing URL test.
constexpr const char* kBlockOnlyConfig =
    R"({"log":{"level":"warn"},"outbounds":[{"type":"block","tag":"block"}],)"
    R"("route":{"final":"block"}})";

// One nginx serves the whole suite, while the desktop instance is stopped after each test, so each
// test begins idle and starts the configuration it needs.
class CoreHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves nginx_ null, which SetUp takes as the sign to skip each test.
    if (!qv::testing::HaveProgram("nginx")) return;
    qv::testing::NginxSite site;
    site.http = "  default_type text/plain;\n";
    // The /echo location returns the method and the X-Test header separated by a space, so a test
    // can see what reached the server. A DELETE without that header gives "DELETE " with a
    // trailing space, 7 characters.
    site.server =
        "    root {dir}/www;\n"
        "    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
        "    location = /redirect { return 302 /elsewhere; }\n"
        "    location = /generate_204 { return 204; }\n"
        "    location = /echo { return 200 \"$request_method $http_x_test\"; }\n";
    auto p = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(p) << p.error().Message();
    // Ownership moves to the raw static pointer, and TearDownTestSuite deletes it.
    nginx_ = p->release();
    const auto& d = nginx_->Dir();
    // nginx's workers run as an unprivileged user: the served tree must be readable by others.
    std::error_code ec;
    // Execute permission for others is enough to pass through the folder to the files under www;
    // it does not let others list it.
    std::filesystem::permissions(d.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
    ASSERT_TRUE(d.WriteFile("www/gz/text.txt", std::string(200000, 'g')));
    // This file and the next lie on both sides of the limit: 8388608 bytes must pass and 8388609
    // must be refused.
    ASSERT_TRUE(d.WriteFile("www/exact.bin", std::string(8 << 20, 'e')));
    ASSERT_TRUE(d.WriteFile("www/over.bin", std::string((8 << 20) + 1, 'o')));
    ASSERT_TRUE(d.WriteFile("www/empty.txt", ""));
  }
  static void TearDownTestSuite() {
    (void)StopDesktop();
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx is needed";
  }
  void TearDown() override { (void)StopDesktop(); }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + path;
  }
  // Makes the full round trip, JSON to text, exchange, text to JSON, and hands on the error of the
  // exchange unchanged so that tests can compare its message.
  static kit::Result<Json> direct(Json request) {
    auto text = DesktopDirectHTTP(kit::json::Write(request));
    if (!text) return kit::Fail(text.error());
    return kit::json::Read(*text);
  }
  static std::string body(const Json& res) {
    return *kit::text::base64::Std.Decode(res["Body"].get<std::string>());
  }

  static qv::testing::Peer* nginx_;
};
qv::testing::Peer* CoreHttpTest::nginx_ = nullptr;

TEST_F(CoreHttpTest, DirectRequestsWhileIdleAndMalformedRequests) {
  // The URL is unusable too, yet the missing instance is reported: the URL is not judged before
  // the instance is looked up.
  auto idle = DesktopDirectHTTP(R"({"Method":"POST","URL":"not a url"})");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Message(), "VPN core is not running");
  // A request text that does not decode fails with the decoder's error first.
  auto bad = DesktopDirectHTTP("{\"URL\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message(), "VPN core is not running");
  auto wrongType = DesktopDirectHTTP(R"({"URL":5})");
  ASSERT_FALSE(wrongType);
  EXPECT_NE(wrongType.error().Message().find("\"URL\""), std::string::npos);

  ASSERT_TRUE(StartDesktop(kBlockOnlyConfig, ""));
  // Nothing needs to listen on port 1, because the lookup of the outbound fails before a
  // connection is tried.
  auto noDirect = DesktopDirectHTTP(R"({"URL":"http://127.0.0.1:1/"})");
  ASSERT_FALSE(noDirect);
  EXPECT_EQ(noDirect.error().Message(), "direct outbound is unavailable");
}

TEST_F(CoreHttpTest, DirectExchangesThroughTheDirectOutbound) {
  ASSERT_TRUE(StartDesktop(kDirectConfig, ""));
  struct Case {
    std::string name;
    Json request;
    int status;
    std::string body;  // "" with bodySize to compare sizes only
    size_t bodySize;
    std::string error;
  };
  // The largest size_t value stands for "do not compare", since 0 is a real expectation for the
  // empty file.
  constexpr size_t kAnySize = static_cast<size_t>(-1);
  const std::vector<Case> cases = {
      {"empty method is GET",
       {{"Method", ""},
        {"URL", url("/echo")},
        {"Headers", {{"X-Test", {"one"}}}},
        {"Body", nullptr}},
       200,
       "GET one",
       7,
       ""},
      {"keys in any case",
       {{"method", "DELETE"}, {"url", url("/echo")}, {"headers", nullptr}},
       200,
       "DELETE ",
       7,
       ""},
      {"gzip reply decompressed", {{"URL", url("/gz/text.txt")}}, 200, "", 200000, ""},
      // nginx's own redirect page is the body: not followed, so any size.
      {"302 returned as is", {{"URL", url("/redirect")}}, 302, "", kAnySize, ""},
      {"empty body", {{"URL", url("/empty.txt")}}, 200, "", 0, ""},
      {"exactly 8 MiB", {{"URL", url("/exact.bin")}}, 200, "", 8u << 20, ""},
      {"one byte more", {{"URL", url("/over.bin")}}, 0, "", 0, "response exceeds 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = direct(c.request);
    // A case with an error text expects a failure, and its status and size are not looked at. The
    // loop must go on to the next case here because there is no reply to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)["Status"], c.status);
    ASSERT_TRUE((*res)["Headers"].is_object());
    const std::string b = body(*res);
    if (c.bodySize != kAnySize) {
      EXPECT_EQ(b.size(), c.bodySize);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(b, c.body);
    }
    if (c.status == 302) {
      // Only the end is compared, because nginx may turn the relative target into an absolute URL
      // with host and port.
      EXPECT_TRUE((*res)["Headers"]["Location"][0].get<std::string>().ends_with("/elsewhere"));
    }
    if (c.name == "empty body") {
      // An empty body must arrive as an empty string, not as null or a missing member.
      EXPECT_EQ((*res)["Body"], "");
    }
  }
  // The direct exchange does not pass through the router: nothing is counted.
  EXPECT_EQ(DesktopQueryStats("direct", "downlink"), 0);
}

TEST_F(CoreHttpTest, UrlTestThroughTheRunningInstanceIsCounted) {
  ASSERT_TRUE(StartDesktop(kDirectConfig, ""));
  (void)DesktopQueryStats("direct", "uplink");
  auto ms = DesktopUrlTest(url("/generate_204"), 5000);
  ASSERT_TRUE(ms) << ms.error().Message();
  // nginx on loopback answers within a millisecond: still a measurement, never 0.
  EXPECT_GE(*ms, 1);
  EXPECT_GT(DesktopQueryStats("direct", "uplink"), 0);
  // A redirect is measured, not followed and no error.
  auto redirect = DesktopUrlTest(url("/redirect"), 5000);
  ASSERT_TRUE(redirect) << redirect.error().Message();
  // The default outbound refuses: the error comes back.
  ASSERT_TRUE(StopDesktop());
  // The stop before this line is required: a start while an instance is running is refused.
  ASSERT_TRUE(StartDesktop(kBlockOnlyConfig, ""));
  EXPECT_FALSE(DesktopUrlTest(url("/generate_204"), 5000));
}

// A server that takes the connection and never answers: the URL test gives up after 3 s of
// waiting for the response head, well before its own limit, through the running instance as
// while idle.
TEST_F(CoreHttpTest, UrlTestGivesUpOnAServerThatNeverAnswers) {
  // A listening socket that nobody accepts from: the kernel completes the handshakes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so bind picks a free one and getsockname below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections from both rounds stay in the queue because nobody accepts them, so the backlog
  // must have room for them all.
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // The stop at the end of the first round is what makes the second one idle.
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "through the instance" : "idle");
    if (running) {
      ASSERT_TRUE(StartDesktop(kDirectConfig, ""));
    }
    // The limit of 60000 ms is far above the 3 s wait for the response head, so the expected
    // message can only come from that shorter wait.
    auto ms = DesktopUrlTest(silent, 60000);
    ASSERT_FALSE(ms);
    EXPECT_NE(ms.error().Message().find("timeout awaiting response headers"), std::string::npos)
        << ms.error().Message();
    (void)StopDesktop();
  }
  ::close(fd);
}

TEST_F(CoreHttpTest, UrlTestWhileIdleAndItsLimits) {
  // No instance is started in this test, so the measurement has to work without one.
  auto ms = DesktopUrlTest(url("/generate_204"), 5000);
  ASSERT_TRUE(ms) << ms.error().Message();
  // A limit of 0 ms is an error and does not mean "no limit".
  EXPECT_FALSE(DesktopUrlTest(url("/generate_204"), 0));
  EXPECT_FALSE(DesktopUrlTest("::not a url", 1000));
  auto noClient = SpeedUrlTest(nullptr, url("/"), 1000, 0);
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().Message(), "no client");
  auto client = kit::http::Client::New();
  ASSERT_TRUE(client);
  // The standards 1 and 2 are measured below; 3 must be refused by name instead of falling back to
  // one of them.
  auto unknown = SpeedUrlTest(*client, url("/"), 1000, 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown urltest standard");
  for (int standard : {1, 2}) {
    auto r = SpeedUrlTest(*client, url("/generate_204"), 5000, standard);
    ASSERT_TRUE(r) << standard << ": " << r.error().Message();
    EXPECT_GE(*r, 1);
  }
}

}  // namespace
}  // namespace libcore
