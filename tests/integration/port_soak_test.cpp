// A small soak of the real program's local proxy port: the executable, connected in "mixed" mode
// with the app's default settings, starts under a soft descriptor limit of 1,024 and holds more
// relayed SOCKS5 connections than that allows; new clients are served while they are open, and
// after the close its descriptors return to where they were and it ends cleanly on SIGTERM.
// The large soak (and its figures) is bench/soak/port_soak.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kit/base/sanitizer.h"
#include "tests/support/netns.h"
#include "tests/support/port_soak.h"
#include "tests/support/program.h"
#include "tests/support/relay_load.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace qt = qv::testing;

#if defined(KIT_SANITIZE_ADDRESS)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class PortSoakTest : public ::testing::Test {
 protected:
  // The echo process forks: it starts before any other thread exists. Everything then runs in a
  // namespace of the test's own, so its thousands of loopback connections meet no one else's.
  static void SetUpTestSuite() {
    if (auto why = qt::NetNsUnavailableReason(); !why.empty()) {
      skip_ = why;
      return;
    }
    auto ns = qt::NetNs::Create();
    if (!ns || !qt::EnterNetNs((*ns)->Name())) {
      skip_ = "no network namespace";
      return;
    }
    ns_ = std::move(*ns);
    auto echo = qt::EchoProcess::Start();
    if (!echo) {
      skip_ = "echo server: " + echo.error().Message();
      return;
    }
    echo_ = std::move(*echo);
    // The program runs with its window, as a user runs it, on a private display; the leak
    // checker ignores what the toolkit libraries keep for the process's life.
    display_ = std::make_unique<qt::ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
    if (display_->Display().empty()) skip_ = "Xvfb is not available";
  }
  static void TearDownTestSuite() {
    display_.reset();
    echo_.reset();
    ns_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline std::unique_ptr<qt::NetNs> ns_;
  static inline std::unique_ptr<qt::EchoProcess> echo_;
  static inline std::unique_ptr<qt::ProgramDisplay> display_;
};

TEST_F(PortSoakTest, MoreConnectionsThanTheSoftLimitComeAndGo) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr size_t kConnections = 1500;  // two descriptors each in the program: 3,000 > 1,024
  if (own.rlim_max < 2 * kConnections + 1000) {
    GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " is too low";
  }
  // The client ends are this process's.
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  qt::PortSoakOptions o;
  o.program = qt::ProgramUnderTest(QV_QUORVANTA_BIN);
  o.connections = kConnections;
  o.soft = 1024;
  o.hard = own.rlim_max;
  o.warm_up = 200;
  // Waits, not timing checks: a loaded machine and the sanitizers slow the teardown.
  o.settle_limit = 60s;
  auto f = qt::SoakProgramPort(o, echo_->Port());
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(f) << f.error().Message();

  // The program takes what the hard limit allows.
  EXPECT_EQ(f->limit, static_cast<long>(own.rlim_max));
  EXPECT_EQ(f->relayed, kConnections) << f->failed << " failed";
  EXPECT_EQ(f->exchanged, kConnections);
  EXPECT_TRUE(f->probe_served);
  EXPECT_GE(f->fds_peak, f->fds_base + static_cast<long>(2 * kConnections));
  EXPECT_GE(f->settle_ms, 0) << "descriptors: baseline " << f->fds_base << ", after "
                             << f->fds_after;
  EXPECT_LE(f->fds_after, f->fds_base);
  EXPECT_GE(f->fds_after, 0);
  EXPECT_TRUE(f->served_after);
  if (!kSanitized) {
    // The address sanitizer holds freed memory back for a while: only a plain build's resident
    // memory says anything.
    EXPECT_LE(f->rss_after, f->rss_base + qt::RssSlackKiB(*f));
  }
  EXPECT_EQ(f->exit_status, 0) << f->terminal;
}

}  // namespace
