// The GTK shell under a private X server: calls from other threads reach the toolkit on its own
// thread, also while it is still starting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "kit/webview/gtk/gtk.h"
#include "tests/support/command.h"
#include "tests/support/xvfb.h"

namespace kit::webview {
namespace {

using namespace std::chrono_literals;

// Runs `fn` in a child process (the toolkit keeps process-wide state, and a run that goes wrong
// may never return) and gives its exit status, or -1 when it did not end within `limit` or
// ended by a signal. The web processes it started end with it.
int inChild(const std::function<int()>& fn, std::chrono::seconds limit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::_exit(fn());
  }
  ::setpgid(pid, pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = -1;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      if (WIFEXITED(st)) status = WEXITSTATUS(st);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  return status;
}

Options smallPage() {
  Options o;
  o.title = "shell test";
  o.start_hidden = true;
  o.gpu_never = true;
  o.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path != "index.html") return std::nullopt;
    return Asset{"<!doctype html><p>page</p>", "text/html"};
  };
  return o;
}

// Where the callbacks of one run ran: 0 when all of them on the toolkit's thread.
enum : int { kOk = 0, kRunFailed = 10, kCloseElsewhere = 11, kShutdownElsewhere = 12, kNoEnd = 13 };

// A quit from another thread while the toolkit's thread is still inside its start-up (the
// main loop has not begun, so nobody owns the toolkit's context) closes the window from the
// toolkit's thread once the loop runs, and the run ends.
TEST(GtkShell, QuitFromAnotherThreadDuringStartUpRunsOnTheToolkitThread) {
  if (!qv::testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  qv::testing::VirtualDisplay display;
  ASSERT_TRUE(display.Start()) << "Xvfb did not start";
  const std::string displayName = display.Display();

  const int status = inChild(
      [&] {
        ::setenv("DISPLAY", displayName.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        const std::thread::id toolkit = std::this_thread::get_id();
        std::atomic<int> result{kOk};
        std::atomic<int> shutdowns{0};
        const Options options = smallPage();
        Callbacks cb;
        cb.startup = [](Window& w) { std::thread([&w] { w.Quit(); }).join(); };
        cb.before_close = [&](Window&) {
          if (std::this_thread::get_id() != toolkit) result = kCloseElsewhere;
          return false;
        };
        cb.shutdown = [&](Window&) {
          if (std::this_thread::get_id() != toolkit) result = kShutdownElsewhere;
          ++shutdowns;
        };
        if (!RunGtk(options, cb)) return static_cast<int>(kRunFailed);
        if (result == kOk && shutdowns != 1) result = kNoEnd;
        return result.load();
      },
      60s);
  EXPECT_EQ(status, kOk) << "10: the run failed, 11: before-close ran on another thread, "
                            "12: shutdown ran on another thread, 13: no shutdown, -1: no end";
}

// A reply the size of the program's screen model: sixteen servers of a dozen fields each.
std::string BigReply() {
  std::string list;
  for (int i = 0; i < 16; ++i) {
    if (i) list += ",";
    list += R"({"id":"p)" + std::to_string(i) + R"(","name":"сервер номер )" + std::to_string(i) +
            R"(","type":"vless","server":"host)" + std::to_string(i) +
            R"(.example","port":443,"group":"https://sub.example/)" + std::to_string(i % 3) +
            R"(","latency":)" + std::to_string(40 + i) +
            R"(,"description":"","selected":false,"carried":true,"flag":"NL","tags":["a","b"]})";
  }
  return R"({"running":false,"connecting":true,"connectingDetail":"Tor: 45%","profiles":[)" + list +
         R"(],"settings":{"mode":"mixed","mixedPort":2080,"uiScale":100}})";
}

// Replies to calls that waited long, as the page's calls wait on a program that is busy (a
// connect that stalls for its whole limit): the page sends nothing else for longer than the web
// engine keeps the script context it made the calls' values in (10 s unused), so the engine
// drops that context meanwhile and makes a new one for the next message; events reach the page
// all along. Twice over, with the page quiet again in between and at the end, past the engine's
// release of every context. The program must live through all of it.
TEST(GtkShell, RepliesToCallsThatOutwaitedTheEnginesScriptContext) {
  if (!qv::testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  qv::testing::VirtualDisplay display;
  ASSERT_TRUE(display.Start()) << "Xvfb did not start";
  const std::string displayName = display.Display();

  const int status = inChild(
      [&] {
        ::setenv("DISPLAY", displayName.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        Options options = smallPage();
        options.assets = [](std::string_view path) -> std::optional<Asset> {
          if (path != "index.html") return std::nullopt;
          return Asset{R"(<!doctype html><p>page</p><script>
            const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
            let ticks = 0;
            window.bridgeEvents.on('tick', (p) => { ticks += p.n; });
            (async () => {
              try {
                for (let round = 0; round < 2; round++) {
                  const slow = [];
                  for (let i = 0; i < 10; i++) slow.push(window.bridge.Slow(i));
                  const r = await Promise.all(slow);
                  if (r.length !== 10 || r[9].profiles.length !== 16) throw new Error('bad reply');
                  for (let j = 0; j < 5; j++) await window.bridge.Fast(j);
                  await sleep(12000);
                }
                window.bridge.Done(ticks);
              } catch (e) { window.bridge.Failed(String(e)); }
            })();
          </script>)",
                       "text/html"};
        };
        std::atomic<int> result{kNoEnd};
        std::atomic<Window*> current{nullptr};
        std::atomic<bool> stop{false};
        std::thread ticker;
        const std::string big = BigReply();
        Callbacks cb;
        cb.call = [&](const std::string& method, const std::string&) -> CallResult {
          if (method == "Slow") {
            std::this_thread::sleep_for(13s);
            return {true, big};
          }
          if (method == "Done" || method == "Failed") {
            result = method == "Done" ? kOk : kRunFailed;
            stop = true;
            if (Window* w = current.load()) w->Quit();
          }
          return {true, big};
        };
        cb.startup = [&](Window& w) {
          current = &w;
          ticker = std::thread([&] {
            while (!stop) {
              if (Window* win = current.load()) win->Emit("tick", R"({"n":1})");
              std::this_thread::sleep_for(300ms);
            }
          });
        };
        // The events end before the window does.
        cb.shutdown = [&](Window&) {
          stop = true;
          if (ticker.joinable()) ticker.join();
        };
        const bool ran = static_cast<bool>(RunGtk(options, cb));
        if (!ran) return static_cast<int>(kRunFailed);
        return result.load();
      },
      150s);
  EXPECT_EQ(status, kOk) << "10: a call failed, 13: the calls never answered, -1: no end "
                            "(a crash, or no quit)";
}

}  // namespace
}  // namespace kit::webview
