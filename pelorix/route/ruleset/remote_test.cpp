// Remote rule sets against nginx on loopback: first download, restart from the cached copy,
// entity tags and 304, failures at start, and the download limits.
#include "pelorix/route/ruleset/remote.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kit/http/tls_client.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/services.h"
#include "pelorix/route/ruleset/test_logger.h"
#include "pelorix/route/ruleset/test_util.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/runtime.h"
#include "tests/support/services.h"
#include "tests/support/srs_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace pelorix::route::ruleset {
namespace {

namespace fs = std::filesystem;
using kit::net::Socksaddr;
using testing::MatchesDomain;

// Connects straight to the destination over TCP, so downloads reach the loopback servers with no
// proxy between. Packets are refused, in line with the "tcp" that Network reports.
class DirectOutbound : public adapter::Outbound {
 public:
  explicit DirectOutbound(std::string tag) : tag_(std::move(tag)) {}
  kit::async::Task<kit::Result<kit::net::ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string,
                                                               Socksaddr destination) override {
    ++dials;
    co_return co_await kit::net::DialTcp(std::move(ctx), std::move(destination));
  }
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                      Socksaddr) override {
    co_return kit::Fail(kit::Error("no packets"));
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "direct"; }
  std::atomic<int> dials{0};

 private:
  std::string tag_;
};

