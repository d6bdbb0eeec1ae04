// The real program under Xvfb: the page boots against the bridge (not the preview), calls
// resolve and reject with the program's own texts, "view" and "stats" events arrive, the window's
// screenshots are not blank (home, connected through a SOCKS profile, the settings sheet); a
// second copy with the same instance hands over its deep link and ends with 0; another instance
// runs beside it; SIGTERM ends each copy with 0 within the grace time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/window/png.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::testing::Peer;
using qv::testing::PeerOptions;
using qv::testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with extra environment values, its output in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // The exit status once it has ended within `limit`; -1 otherwise (-2 on a signal).
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_ == 1000 ? -2 : status_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

bool waitFor(const std::string& path, const std::string& needle, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What the page does for the test, in the page's own world, after the bridge script.
std::string mainProbe(const std::string& shots) {
  return R"JS((async () => {
  const post = (m) => window.webkit.messageHandlers.qvprobe.postMessage(m);
  const log = (t) => post('log:' + t);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const text = (e) => (e && e.message !== undefined ? e.message : String(e));
  try {
    const counts = { view: 0, stats: 0 };
    window.quorvantaEvents.on('view', () => counts.view++);
    window.quorvantaEvents.on('stats', () => counts.stats++);
    window.quorvantaEvents.on('import-request', (p) => log('import ' + JSON.stringify(p)));
    for (let i = 0; i < 300 && !document.body.textContent.includes('Smoke SOCKS'); i++) await sleep(50);
    log('booted ' + document.body.textContent.includes('Smoke SOCKS'));
    const v = await window.quorvanta.GetView();
    log('view ' + JSON.stringify({ os: v.os, profiles: v.profiles.length, selected: v.selectedId }));
    try { await window.quorvanta.PingOne('nope'); log('reject none'); } catch (e) { log('reject ' + text(e)); }
    await sleep(2500);
    await post('shot:)JS" + shots + R"JS(/home-off.png');
    const on = await window.quorvanta.Toggle();
    log('running ' + on.running);
    await sleep(1500);
    try { log('test ' + typeof (await window.quorvanta.TestConnection())); } catch (e) { log('test failed ' + text(e)); }
    await sleep(1200);
    await post('shot:)JS" + shots + R"JS(/connected.png');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true, bubbles: true }));
    await sleep(1000);
    await post('shot:)JS" + shots + R"JS(/settings.png');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    log('events ' + JSON.stringify(counts));
    // Leaving the app's own scheme is refused: the page (and this script) stay.
    const here = location.href;
    location.href = 'http://127.0.0.1:9/elsewhere';
    await sleep(800);
    log('stayed ' + (location.href === here));
    log('done');
  } catch (e) { log('error ' + text(e)); }
})();
)JS";
}

const char* kBootProbe = R"JS((async () => {
  const post = (m) => window.webkit.messageHandlers.qvprobe.postMessage(m);
  for (let i = 0; i < 300 && !window.quorvanta; i++) await new Promise((r) => setTimeout(r, 50));
  const v = await window.quorvanta.GetView();
  post('log:booted ' + v.version);
})();
)JS";

void expectNotBlank(const std::string& path) {
  auto img = qv::testing::ReadPng(path);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_GE(img->width, 380);
  EXPECT_GE(img->height, 560);
  // A rendered page has text, icons and shades: far more than a handful of colours.
  EXPECT_GT(qv::testing::DistinctColours(*img), 50u) << path;
}

