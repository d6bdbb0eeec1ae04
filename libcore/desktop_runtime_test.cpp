// The facade end to end: log file and folders, a platform instance with "direct" and "block",
// a request to nginx on loopback counted under "direct", and a stop that leaves nothing behind.
#include "libcore/desktop_runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "libcore/xray_sidecar.h"
#include "pelorix/box/stats.h"
#include "pelorix/common/dialer/dialer.h"
#include "sidecar/assets/assets.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace libcore {
namespace {

// Each entry pairs the descriptor number with its target, such as "7 -> socket:[...]". Two equal
// sets therefore mean the same numbers on the same objects, and a descriptor closed and reopened
// on something else shows up as a difference.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("/proc/", 0) == 0) continue;  // this listing itself
    // A link that cannot be read is kept with the target "?", so the descriptor still counts.
    fds.insert(e.path().filename().string() + " -> " + (ec ? "?" : target.string()));
  }
  return fds;
}

// Takes the kernel's own thread count for this process. The label "Threads:" is 8 characters long,
// so substr(8) leaves the tab and the number, and stoi skips the tab. Without such a line the
// result is -1.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Only the permission bits are kept. A path that cannot be examined gives 0, which fails a
// comparison with 0700 or 0600 instead of ending the test.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The last test searches the log file for lines about the start and about an outbound connection,
// so a stricter log level here would make it fail.
constexpr const char* kConfig =
    R"({"log":{"level":"info","timestamp":true},)"
    R"("outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],)"
    R"("route":{"final":"direct"}})";

// The suite shares one folder and one InitDesktopCore call, and the desktop state is process-wide.
// Each test must therefore leave nothing running, or the next start is refused with "already
// running".
class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-core"));
    InitDesktopCore(*dir_ / "cache", *dir_ / "assets", *dir_ / "assets", true);
  }
  static void TearDownTestSuite() {
    (void)StopDesktop();
    // The folder object goes only after the stop, because the log file and the working folder lie
    // inside it.
    delete dir_;
  }
  static qv::testing::TempDir* dir_;
};
qv::testing::TempDir* DesktopTest::dir_ = nullptr;

TEST_F(DesktopTest, InitMakesFoldersLogFileAndWorkingFolder) {
  EXPECT_EQ(Mode(*dir_ / "cache"), 0700);
  EXPECT_EQ(Mode(*dir_ / "assets"), 0700);
  EXPECT_EQ(Mode(*dir_ / "cache/no_backup"), 0700);
  EXPECT_EQ(Mode(*dir_ / "cache/quorvanta.log"), 0600);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(*dir_ / "cache/no_backup"));
  // The join with / binds tighter than +, so the expected value is the assets path with one slash
  // appended. Callers can add a file name to it directly.
  EXPECT_EQ(GeoAssetsDir(), *dir_ / "assets" + "/");
}

// Loading the facade has switched the default dialer's network-strategy path off.
TEST(DesktopFacadeTest, NetworkStrategyPathIsOff) {
  EXPECT_TRUE(pelorix::common::dialer::NetworkStrategyDisabled.load());
}

TEST_F(DesktopTest, RefusalsAndVersion) {
  // The sidecar text is valid JSON here, so the message shows that an empty main configuration is
  // what gets reported.
  auto empty = StartDesktop("", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty Pelorix config");

  // An unknown outbound type is caught while decoding. Only the start of the message is compared,
  // since the rest comes from the decoder.
  auto bad = StartDesktop(R"({"outbounds":[{"type":"quic","tag":"q"}]})", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode config: ", 0), 0u) << bad.error().Message();
  EXPECT_FALSE(IsDesktopRunning());

  // A sidecar configuration the engine refuses starts nothing.
  auto sidecar = StartDesktop(kConfig, R"({"outbounds":[]})");
  ASSERT_FALSE(sidecar);
  EXPECT_EQ(sidecar.error().Message(), "sidecar: the document has no outbounds");
  EXPECT_FALSE(IsDesktopRunning());
  // Every sidecar start points the engine's asset location at the geo assets folder.
  ASSERT_NE(std::getenv(sidecar::kAssetLocationVariable), nullptr);
  // The variable holds the folder without the trailing slash that GeoAssetsDir() adds.
  EXPECT_EQ(std::string(std::getenv(sidecar::kAssetLocationVariable)), *dir_ / "assets");

  // Stopping with nothing running succeeds, however often it is repeated, and counters then read 0
  // rather than failing.
  EXPECT_TRUE(StopDesktop());
  EXPECT_TRUE(StopDesktop());
  EXPECT_EQ(DesktopQueryStats("proxy", "uplink"), 0);

  auto v = VersionBox();
  EXPECT_EQ(v.rfind("Pelorix: 1.12.19-varko-1\n", 0), 0u);
  // The prefix checked above already contains one line break, so a second full line would raise
  // the count to 2.
  EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 1);
}

// The DNS server is given by name and nothing in the configuration says how to resolve that name.
// The check must recognise the error object itself: a new error built from the same text does not
// match.
TEST_F(DesktopTest, DnsServerByNameWithoutResolverIsRecognisedByItsIdentity) {
  auto st =
      StartDesktop(R"({"dns":{"servers":[{"type":"udp","tag":"remote","server":"dns.example"}]},)"
                   R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})",
                   "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMissingDomainResolver(st.error())) << st.error().Message();
  EXPECT_FALSE(IsMissingDomainResolver(kit::Error(st.error().Message())));  // not by its text
  EXPECT_FALSE(IsDesktopRunning());
}

