// The whole program while a QRVN server leaves its set-up unanswered, for every protocol version
// and at each step a plain server can stall: the program stays idle (its CPU time over a stall
// of several seconds is a small fraction of one core), reports the step that stalled, and a
// termination signal ends it in order while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/integration/qrvn_fixture.h"
#include "tests/qrvn-server/stall_server.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using qv::qrvnserver::Stall;
using qv::qrvnserver::StallServer;

constexpr const char* kUUID = "0d6c9a52-3f1e-4b7a-8e2d-5c4b3a291807";
constexpr std::array<uint8_t, 16> kDevice = {7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr const char* kSecret = "stall-test-device-secret";
constexpr std::array<uint8_t, 32> kServerKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct Case {
  const char* name;
  const char* transport;
  // The server; none: V3 over ICMP to loopback, where only the system's own echo replies
  // answer (the tunnel ignores them).
  std::optional<Stall> stall;
  // What the report of the stalled set-up must say.
  const char* stage;
};

const Case kCases[] = {
    {"V1SilentAfterAccept", "QRVN-V1", Stall::kTcpAfterAccept,
     "qrvn: encryption request: read: i/o timeout"},
    {"V2SilentFromTheStart", "QRVN-V2", Stall::kUdpSilent, ": discover mtu: read: i/o timeout"},
    {"V2SilentAfterOpen", "QRVN-V2", Stall::kRakNetAfterOpen, ": connect: i/o timeout"},
    {"V2QuicSilent", "QRVN-V2-QUIC", Stall::kUdpSilent, "quic: handshake timed out"},
    {"V3Unanswered", "QRVN-V3", std::nullopt, "quic: handshake timed out"},
};

// Whether process `pid` has taken SIGTERM (caught and blocked): from then on the signal ends
// it in order.
bool TakesTermination(pid_t pid) {
  std::istringstream status(qv::testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  bool blocked = false, caught = false;
  for (std::string line; std::getline(status, line);) {
    const bool blk = line.rfind("SigBlk:", 0) == 0, cgt = line.rfind("SigCgt:", 0) == 0;
    if (!blk && !cgt) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    (blk ? blocked : caught) = (mask >> (SIGTERM - 1)) & 1;
  }
  return blocked && caught;
}

// User and system CPU time of process `pid` so far, all its threads.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) rest >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class QrvnStallTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    if (c.stall) {
      auto s = StallServer::Start(*c.stall);
      ASSERT_TRUE(s) << s.error().Message();
      server_ = std::move(*s);
    }
    auto dir = qv::testing::TempDir::Create("qv-stall");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto mixed = qv::testing::FreeTcpPort();
    ASSERT_TRUE(mixed);
    const int port = server_ ? server_->Port() : 7;  // V3: the ICMP channel
    const auto doc = qv::testing::qrvn_e2e::QrvnSidecarDocument(
        kUUID, qv::testing::qrvn_e2e::QrvnEntry(c.transport, "127.0.0.1", port, kServerKey, kDevice,
                                                kSecret));
    const auto state = qv::testing::qrvn_e2e::OneProfileState(
        {{"mode", "mixed"}, {"directDns", "local"}, {"mixedPort", *mixed}}, "127.0.0.1", doc);
    ASSERT_TRUE(dir_->WriteFile("data/state.json", state.dump(2)));
  }

  std::string Data() const { return (dir_->Path() / "data").string(); }

  // The set-up is under way: the server has heard from the client (V3, whose server is the
  // system itself: a moment has passed).
  void AwaitSetUp(qv::testing::Program& p) {
    if (!server_) {
      std::this_thread::sleep_for(4s);
      return;
    }
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (p.Running() && std::chrono::steady_clock::now() < limit && server_->Received() == 0) {
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<StallServer> server_;
  std::optional<qv::testing::TempDir> dir_;
};

// `quorvanta --check`: its test of the profile and its connect each wait out the set-up's limit
// without using the processor, and both report the step that stalled.
TEST_P(QrvnStallTest, CheckStaysIdleAndNamesTheStalledStep) {
  const std::string out = (dir_->Path() / "check.out").string();
  qv::testing::Program p(
      qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), {"--check", "--data", Data()}, [out] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO &&
               ::setenv("QUORVANTA_TEST_ENDPOINTS",
                        "connectivity=http://127.0.0.1:9/generate_204;ipecho=http://127.0.0.1:9/ip",
                        1) == 0;
      });
  AwaitSetUp(p);
  // A stall of 5 s, well inside the first set-up's limit.
  std::this_thread::sleep_for(1s);
  const double before = CpuSeconds(p.Pid());
  std::this_thread::sleep_for(5s);
  const double after = CpuSeconds(p.Pid());
  ASSERT_TRUE(p.Running()) << qv::testing::ReadFile(out) << p.Terminal();
  EXPECT_LT(after - before, 1.0) << "CPU seconds over a 5 s stall";
  EXPECT_EQ(p.Wait(90s), 1) << qv::testing::ReadFile(out) << p.Terminal();
  const std::string report = qv::testing::ReadFile(out);
  EXPECT_NE(report.find("url ping (before connect): FAIL"), std::string::npos) << report;
  const auto connect = report.find("connect: QRVN: ");
  ASSERT_NE(connect, std::string::npos) << report;
  EXPECT_NE(report.find(GetParam().stage, connect), std::string::npos) << report;
  EXPECT_EQ(report.find("context deadline exceeded"), std::string::npos) << report;
}

class QrvnStallWindowTest : public QrvnStallTest {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<qv::testing::ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
  }
  static void TearDownTestSuite() { display_.reset(); }
  void SetUp() override {
    if (display_->Display().empty()) GTEST_SKIP() << "Xvfb is not available";
    const std::string instance = "stall-" + std::to_string(::getpid());
    ::setenv("QUORVANTA_INSTANCE", instance.c_str(), 1);
    QrvnStallTest::SetUp();
  }
  static inline std::unique_ptr<qv::testing::ProgramDisplay> display_;
};

// The program connecting at its start (`--connect`) while the server stalls: a termination
// signal ends the connect and then the program in order (status 0), as soon as the window has
// closed (3 s at most, then the disconnect), not after the set-up's limit.
TEST_P(QrvnStallWindowTest, TerminationEndsAStalledConnect) {
  qv::testing::Program p(qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN),
                         {"--data", Data(), "--connect"});
  AwaitSetUp(p);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (p.Running() && !TakesTermination(p.Pid()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(p.Running()) << p.Terminal();
  std::this_thread::sleep_for(1s);
  // The shipped program ends within the 3 s the quit allows its window, and the disconnect
  // that follows them (the connect has ended at once, so that is quick). The sanitizer build's
  // leak checker scans the whole heap as the process ends, which on a busy machine takes
  // seconds more.
  const auto allowed = std::getenv("QV_PROGRAM") ? 5s : 10s;
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  int status = p.Wait(allowed);
  if (status == qv::testing::Program::kRunning) {
    status = p.Wait(60s);
    ADD_FAILURE() << "ended only after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - signalled)
                         .count()
                  << " ms";
  }
  EXPECT_EQ(status, 0) << p.Terminal();
  if (HasFailure()) {
    std::cerr << qv::testing::ReadFile(dir_->Path() / "data" / "cache" / "quorvanta.log");
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stages, QrvnStallTest, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Stages, QrvnStallWindowTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