TEST(AppWindow, RealProgramUnderXvfb) {
  for (const char* program : {"Xvfb", "nginx", "microsocks"}) {
    if (!qv::testing::HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  auto tmp = TempDir::Create("qv-window");
  ASSERT_TRUE(tmp);
  qv::testing::VirtualDisplay display;
  ASSERT_TRUE(display.Start()) << "Xvfb did not start";

  qv::testing::NginxSite site;
  site.server = "    location = /generate_204 { return 204; }\n";
  auto nginx = Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  PeerOptions m;
  m.program = "microsocks";
  m.args = {"-i", "127.0.0.1", "-p", "{port}"};
  m.config_name = "";
  auto socks = Peer::Start(m);
  ASSERT_TRUE(socks) << socks.error().Message();
  auto mixed = qv::testing::FreeTcpPort();
  ASSERT_TRUE(mixed);

  const std::string sp = std::to_string((*socks)->Port());
  const std::string state =
      "{\n  \"settings\": {\"mode\": \"mixed\", \"mixedPort\": " + std::to_string(*mixed) +
      ", \"bypassLan\": false},\n  \"settingsRev\": 6,\n  \"profiles\": [{\"id\": \"p1\", "
      "\"name\": \"Smoke SOCKS\", \"type\": \"socks\", \"server\": \"127.0.0.1\", \"port\": " +
      sp + ", \"outbound\": {\"type\": \"socks\", \"server\": \"127.0.0.1\", \"server_port\": " +
      sp + ", \"version\": \"5\"}}],\n  \"subscriptions\": [],\n  \"selectedId\": \"p1\"\n}\n";
  ASSERT_TRUE(tmp->WriteFile("data/state.json", state));
  ASSERT_TRUE(tmp->WriteFile("main.js", mainProbe(QV_ARTIFACT_DIR)));
  ASSERT_TRUE(tmp->WriteFile("boot.js", kBootProbe));
  std::filesystem::create_directories(QV_ARTIFACT_DIR);
  for (const char* shot : {"home-off.png", "connected.png", "settings.png"}) {
    std::filesystem::remove(std::string(QV_ARTIFACT_DIR) + "/" + shot);
  }

  const std::string instance = "smoke-" + std::to_string(::getpid());
  auto env = [&](const std::string& inst, const std::string& probe, const std::string& out) {
    return std::vector<std::string>{
        "DISPLAY=" + display.Display(),
        "HOME=" + (*tmp / "home"),
        "XDG_CACHE_HOME=" + (*tmp / "home/cache"),
        "XDG_DATA_HOME=" + (*tmp / "home/data"),
        "XDG_RUNTIME_DIR=" + (*tmp / "home/run"),
        "NO_AT_BRIDGE=1",
        "QUORVANTA_GPU=0",
        "QUORVANTA_INSTANCE=" + inst,
        "QUORVANTA_TEST_ENDPOINTS=connectivity=http://127.0.0.1:" +
            std::to_string((*nginx)->Port()) + "/generate_204;manifest=http://127.0.0.1:1/x",
        "QV_WEBVIEW_PROBE=" + probe,
        "LSAN_OPTIONS=suppressions=" QV_LSAN_SUPPRESSIONS,
        "QV_WEBVIEW_PROBE_OUT=" + out,
    };
  };
  std::filesystem::create_directories(*tmp / "home/run");
  ::chmod((*tmp / "home/run").c_str(), 0700);
  const std::string data = *tmp / "data";
  const std::string mainOut = *tmp / "main.out";

  Child first({QV_QUORVANTA_BIN, "--data", data}, env(instance, *tmp / "main.js", mainOut),
              *tmp / "main.log");
  // Generous: under the sanitizers on a loaded machine the web view takes minutes to settle.
  ASSERT_TRUE(waitFor(mainOut, "done", 240s)) << readFile(mainOut) << readFile(*tmp / "main.log");
  const std::string out = readFile(mainOut);
  EXPECT_NE(out.find("booted true"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(view {"os":"linux","profiles":1,"selected":"p1"})"), std::string::npos)
      << out;
  EXPECT_NE(out.find("reject профиль не найден\n"), std::string::npos) << out;
  EXPECT_NE(out.find("running true"), std::string::npos) << out;
  EXPECT_NE(out.find("test number"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(events {"view":)"), std::string::npos) << out;
  EXPECT_NE(out.find("stayed true"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("view":0)"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("stats":0)"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"stats\":1}"), std::string::npos) << out;
  for (const char* shot : {"home-off.png", "connected.png", "settings.png"}) {
    expectNotBlank(std::string(QV_ARTIFACT_DIR) + "/" + shot);
  }

  // A second copy with the same instance hands over its deep link and ends with 0.
  Child second({QV_QUORVANTA_BIN, "--data", data, "qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"},
               env(instance, *tmp / "boot.js", *tmp / "second.out"), *tmp / "second.log");
  EXPECT_EQ(second.Wait(15s), 0) << readFile(*tmp / "second.log");
  EXPECT_TRUE(waitFor(mainOut, R"(import {"url":"https://sub.example/s","host":"sub.example"})",
                      10s))
      << readFile(mainOut);

  // Another instance value runs beside it (started hidden, its page loads all the same), and
  // SIGTERM ends it with 0.
  auto otherData = TempDir::Create("qv-window-other");
  ASSERT_TRUE(otherData);
  Child other({QV_QUORVANTA_BIN, "--hidden", "--data", otherData->Path().string()},
              env(instance + "-other", *tmp / "boot.js", *tmp / "other.out"), *tmp / "other.log");
  ASSERT_TRUE(waitFor(*tmp / "other.out", "booted 0.2.3", 60s)) << readFile(*tmp / "other.log");
  other.Signal(SIGTERM);
  // The limits on ending leave room for the leak check the address sanitizer runs at exit,
  // which takes seconds of its own on a loaded machine.
  EXPECT_EQ(other.Wait(30s), 0) << readFile(*tmp / "other.log");

  // SIGTERM while connected: disconnected within the grace time, then ended with 0.
  const auto t0 = std::chrono::steady_clock::now();
  first.Signal(SIGTERM);
  while (qv::testing::TcpPortAccepts(*mixed) && std::chrono::steady_clock::now() - t0 < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(qv::testing::TcpPortAccepts(*mixed));
  EXPECT_EQ(first.Wait(30s), 0) << readFile(*tmp / "main.log");
}

}  // namespace