// Throws from Start instead of returning a failed status, which sends the exception to the guard
// around the sidecar start.
class ThrowingSidecar final : public SidecarEngine {
 public:
  kit::Status Start(const std::string&, const sidecar::Credentials&) override {
    throw std::runtime_error("engine exploded");
  }
  kit::Status Stop() override { return kit::Ok(); }
};

TEST_F(DesktopTest, GuardTurnsAnEscapingExceptionIntoAnError) {
  SetSidecarEngine(std::make_shared<ThrowingSidecar>());
  auto st = StartDesktop(kConfig, "{}");
  // The engine is process-wide, so it is taken out before the first ASSERT. A failed ASSERT leaves
  // the test at once and would otherwise keep the throwing engine in place for later tests.
  SetSidecarEngine(nullptr);
  ASSERT_FALSE(st);
  const std::string& m = st.error().Message();
  EXPECT_EQ(m.rfind("StartXraySidecar panic: engine exploded\n", 0), 0u) << m;
  // Something must follow the first line of the message; its content is not compared.
  EXPECT_GT(m.size(), std::string("StartXraySidecar panic: engine exploded\n").size());
  EXPECT_FALSE(IsDesktopRunning());
}

TEST_F(DesktopTest, DirectTrafficIsCountedAndStopLeavesNothingBehind) {
  if (!qv::testing::HaveProgram("nginx")) GTEST_SKIP() << "needs nginx";
  qv::testing::NginxSite site;
  site.server = "    location / { return 200 'hello from nginx'; }\n";
  auto nginx = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(nginx) << nginx.error().Message();

  // Process-wide parts that outlive every instance (the loops with their reactor, the timer
  // thread) start before the baseline: one plain connection to nginx per loop wakes them.
  // The timer thread starts with the first scheduled timer.
  {
    auto clock = kit::async::SystemClock::Get();
    // Scheduling is enough to start the thread. The timer lies an hour ahead and is cancelled at
    // once, so its empty callback has no part in the test.
    clock->Cancel(clock->Schedule(clock->Now() + std::chrono::hours(1), [] {}));
  }
  auto& rt = kit::async::Runtime::Global();
  for (size_t i = 0; i < rt.Size(); ++i) {
    auto warm = kit::async::RunSync(
        kit::async::Context::Background(),
        [&]() -> kit::async::Task<kit::Status> {
          KIT_CO_ASSIGN_OR_RETURN(
              auto c, co_await kit::net::DialTcp(
                          kit::async::Context::Background(),
                          kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), (*nginx)->Port())));
          c->Close();
          co_return kit::Ok();
        },
        rt.ExecutorAt(i));
    ASSERT_TRUE(warm) << warm.error().Message();
  }
  // Taken after nginx and the warm-up connections, and compared for exact equality after the stop.
  // Anything started later that stays open or keeps running makes the test fail.
  const auto fds_before = OpenDescriptors();
  const int threads_before = Threads();

  ASSERT_TRUE(StartDesktop(kConfig, "")) << "start";
  EXPECT_TRUE(IsDesktopRunning());
  // The refused second start must leave the first instance working, since the traffic below goes
  // through it.
  auto again = StartDesktop(kConfig, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already running");
  EXPECT_EQ(DesktopQueryStats("direct", "uplink"), 0);
  EXPECT_EQ(DesktopQueryStats("nothing", "downlink"), 0);

  auto instance = DesktopInstance();
  ASSERT_NE(instance, nullptr);
  // "Connection: close" makes nginx end the connection after its reply, which is what ends the
  // read loop below. The length of this text is also the expected uplink count.
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t received = 0;
  auto st = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Status> {
        KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await pelorix::box::DialContext(
                                               kit::async::Context::Background(), instance->Box(),
                                               instance->StatsTracker(), "tcp",
                                               "127.0.0.1:" + std::to_string((*nginx)->Port())));
        KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(request))));
        std::string body;
        std::vector<std::byte> buf(4096);
        for (;;) {
          auto n = co_await conn->Read(buf);
          // End of stream and a real read error both end the loop. The search for the greeting
          // afterwards decides whether the reply arrived.
          if (!n) break;
          body.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        conn->Close();
        // This is a raw TCP connection, so the count covers the response head as well as the body,
        // just as the downlink counter does.
        received = body.size();
        if (body.find("hello from nginx") == std::string::npos) co_return kit::Fail(body);
        co_return kit::Ok();
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(DesktopQueryStats("direct", "uplink"), static_cast<int64_t>(request.size()));
  EXPECT_EQ(DesktopQueryStats("direct", "downlink"), static_cast<int64_t>(received));
  EXPECT_EQ(DesktopQueryStats("direct", "downlink"), 0);  // read since the previous reading
  EXPECT_EQ(DesktopQueryStats("proxy", "uplink"), 0);
  // This reference would keep the instance object alive beyond the stop and could disturb the
  // comparisons that follow.
  instance.reset();

  ASSERT_TRUE(StopDesktop());
  EXPECT_FALSE(IsDesktopRunning());
  EXPECT_EQ(MainInstance(), nullptr);
  EXPECT_EQ(OpenDescriptors(), fds_before);
  EXPECT_EQ(Threads(), threads_before);

  // Both renderings of the platform's lines reach the log file.
  std::ifstream log(*dir_ / "cache/quorvanta.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Pelorix started ("), std::string::npos);
  EXPECT_NE(text.find("outbound connection to 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace libcore
