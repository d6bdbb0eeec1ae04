// The window over a long life under Xvfb: the page comes back when its web process dies, the web
// process ends with the program even while the page is busy, and a hidden window runs on for
// well past the first garbage collections of the script engine (which ended sanitizer builds).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ReadFile;
using qv::testing::CountOf;

// The word after the command name in /proc/<pid>/stat: R, S, Z...; nothing once it has gone.
std::optional<char> ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool Gone(pid_t pid) {
  auto state = ProcessState(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// The page's web processes: children of `parent` running WebKit's web process.
std::vector<pid_t> WebProcesses(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// After the bridge script: logs "booted" once the page has answered a call.
constexpr const char* kBootProbe = R"JS((async () => {
  const post = (m) => window.webkit.messageHandlers.qvprobe.postMessage(m);
  for (let i = 0; i < 600 && !window.quorvanta; i++) await new Promise((r) => setTimeout(r, 50));
  const v = await window.quorvanta.GetView();
  post('log:booted ' + v.version);
})();
)JS";

// The same, then the page runs a script that never ends, so that its process answers nothing.
constexpr const char* kBusyProbe = R"JS((async () => {
  const post = (m) => window.webkit.messageHandlers.qvprobe.postMessage(m);
  for (let i = 0; i < 600 && !window.quorvanta; i++) await new Promise((r) => setTimeout(r, 50));
  await window.quorvanta.GetView();
  await post('log:busy');
  for (;;) {}
})();
)JS";

class WindowLifeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<qv::testing::ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (display_->Display().empty()) GTEST_SKIP() << "Xvfb is not available";
    dir_.emplace(*qv::testing::TempDir::Create("qv-window-life"));
    fs::create_directories(dir_->Path() / "home/run");
    ::chmod((dir_->Path() / "home/run").c_str(), 0700);
  }

  fs::path Data() const { return dir_->Path() / "data"; }
  fs::path ProbeOut() const { return dir_->Path() / "probe.out"; }
  std::string Log() const { return ReadFile(Data() / "cache" / "quorvanta.log"); }

  // The program with the page running `probe`, in a home and an instance of this test's own.
  std::unique_ptr<qv::testing::Program> Start(const std::string& probe,
                                              std::vector<std::string> extra = {}) {
    EXPECT_TRUE(dir_->WriteFile("probe.js", probe));
    std::vector<std::string> args = {"--data", Data().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string home = dir_->Path() / "home";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_RUNTIME_DIR", home + "/run"},
        {"NO_AT_BRIDGE", "1"},
        {"QUORVANTA_GPU", "0"},
        {"QUORVANTA_INSTANCE", "window-life-" + std::to_string(::getpid())},
        {"QV_WEBVIEW_PROBE", dir_->Path() / "probe.js"},
        {"QV_WEBVIEW_PROBE_OUT", ProbeOut().string()},
    };
    return std::make_unique<qv::testing::Program>(QV_QUORVANTA_BIN, args, [env] {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      return true;
    });
  }

  // The probe has written `line` `times` times, while the program runs.
  bool WaitProbe(qv::testing::Program& p, const std::string& line, size_t times,
                 std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && p.Running()) {
      if (CountOf(ReadFile(ProbeOut()), line + "\n") >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string Details(qv::testing::Program& p) {
    return "probe:\n" + ReadFile(ProbeOut()) + "terminal:\n" + p.Terminal() + "log:\n" + Log();
  }

  static inline std::unique_ptr<qv::testing::ProgramDisplay> display_;
  std::optional<qv::testing::TempDir> dir_;
};

// The web process is killed as a crash would end it: the page is loaded again in a new one and
// answers calls, the log says so, and the program ends as usual.
TEST_F(WindowLifeTest, PageComesBackAfterItsWebProcessDies) {
  auto p = Start(kBootProbe);
  // Generous: under the sanitizers on a loaded machine the web view takes long to settle.
  ASSERT_TRUE(WaitProbe(*p, "booted 0.2.3", 1, 180s)) << Details(*p);
  const std::vector<pid_t> before = WebProcesses(p->Pid());
  ASSERT_EQ(before.size(), 1u) << Details(*p);
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);

  EXPECT_TRUE(WaitProbe(*p, "booted 0.2.3", 2, 120s)) << Details(*p);
  const std::vector<pid_t> after = WebProcesses(p->Pid());
  ASSERT_EQ(after.size(), 1u) << Details(*p);
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(CountOf(Log(), "window: the page's web process crashed; loading the page again\n"), 1u)
      << Details(*p);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << Details(*p);
}

// A page that runs a script for ever keeps its process busy: when the program ends, that process
// ends too instead of running on without it.
TEST_F(WindowLifeTest, WebProcessEndsWithTheProgramWhileThePageIsBusy) {
  auto p = Start(kBusyProbe, {"--hidden"});
  ASSERT_TRUE(WaitProbe(*p, "busy", 1, 180s)) << Details(*p);
  const std::vector<pid_t> web = WebProcesses(p->Pid());
  ASSERT_EQ(web.size(), 1u) << Details(*p);

  p->Signal(SIGTERM);
  // The limit leaves room for the leak check the address sanitizer runs at exit.
  ASSERT_EQ(p->Wait(30s), 0) << Details(*p);
  // It was killed before the program ended (here it only has to be reaped); left to itself it
  // would run on until a watchdog of its own ends it, many seconds later.
  for (int i = 0; i < 20 && !Gone(web[0]); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Gone(web[0])) << "web process " << web[0] << " is still "
                            << ProcessState(web[0]).value_or('?') << "\n"
                            << Details(*p);
  if (!Gone(web[0])) ::kill(web[0], SIGKILL);
}

// The script engine collects its garbage a few seconds after the page has settled, and then
// again from time to time: a hidden window runs on well past that, without a sanitizer report.
TEST_F(WindowLifeTest, HiddenWindowRunsLong) {
  auto p = Start(kBootProbe, {"--hidden"});
  ASSERT_TRUE(WaitProbe(*p, "booted 0.2.3", 1, 180s)) << Details(*p);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && p->Running()) {
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(p->Running()) << Details(*p);
  EXPECT_EQ(Log().find("runtime error"), std::string::npos) << Details(*p);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << Details(*p);
}

}  // namespace
