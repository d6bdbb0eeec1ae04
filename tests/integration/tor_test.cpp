// The "tor" outbound with Debian's tor inside a whole platform instance. A Tor circuit needs the
// Internet, which tests do not have, so the outbound's dialer here ends at a "block" outbound:
// tor starts with a private data directory, is configured through its control port, sends its
// relay connections through the outbound's upstream proxy, and the bootstrap ends with tor's
// warning. The upstream proxy serves only the credentials made for it.
#include "pelorix/protocol/tor/tor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/async/runtime.h"
#include "libcore/desktop_runtime.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/protocol/block/block.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/program.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::ProxyInstance;

const auto kRegistries = qv::testing::RegistriesWith(
    {&pelorix::protocol::tor::RegisterOutbound, &pelorix::protocol::block::RegisterOutbound});

// A tor outbound whose own connections end at a block outbound; `fields` are added as they are.
std::string Outbounds(const std::string& fields) {
  return R"({"type":"block","tag":"nowhere"},{"type":"tor","tag":"proxy","detour":"nowhere")" +
         (fields.empty() ? "" : "," + fields) + "}";
}

class TorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::HaveProgram("tor")) GTEST_SKIP() << "needs tor";
    auto dir = qv::testing::TempDir::Create("qv-tor");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  fs::path Dir() const { return dir_->Path(); }

  std::optional<qv::testing::TempDir> dir_;
};

// With its data directory given: the torrc there is kept as it is, tor starts, takes its upstream
// proxy (a torrc entry naming another one is ignored), sends its relay connections through it,
// and without a way out the bootstrap ends at its time limit with tor's warning.
TEST_F(TorTest, BootstrapWithoutNetworkEndsWithTorsWarning) {
  const fs::path data = Dir() / "data";
  fs::create_directories(data);
  std::ofstream(data / "torrc") << "# kept\n";
  auto instance = ProxyInstance::Start(
      Outbounds(R"("data_directory":")" + data.string() +
                R"(","torrc":{"Socks5Proxy":"192.0.2.1:1","ConnectionPadding":"0"})"),
      kRegistries, false);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto* tor = dynamic_cast<pelorix::protocol::tor::Outbound*>((*instance)->Proxy().get());
  ASSERT_NE(tor, nullptr);
  constexpr auto kLimit = std::chrono::seconds(15);
  tor->SetBootstrapTimeout(kLimit);
  const auto started = std::chrono::steady_clock::now();
  auto st = (*instance)->Box().Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().find("Failing bootstrapping, Tor warning: ") !=
              std::string::npos)
      << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + std::chrono::seconds(10));
  std::ifstream torrc(data / "torrc");
  std::stringstream text;
  text << torrc.rdbuf();
  EXPECT_EQ(text.str(), "# kept\n");
  // tor kept its state there.
  EXPECT_TRUE(fs::exists(data / "cached-certs") || fs::exists(data / "state") ||
              fs::exists(data / "lock"));
}

// A torrc option tor does not know fails the start, naming it; with no data directory, tor runs
// in a temporary one under TMPDIR, which is gone once the outbound has closed.
TEST_F(TorTest, RejectedOptionAndTemporaryDataDirectory) {
  const fs::path tmp = Dir() / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto instance =
      ProxyInstance::Start(Outbounds(R"("torrc":{"QvNoSuchOption":"1"})"), kRegistries, false);
  if (saved.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = (*instance)->Box().Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("set QvNoSuchOption=1: 552 "), std::string::npos)
      << st.error().Message();
  instance->reset();
  // tor is reaped and its folder removed in the background.
  bool empty = false;
  for (int i = 0; i < 100 && !empty; ++i) {
    empty = fs::is_empty(tmp);
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty);
}

// Talks SOCKS5 to 127.0.0.1:`port`: offers `method` (0: none, 2: user name and password) and,
// for 2, sends `user` and `password`. Returns the bytes the listener answered.
std::string SocksGreeting(uint16_t port, uint8_t method, const std::string& user = "",
                          const std::string& password = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out = {5, 1, static_cast<char>(method)};
  if (method == 2) {
    out += std::string{1, static_cast<char>(user.size())} + user +
           std::string(1, static_cast<char>(password.size())) + password;
  }
  (void)::write(fd, out.data(), out.size());
  std::string got;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() >= (method == 2 ? 4u : 2u)) break;
  }
  ::close(fd);
  return got;
}