// Looks outbounds up by exact tag in a map that the fixture fills; the lifecycle methods succeed
// without doing anything. An unknown tag gives a null outbound, which StartContext turns into
// "download detour not found".
class TestOutbounds : public adapter::OutboundManager {
 public:
  std::map<std::string, adapter::OutboundPtr> all;
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(adapter::ContextPtr, adapter::Router*, log::ContextLoggerPtr, std::string,
                     std::string, const adapter::OptionsValue&) override {
    return kit::Ok();
  }
  // Throws if "direct" is absent, so SetUp must register it before a set without a detour starts.
  adapter::OutboundPtr Default() const override { return all.at("direct"); }
  std::pair<adapter::OutboundPtr, bool> Outbound(const std::string& tag) const override {
    auto it = all.find(tag);
    if (it == all.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::OutboundPtr> Outbounds() const override { return {}; }
  kit::Status Remove(const std::string&) override { return kit::Ok(); }
};

// The rule-set copies of a cache file, kept in memory.
class MemoryCacheFile : public adapter::CacheFile {
 public:
  // Returns a copy, so a test can edit the result and store it back without touching the stored
  // entry. The lock is needed because the update task saves from a loop thread while the test
  // thread polls.
  std::optional<adapter::SavedBinary> LoadRuleSet(const std::string& tag) const override {
    std::lock_guard lock(mu_);
    auto it = sets_.find(tag);
    if (it == sets_.end()) return std::nullopt;
    return it->second;
  }
  kit::Status SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) override {
    std::lock_guard lock(mu_);
    ++saves_;
    sets_[tag] = saved;
    return kit::Ok();
  }
  int Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

  std::string Name() const override { return "cache-file"; }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  std::optional<std::string> FakeIPLoad(const adapter::IpAddr&) const override { return {}; }
  std::optional<adapter::IpAddr> FakeIPLoadDomain(const std::string&, bool) const override {
    return {};
  }
  kit::Status FakeIPReset() override { return kit::Ok(); }
  kit::Status FakeIPStore(const adapter::IpAddr&, const std::string&) override { return kit::Ok(); }
  std::optional<bool> LoadGroupExpand(const std::string&) const override { return {}; }
  std::string LoadMode() const override { return ""; }
  bool LoadRDRC(const std::string&, const std::string&, uint16_t) const override { return false; }
  std::string LoadSelected(const std::string&) const override { return ""; }
  kit::Status SaveRDRC(const std::string&, const std::string&, uint16_t) override {
    return kit::Ok();
  }
  bool StoreFakeIP() const override { return false; }
  kit::Status StoreGroupExpand(const std::string&, bool) override { return kit::Ok(); }
  kit::Status StoreMode(const std::string&) override { return kit::Ok(); }
  bool StoreRDRC() const override { return false; }
  kit::Status StoreSelected(const std::string&, const std::string&) override { return kit::Ok(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, adapter::SavedBinary> sets_;
  int saves_ = 0;
};

// A binary rule set of one domain.
std::string DomainRuleSet(const std::string& domain) {
  return qv::testing::srs::DomainRuleFile({domain}, {});
}

// Polls for up to 200 x 25 ms, which is 5 seconds plus the time the checks take. The predicate
// runs once more for the result, even after it has held, so it must have no side effects and must
// stay true once it is.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

// One nginx serves the whole suite, while the context, services, logger and cache are new for each
// test. The access log is therefore shared, and tests that count requests use file names of their
// own. Start covers only the start step; a test that wants the update task calls PostStart itself.
class RemoteRuleSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::testing::NginxSite site;
    site.server = "    root {dir}/www;\n";
    site.access_log = "{dir}/access.log";
    auto peer = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(peer) << peer.error().Message();
    // The suite owns the peer from here on through a plain pointer; TearDownTestSuite deletes it.
    nginx_ = peer->release();
    fs::create_directories(nginx_->Dir() / "www");
    // nginx workers can run under another account than the test, so they need access to the
    // directory and to www below it.
    fs::permissions(nginx_->Dir().Path(), fs::perms::all);
    fs::permissions(nginx_->Dir() / "www", fs::perms::all);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }

  void SetUp() override {
    ctx = adapter::WithServices(qv::testing::WithPartsRuntime(), services);
    outbounds.all["direct"] = direct;
    services->outbounds = qv::testing::Borrowed(outbounds);
  }

  // Must come before Start, since StartContext looks the cache up once and keeps it. Tests that do
  // not call this run without a cache file.
  void UseCache() { services->cache_file = qv::testing::Borrowed(cache); }

  static void Serve(const std::string& name, const std::string& content) {
    // The content goes to a temporary name first and is then renamed over the old file. A rename
    // replaces the file in one step, so a download during an update sees the old body or the new
    // one, not a half-written one.
    std::string path = nginx_->Dir() / ("www/" + name);
    std::ofstream(path + ".tmp", std::ios::binary) << content;
    fs::rename(path + ".tmp", path);
    fs::permissions(path, fs::perms::all);
  }
  static std::string Url(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/" + name;
  }
  // The access log lines for `name` so far.
  static std::vector<std::string> Requests(const std::string& name) {
    std::ifstream f(nginx_->Dir() / "access.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) {
      // The space after the name ends the match at the full path: "GET /tls.srs " does not count a
      // request for a longer name that begins the same way.
      if (line.find("GET /" + name + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  option::RuleSet Remote(const std::string& url, std::string format = "binary") {
    option::RuleSet o;
    o.type = "remote";
    // The tag is fixed, so the cache key and the "rule-set t" in the log lines are the same in all
    // tests that use this.
    o.tag = "t";
    o.format = std::move(format);
    o.remote_options.url = url;
    return o;
  }

  // Makes and starts a set; the start error, if any.
  kit::Status Start(const option::RuleSet& o, std::shared_ptr<RemoteRuleSet>& set,
                    DownloadLimits limits = {}) {
    // The set is handed out even when the start fails, so that the caller can still close it.
    set = RemoteRuleSet::New(ctx, logger, o);
    // Comes before StartContext, because the first download already reads the limits.
    set->SetDownloadLimits(limits);
    adapter::HTTPStartContext http(ctx);
    auto st = set->StartContext(ctx, http);
    http.Close();
    return st;
  }

  static qv::testing::Peer* nginx_;
  std::shared_ptr<adapter::Services> services = std::make_shared<adapter::Services>();
  kit::async::ContextPtr ctx;
  std::shared_ptr<testing::Lines> logger = std::make_shared<testing::Lines>();
  std::shared_ptr<DirectOutbound> direct = std::make_shared<DirectOutbound>("direct");
  TestOutbounds outbounds;
  MemoryCacheFile cache;
};

qv::testing::Peer* RemoteRuleSetTest::nginx_ = nullptr;

TEST_F(RemoteRuleSetTest, DownloadThenRestartFromCache) {
  Serve("first.srs", DomainRuleSet("first.test"));
  UseCache();
  std::shared_ptr<RemoteRuleSet> set;
  ASSERT_TRUE(Start(Remote(Url("first.srs")), set));
  // No reference is needed here: the start step keeps its rules, and only Update drops them when
  // nobody holds the set.
  EXPECT_TRUE(MatchesDomain(*set, "first.test"));
  EXPECT_EQ(Requests("first.srs").size(), 1u);
  EXPECT_TRUE(logger->Has("updated rule-set t"));
  auto saved = cache.LoadRuleSet("t");
  ASSERT_TRUE(saved);
  // nginx sends an entity tag with static files, and Fetch must have stored it next to the content
  // for later conditional requests.
  EXPECT_FALSE(saved->last_etag.empty());
  EXPECT_EQ(saved->content.size(), DomainRuleSet("first.test").size());
  // Closing drops the rules in memory but leaves the cache alone, so the second set finds the
  // saved copy.
  ASSERT_TRUE(set->Close());

  // A fresh copy in the cache: the restart asks nothing, and the update task waits a tick.
  std::shared_ptr<RemoteRuleSet> again;
  ASSERT_TRUE(Start(Remote(Url("first.srs")), again));
  ASSERT_TRUE(again->PostStart());
  EXPECT_TRUE(MatchesDomain(*again, "first.test"));
  // Nothing signals that a request was not made, so the test leaves the update task 200 ms in
  // which a wrong one would show up in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Requests("first.srs").size(), 1u);
  ASSERT_TRUE(again->Close());
}

TEST_F(RemoteRuleSetTest, StaleCopyIsConfirmedWithNotModified) {
  Serve("stale.srs", DomainRuleSet("stale.test"));
  UseCache();
  std::shared_ptr<RemoteRuleSet> set;
  ASSERT_TRUE(Start(Remote(Url("stale.srs")), set));
  ASSERT_TRUE(set->Close());
  auto saved = cache.LoadRuleSet("t");
  ASSERT_TRUE(saved);
  // Two days is older than the interval in use, which makes the copy stale for the check at the
  // top of UpdateLoop.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  // Only the time changes. The body and the entity tag stay as downloaded, so the server can still
  // recognise its own tag.
  saved->last_updated = old;
  ASSERT_TRUE(cache.SaveRuleSet("t", *saved));

  // Older than the interval: restored at start, asked again with its entity tag right after.
  std::shared_ptr<RemoteRuleSet> again;
  ASSERT_TRUE(Start(Remote(Url("stale.srs")), again));
  // Without a reference, the successful 304 would make Update drop the rules, and the domain check
  // below would fail.
  again->IncRef();
  ASSERT_TRUE(again->PostStart());
  // The first request is the download by the first set; the second comes from the update task of
  // the restarted one.
  ASSERT_TRUE(Eventually([&] { return Requests("stale.srs").size() == 2; }));
  // In the log line the status follows the closing quote of the request, so the leading quote
  // keeps a 304 elsewhere in the line from matching.
  EXPECT_NE(Requests("stale.srs")[1].find("\" 304 "), std::string::npos)
      << Requests("stale.srs")[1];
  // The request can be logged before Fetch has written the new time, so this is polled as well.
  EXPECT_TRUE(Eventually([&] { return cache.LoadRuleSet("t")->last_updated > old; }));
  EXPECT_EQ(cache.LoadRuleSet("t")->content, saved->content);
  EXPECT_TRUE(MatchesDomain(*again, "stale.test"));
  EXPECT_FALSE(logger->Has("not modified"));  // with a cache copy the confirmation is silent
  ASSERT_TRUE(again->Close());
}

TEST_F(RemoteRuleSetTest, PeriodicUpdatesWithoutCache) {
  Serve("tick.srs", DomainRuleSet("one.test"));
  auto o = Remote(Url("tick.srs"));
  o.remote_options.update_interval = std::chrono::milliseconds(300);
  std::shared_ptr<RemoteRuleSet> set;
  ASSERT_TRUE(Start(o, set));
  // Keeps the rules across updates; at zero references each successful tick would drop them.
  set->IncRef();
  int changes = 0;
  std::mutex mu;
  // Registered after the first load, so that one is not counted. The callback runs on the update
  // task's side, hence the mutex around the counter.
  set->RegisterCallback([&](RuleSetBase&) {
    std::lock_guard lock(mu);
    ++changes;
  });
  ASSERT_TRUE(set->PostStart());
  // Unchanged content: the next tick sends the entity tag and gets 304.
  EXPECT_TRUE(Eventually([&] { return logger->Has("update rule-set t: not modified"); }));
  EXPECT_TRUE(MatchesDomain(*set, "one.test"));
  Serve("tick.srs", DomainRuleSet("second.test"));
  // This new body is the one change the callback should report.
  EXPECT_TRUE(Eventually([&] { return MatchesDomain(*set, "second.test"); }));
  EXPECT_FALSE(MatchesDomain(*set, "one.test"));
  // A broken body keeps the rules and is logged.
  Serve("tick.srs", "not a rule set");
  EXPECT_TRUE(Eventually([&] { return logger->Has("fetch rule-set t: "); }));
  EXPECT_TRUE(MatchesDomain(*set, "second.test"));
  // Close waits for the update task when called from a thread outside the loops, as here, so no
  // callback can arrive after it.
  ASSERT_TRUE(set->Close());
  std::lock_guard lock(mu);
  // The 304 answers return before LoadRules and the broken body fails to decode, which leaves the
  // switch from one.test to second.test.
  EXPECT_EQ(changes, 1);
}

TEST_F(RemoteRuleSetTest, StartFailures) {
  // A server that accepts and never answers, for the time limit.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one, and getsockname reads it back for
  // the URL.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof(a);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.srs";
  // One file serves two cases. At 4096 bytes it exceeds the 1024 byte limit of the size case, and
  // in the format case it passes the default limit and reaches the decoder.
  Serve("big.srs", std::string(4096, 'x'));

  struct Case {
    const char* name;
    option::RuleSet options;
    DownloadLimits limits;
    std::string error;
    // The error the limit applies, when the case is about one.
    const kit::Error* kind = nullptr;
  };
  auto detour = Remote(Url("absent.srs"));
  // Fails while the dialer is being chosen, before a request is made, so the missing file behind
  // the URL plays no part and the error has no "initial rule-set" prefix.
  detour.remote_options.download_detour = "nowhere";
  auto formatless = Remote(Url("big.srs"), "");
  const Case cases[] = {
      {"404",
       Remote(Url("absent.srs")),
       {},
       "initial rule-set: t: unexpected status: 404 Not Found"},
      {"detour", detour, {}, "download detour not found: nowhere"},
      // The server never answers: only the time limit ends the download.
      {"time limit",
       Remote(silent_url),
       {std::chrono::milliseconds(300), 1 << 20},
       "initial rule-set: t: ",
       &kit::ErrDeadlineExceeded},
      {"size limit",
       Remote(Url("big.srs")),
       {std::chrono::minutes(1), 1024},
       "initial rule-set: t: ",
       &kit::http::ErrBodyTooLarge},
      {"format", formatless, {}, "unknown rule-set format: "},
  };
  for (const auto& c : cases) {
    std::shared_ptr<RemoteRuleSet> set;
    auto st = Start(c.options, set, c.limits);
    ASSERT_FALSE(st) << c.name;
    // A substring is enough, because in the limit cases the text after the prefix comes from the
    // layers below. The kind check then tells which limit was hit.
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().Message();
    if (c.kind) {
      // kit::Is must find the cause through the wrapping that StartContext adds around the
      // download error.
      EXPECT_TRUE(kit::Is(st.error(), *c.kind)) << c.name << ": " << st.error().Message();
    }
    // A set whose start failed must close as well. PostStart was not called, so there is no task
    // to wait for.
    ASSERT_TRUE(set->Close());
  }
  ::close(silent);
}

TEST_F(RemoteRuleSetTest, CachedCopyThatNoLongerLoads) {
  UseCache();
  adapter::SavedBinary saved;
  // Two bytes that are no binary rule set, stored with a current time, so age cannot be what makes
  // the copy unusable.
  saved.content = {'{', '}'};
  saved.last_updated = std::chrono::system_clock::now();
  ASSERT_TRUE(cache.SaveRuleSet("t", saved));
  std::shared_ptr<RemoteRuleSet> set;
  // The URL is not asked: the restore fails first, and StartContext returns its error instead of
  // downloading.
  auto st = Start(Remote(Url("first.srs")), set);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix, so the message must begin with this text.
  EXPECT_EQ(st.error().Message().rfind("restore cached rule-set: ", 0), 0u) << st.error().Message();
}

// The roots of a test CA, as the instance's certificate store would give them.
class TestRoots : public adapter::CertificateStore {
 public:
  explicit TestRoots(std::shared_ptr<X509_STORE> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<X509_STORE> Pool() const override { return pool_; }
  std::string Name() const override { return "certificate"; }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }

 private:
  std::shared_ptr<X509_STORE> pool_;
};

TEST_F(RemoteRuleSetTest, HTTPSAndItsRedirects) {
  auto certs = qv::testing::TempDir::Create("remote-tls");
  ASSERT_TRUE(certs);
  const std::string d = certs->Path().string();
  // The URLs below use the address and not a host name, so the certificate has to name the IP.
  auto made = qv::testing::WriteTestCertificates(d, "IP:127.0.0.1");
  ASSERT_TRUE(made) << made.error().Message();
  qv::testing::NginxSite site;
  site.listen_extra = " ssl";
  // Both servers share the www directory, so a file put there by Serve is available over http and
  // https. The two redirects differ in where they lead: stay.srs to a path on the same https
  // server, leave.srs to the plain http one.
  site.server = "    root " + (nginx_->Dir() / "www") + ";\n    ssl_certificate " + d +
                "/srv.pem;\n    ssl_certificate_key " + d + "/srv.key;\n" +
                "    location = /stay.srs { return 302 /tls.srs; }\n" +
                "    location = /leave.srs { return 302 " + Url("tls.srs") + "; }\n";
  auto tls = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(tls) << tls.error().Message();
  Serve("tls.srs", DomainRuleSet("secure.test"));
  std::ifstream ca(d + "/ca.pem");
  auto pool = kit::http::TlsRootsFromPem(
      std::string(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(pool);
  TestRoots roots(*pool);
  // Set before the first Start, so that the download client can verify the server against the test
  // CA.
  services->certificates = qv::testing::Borrowed<adapter::CertificateStore>(roots);

  const std::string base = "https://127.0.0.1:" + std::to_string((*tls)->Port()) + "/";
  // One direct download and one through a redirect that stays on https must end with the same
  // rules.
  for (const char* name : {"tls.srs", "stay.srs"}) {
    std::shared_ptr<RemoteRuleSet> set;
    auto st = Start(Remote(base + name), set);
    ASSERT_TRUE(st) << name << ": " << st.error().Message();
    EXPECT_TRUE(MatchesDomain(*set, "secure.test")) << name;
    ASSERT_TRUE(set->Close());
  }
  // Counted on the plain server just before the refused redirect, so the later comparison shows
  // whether that redirect was followed.
  const size_t plain_before = Requests("tls.srs").size();
  std::shared_ptr<RemoteRuleSet> set;
  auto st = Start(Remote(base + "leave.srs"), set);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("redirect from https to http refused"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(Requests("tls.srs").size(), plain_before);  // the plain URL was never asked
  ASSERT_TRUE(set->Close());
}

// A clock fixed at one moment, as the NTP service would give it.
class FixedClock : public adapter::TimeService {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point Now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

// nghttpd speaks nothing but HTTP/2 over TLS: the set comes over it. The certificate is checked
// at the platform's time: with a clock that says the certificate is not yet valid, the
// download fails.
TEST_F(RemoteRuleSetTest, HTTP2FromNghttpdAtThePlatformsTime) {
  if (!qv::testing::HaveProgram("nghttpd")) GTEST_SKIP() << "needs nghttpd";
  auto certs = qv::testing::TempDir::Create("remote-h2");
  ASSERT_TRUE(certs);
  const std::string d = certs->Path().string();
  auto made = qv::testing::WriteTestCertificates(d, "IP:127.0.0.1");
  ASSERT_TRUE(made) << made.error().Message();
  Serve("h2.srs", DomainRuleSet("h2.test"));
  qv::testing::PeerOptions o;
  o.program = "nghttpd";
  // After the options, nghttpd takes the port, the private key and the certificate in this order.
  o.args = {"-a",     "127.0.0.1",    "-d",          nginx_->Dir() / "www",
            "{port}", d + "/srv.key", d + "/srv.pem"};
  auto h2 = qv::testing::Peer::Start(o);
  ASSERT_TRUE(h2) << h2.error().Message();
  std::ifstream ca(d + "/ca.pem");
  auto pool = kit::http::TlsRootsFromPem(
      std::string(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(pool);
  TestRoots roots(*pool);
  services->certificates = qv::testing::Borrowed<adapter::CertificateStore>(roots);
  const std::string url = "https://127.0.0.1:" + std::to_string((*h2)->Port()) + "/h2.srs";

  std::shared_ptr<RemoteRuleSet> set;
  auto st = Start(Remote(url), set);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << (*h2)->Log();
  EXPECT_TRUE(MatchesDomain(*set, "h2.test"));
  ASSERT_TRUE(set->Close());

  // 24 x 365 x 20 hours is about twenty years back, well before the start of validity of a
  // certificate made in this test.
  FixedClock past(std::chrono::system_clock::now() - std::chrono::hours(24 * 365 * 20));
  // The context already refers to this services object, so the next Start sees the clock without a
  // new context.
  services->time = qv::testing::Borrowed<adapter::TimeService>(past);
  // No cache is in use, so this start has to connect again and cannot restore the earlier
  // download. Server, URL and roots are as before; the clock is the one difference.
  st = Start(Remote(url), set);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("certificate"), std::string::npos) << st.error().Message();
  ASSERT_TRUE(set->Close());
}

// Calls the redirect policy directly, without a server. From https only another https URL may
// follow, on whichever host, and ftp is refused like http. The cases that start from http pass,
// whether they move up to https or stay plain on another host.
TEST(DownloadRedirects, LeavingHTTPSIsRefused) {
  auto policy = adapter::NoDowngradeRedirects();
  struct Case {
    std::string from, to;
    bool ok;
  };
  const Case cases[] = {
      {"https://a.test/x", "https://b.test/y", true},
      {"https://a.test/x", "http://a.test/x", false},
      {"https://a.test/x", "ftp://a.test/x", false},
      {"http://a.test/x", "https://a.test/x", true},
      {"http://a.test/x", "http://b.test/x", true},
  };
  for (const auto& c : cases) {
    // The policy judges a step by two URLs: that of the request about to be sent and that of the
    // response that asked for it.
    kit::http::Request next;
    next.url = c.to;
    kit::http::Response redirect;
    redirect.status = 302;
    redirect.url = c.from;
    auto r = policy(next, redirect, 0);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace pelorix::route::ruleset