// The upstream proxy only serves the credentials made for this outbound.
TEST(TorProxyListenerTest, ServesOnlyItsOwnCredentials) {
  auto instance = ProxyInstance::Start(Outbounds(""), kRegistries, false);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto* tor = dynamic_cast<pelorix::protocol::tor::Outbound*>((*instance)->Proxy().get());
  ASSERT_NE(tor, nullptr);
  const auto& proxy = tor->Proxy();
  EXPECT_EQ(proxy->Username().size(), 128u);
  EXPECT_EQ(proxy->Password().size(), 128u);
  EXPECT_NE(proxy->Username(), proxy->Password());
  ASSERT_TRUE(proxy->Start(kit::async::Runtime::Global().ExecutorAt(0)));
  const uint16_t port = proxy->Port();
  ASSERT_NE(port, 0);
  // No authentication offered: no acceptable method.
  EXPECT_EQ(SocksGreeting(port, 0), std::string("\x05\xff", 2));
  // A wrong password: refused.
  const std::string wrong = SocksGreeting(port, 2, proxy->Username(), "x");
  ASSERT_GE(wrong.size(), 4u);
  EXPECT_NE(wrong[3], 0);
  // Its own credentials: accepted.
  EXPECT_EQ(SocksGreeting(port, 2, proxy->Username(), proxy->Password()),
            std::string("\x05\x02\x01\x00", 4));
  proxy->Close();
}

// A process number that no process has any more.
pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A folder as tor's temporary data directory of this program looks: the marker naming `pid`
// (as started at boot tick 1, which no process now running has) and some content.
void MakeDataDir(const fs::path& dir, pid_t pid) {
  fs::create_directories(dir / "keys");
  std::ofstream(dir / "keys" / "secret_id_key") << "x";
  std::ofstream(dir / "state") << "x";
  std::ofstream(dir / pelorix::protocol::tor::kTempMarker) << pid << " 1\n";
}

std::vector<std::string> DataDirs(const fs::path& base) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("data-dir-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only folders this program made, whose maker is gone, go; nothing is reached through a link,
// and what a link in a removed folder names stays.
TEST_F(TorTest, LeftoverDataDirectoriesOfThisProgramOnly) {
  const fs::path base = Dir() / "tmp";
  const fs::path outside = Dir() / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  const pid_t gone = GonePid();

  MakeDataDir(base / "data-dir-gone", gone);
  fs::create_symlink(outside / "keep", base / "data-dir-gone" / "link");
  fs::create_directory_symlink(outside, base / "data-dir-gone" / "keys" / "linked-folder");
  // The maker runs (this process, with its real start time).
  fs::create_directories(base / "data-dir-running");
  {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string f;
    for (int i = 3; i <= 22; ++i) fields >> f;
    std::ofstream(base / "data-dir-running" / pelorix::protocol::tor::kTempMarker)
        << ::getpid() << " " << f << "\n";
  }
  // No marker: not known to be this program's.
  fs::create_directories(base / "data-dir-unmarked");
  // Another name.
  MakeDataDir(base / "other-gone", gone);
  // A link to a folder that looks like a leftover.
  MakeDataDir(outside / "target", gone);
  fs::create_directory_symlink(outside / "target", base / "data-dir-link");
  // The marker is a link.
  fs::create_directories(base / "data-dir-marker-link");
  std::ofstream(outside / "marker") << gone << " 1\n";
  fs::create_symlink(outside / "marker",
                     base / "data-dir-marker-link" / pelorix::protocol::tor::kTempMarker);
  // Another user's folder.
  MakeDataDir(base / "data-dir-nobody", gone);
  for (const auto& e : fs::recursive_directory_iterator(base / "data-dir-nobody")) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::lchown((base / "data-dir-nobody").c_str(), 65534, 65534), 0);

  EXPECT_EQ(pelorix::protocol::tor::RemoveLeftoverDataDirs(base.string()), 1);
  EXPECT_EQ(DataDirs(base),
            (std::vector<std::string>{"data-dir-link", "data-dir-marker-link", "data-dir-nobody",
                                      "data-dir-running", "data-dir-unmarked"}));
  EXPECT_TRUE(fs::exists(base / "other-gone" / "state"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(outside / "target" / "keys" / "secret_id_key"));
  EXPECT_TRUE(fs::exists(outside / "marker"));
}

// TMPDIR set to `dir` while the object lives.
class TmpDirEnv {
 public:
  explicit TmpDirEnv(const fs::path& dir) {
    const char* old = std::getenv("TMPDIR");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirEnv() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Stopping the tunnel while tor waits for its bootstrap ends the start at once (not at the
// bootstrap's limit), and tor and its temporary folder go; the start removed the folder that a
// killed run had left, and each step of the bootstrap reached the observer.
TEST_F(TorTest, StopDuringBootstrapEndsTheStart) {
  const fs::path tmp = Dir() / "tmp";
  fs::create_directories(tmp);
  MakeDataDir(tmp / "data-dir-killed", GonePid());
  std::atomic<int> steps{0};
  libcore::SetTorBootstrapObserver([&steps](int, const std::string&) { ++steps; });
  kit::Status started;
  std::atomic<bool> returned{false};
  const std::string config = R"({"log":{"level":"error"},"outbounds":[)" + Outbounds("") +
                             R"(],"route":{"final":"proxy"}})";
  std::thread start;
  {
    TmpDirEnv env(tmp);
    start = std::thread([&] {
      started = libcore::StartDesktop(config, "");
      returned = true;
    });
    for (int i = 0; i < 600 && steps == 0 && !returned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (returned) {
    start.join();
    libcore::SetTorBootstrapObserver(nullptr);
    (void)libcore::StopDesktop();
    FAIL() << "the start ended by itself: "
           << (started ? std::string("ok") : started.error().Message());
  }
  EXPECT_GT(steps.load(), 0);
  const std::vector<std::string> running = DataDirs(tmp);
  EXPECT_EQ(running.size(), 1u);
  for (const auto& name : running) {
    EXPECT_NE(name, "data-dir-killed");
    EXPECT_TRUE(fs::exists(tmp / name / pelorix::protocol::tor::kTempMarker));
  }

  const auto stop = std::chrono::steady_clock::now();
  EXPECT_TRUE(libcore::StopDesktop());
  start.join();
  // Far below the bootstrap's own limit of minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(30));
  EXPECT_FALSE(started);
  EXPECT_FALSE(libcore::IsDesktopRunning());
  libcore::SetTorBootstrapObserver(nullptr);
  bool empty = false;
  for (int i = 0; i < 200 && !empty; ++i) {
    empty = DataDirs(tmp).empty();
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty);
}

// The whole program's self-check with a tor profile in a network namespace that has only
// loopback: it prints tor's bootstrap steps as they come; a run killed meanwhile leaves its
// temporary folder, which the next run removes.
TEST_F(TorTest, SelfCheckShowsBootstrapAndTheNextRunRemovesAKilledRunsFolder) {
  for (const char* p : {"unshare", "ip"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  const std::string program = qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN);
  const fs::path data = Dir() / "data";
  const fs::path tmp = Dir() / "tmp";
  fs::create_directories(data);
  fs::create_directories(tmp);
  std::ofstream(data / "state.json")
      << R"({"settings":{"mode":"mixed"},"settingsRev":6,"profiles":[{"id":"t1","name":"tor",)"
         R"("type":"tor","server":"","port":0,"outbound":{"type":"tor"}}],)"
         R"("subscriptions":[],"selectedId":"t1"})";

  // Runs the check until it has printed a bootstrap step (or ended), then kills it; its output.
  auto run_and_kill = [&]() -> std::string {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::setenv("QUORVANTA_TEST_ENDPOINTS",
               "connectivity=http://127.0.0.1:9/generate_204;ipecho=http://127.0.0.1:9/ip", 1);
      // A namespace of processes as well, so that killing the program ends tor with it.
      ::execlp("unshare", "unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child",
               "sh", "-c", "ip link set lo up && exec \"$0\" --check --data \"$1\"",
               program.c_str(), data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (out.find("tor: bootstrapped ") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return out;
  };

  const std::string first = run_and_kill();
  EXPECT_NE(first.find("tor: bootstrapped 0%\n"), std::string::npos) << first;
  const std::vector<std::string> left = DataDirs(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(tmp / left[0] / pelorix::protocol::tor::kTempMarker));

  const std::string second = run_and_kill();
  EXPECT_NE(second.find("tor: bootstrapped "), std::string::npos) << second;
  const std::vector<std::string> now = DataDirs(tmp);
  EXPECT_EQ(std::count(now.begin(), now.end(), left[0]), 0);
}

// The children of `parent` whose command is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (stat.substr(open + 1, close - open - 1) == name && rest >> state >> ppid &&
        ppid == parent) {
      found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return found;
}

// Whether the process `pid` has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// The whole program with its window, connecting at start to a tor profile in a network namespace
// that has only loopback, so that no relay ever answers and the bootstrap never completes:
// SIGTERM `after` the bootstrap's first step ends the program, and tor with it, within 3 s, and
// tor's temporary folder is gone. The window's close disconnects, which ends the start under
// way at once; what the program may still wait for at its end (background tasks on the
// network, such as the update check that begins 15 s in, and tor's end) is bounded within that.
void TerminateDuringBootstrap(const fs::path& base, std::chrono::milliseconds after) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  qv::testing::ProgramDisplay display(QV_LSAN_SUPPRESSIONS);
  if (display.Display().empty()) GTEST_SKIP() << "Xvfb is not available";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const std::string instance = "tor-term-" + std::to_string(::getpid());
  const fs::path data = base / "data";
  const fs::path tmp = base / "tmp";
  fs::create_directories(data);
  fs::create_directories(tmp);
  std::ofstream(data / "state.json")
      << R"({"settings":{"mode":"mixed"},"settingsRev":6,"profiles":[{"id":"t1","name":"tor",)"
         R"("type":"tor","server":"","port":0,"outbound":{"type":"tor"}}],)"
         R"("subscriptions":[],"selectedId":"t1"})";
  const fs::path log = data / "cache" / "quorvanta.log";
  const std::string netns = (*ns)->Name();
  qv::testing::Program program(qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN),
                               {"--data", data.string(), "--connect"}, [&] {
                                 ::setenv("QUORVANTA_INSTANCE", instance.c_str(), 1);
                                 ::setenv("TMPDIR", tmp.c_str(), 1);
                                 return qv::testing::EnterNetNs(netns);
                               });
  // Bootstrapping: the log shows tor's first step, and tor runs.
  std::vector<pid_t> tor;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (program.Running() && std::chrono::steady_clock::now() < limit) {
    std::error_code ec;
    if (fs::exists(log, ec) &&
        qv::testing::ReadFile(log).find("tor: bootstrapped ") != std::string::npos) {
      tor = ChildrenNamed(program.Pid(), "tor");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(tor.size(), 1u) << program.Terminal();
  std::this_thread::sleep_for(after);
  ASSERT_TRUE(program.Running()) << program.Terminal();
  ASSERT_FALSE(Ended(tor[0]));
  // Still waiting for the bootstrap.
  ASSERT_EQ(qv::testing::ReadFile(log).find("connect at start failed"), std::string::npos)
      << qv::testing::ReadFile(log);
  ASSERT_EQ(DataDirs(tmp).size(), 1u);

  const auto signalled = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  const int status = program.Wait(std::chrono::seconds(3));
  EXPECT_EQ(status, 0) << "after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - signalled)
                              .count()
                       << " ms\n"
                       << program.Terminal() << qv::testing::ReadFile(log);
  // The program is gone, and with it tor and its folder.
  EXPECT_TRUE(Ended(tor[0]));
  EXPECT_TRUE(DataDirs(tmp).empty());
  if (status == qv::testing::Program::kRunning) (void)program.Wait(std::chrono::seconds(30));
}

TEST_F(TorTest, TerminationEarlyInTheBootstrapEndsTheWindowProgramAndTor) {
  TerminateDuringBootstrap(Dir(), std::chrono::milliseconds(500));
}

// Past 20 s the program has begun background work on the network of its own (the update check):
// it is not waited for.
TEST_F(TorTest, TerminationLateInTheBootstrapEndsTheWindowProgramAndTor) {
  TerminateDuringBootstrap(Dir(), std::chrono::seconds(22));
}

// `--check` with a tor profile in a namespace with only loopback: SIGTERM during the profile
// test's bootstrap or the connect's ends the check, tor and its folder within 3 s.
void TerminateCheck(const fs::path& base, std::chrono::milliseconds after) {
  for (const char* p : {"unshare", "ip"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const fs::path data = base / "data";
  const fs::path tmp = base / "tmp";
  fs::create_directories(data);
  fs::create_directories(tmp);
  std::ofstream(data / "state.json")
      << R"({"settings":{"mode":"mixed"},"settingsRev":6,"profiles":[{"id":"t1","name":"tor",)"
         R"("type":"tor","server":"","port":0,"outbound":{"type":"tor"}}],)"
         R"("subscriptions":[],"selectedId":"t1"})";
  const std::string netns = (*ns)->Name();
  const std::string out = (base / "check.out").string();
  qv::testing::Program program(
      qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), {"--check", "--data", data.string()}, [&] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO &&
               ::setenv("TMPDIR", tmp.c_str(), 1) == 0 &&
               ::setenv("QUORVANTA_TEST_ENDPOINTS",
                        "connectivity=http://127.0.0.1:9/generate_204;ipecho=http://127.0.0.1:9/ip",
                        1) == 0 &&
               qv::testing::EnterNetNs(netns);
      });
  std::vector<pid_t> tor;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (program.Running() && tor.empty() && std::chrono::steady_clock::now() < limit) {
    if (qv::testing::ReadFile(out).find("tor: bootstrapped ") != std::string::npos) {
      tor = ChildrenNamed(program.Pid(), "tor");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(tor.size(), 1u) << qv::testing::ReadFile(out) << program.Terminal();
  std::this_thread::sleep_for(after);
  ASSERT_TRUE(program.Running()) << qv::testing::ReadFile(out) << program.Terminal();
  const std::vector<pid_t> now = ChildrenNamed(program.Pid(), "tor");
  const auto signalled = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  const int status = program.Wait(std::chrono::seconds(3));
  EXPECT_NE(status, qv::testing::Program::kRunning)
      << "after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               signalled)
             .count()
      << " ms\n"
      << qv::testing::ReadFile(out) << program.Terminal();
  for (pid_t pid : now) EXPECT_TRUE(Ended(pid));
  EXPECT_TRUE(Ended(tor[0]));
  EXPECT_TRUE(DataDirs(tmp).empty());
  if (status == qv::testing::Program::kRunning) (void)program.Wait(std::chrono::seconds(30));
}

TEST_F(TorTest, TerminationDuringTheChecksProfileTestEndsTorAndItsFolder) {
  TerminateCheck(Dir(), std::chrono::seconds(1));
}

// The profile test ends at its limit (8 s) however long tor's bootstrap would take; then the
// check's connect bootstraps.
TEST_F(TorTest, TerminationDuringTheChecksConnectEndsTorAndItsFolder) {
  TerminateCheck(Dir(), std::chrono::seconds(12));
}

// The check's profile test gives up at its limit instead of waiting for the whole bootstrap:
// it reports within seconds, while tor still bootstraps for the connect.
TEST_F(TorTest, ChecksProfileTestEndsAtItsLimit) {
  for (const char* p : {"unshare", "ip"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const fs::path data = Dir() / "data";
  const fs::path tmp = Dir() / "tmp";
  fs::create_directories(data);
  fs::create_directories(tmp);
  std::ofstream(data / "state.json")
      << R"({"settings":{"mode":"mixed"},"settingsRev":6,"profiles":[{"id":"t1","name":"tor",)"
         R"("type":"tor","server":"","port":0,"outbound":{"type":"tor"}}],)"
         R"("subscriptions":[],"selectedId":"t1"})";
  const std::string netns = (*ns)->Name();
  const std::string out = (Dir() / "check.out").string();
  qv::testing::Program program(
      qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), {"--check", "--data", data.string()}, [&] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO &&
               ::setenv("TMPDIR", tmp.c_str(), 1) == 0 &&
               ::setenv("QUORVANTA_TEST_ENDPOINTS",
                        "connectivity=http://127.0.0.1:9/generate_204;ipecho=http://127.0.0.1:9/ip",
                        1) == 0 &&
               qv::testing::EnterNetNs(netns);
      });
  const auto started = std::chrono::steady_clock::now();
  const auto limit = started + std::chrono::seconds(60);
  while (program.Running() && std::chrono::steady_clock::now() < limit &&
         qv::testing::ReadFile(out).find("url ping (before connect): ") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string report = qv::testing::ReadFile(out);
  EXPECT_NE(report.find("url ping (before connect): FAIL"), std::string::npos) << report;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << report;
  program.Signal(SIGTERM);
  EXPECT_NE(program.Wait(std::chrono::seconds(3)), qv::testing::Program::kRunning);
  EXPECT_TRUE(DataDirs(tmp).empty());
}

}  // namespace
