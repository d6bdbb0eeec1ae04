// The GTK shell under a private X server: calls from other threads reach the toolkit on its own
// thread, also while it is still starting.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "kit/webview/gtk/gtk.h"
#include "tests/support/command.h"
#include "tests/support/xvfb.h"

// Replies to the page's calls that carry a script value made in this process. The web engine
// reads a reply's value in the script context it keeps for that work, not in the value's own:
// a value made elsewhere (in the context of a call that outwaited the engine's release of it,
// or in one of the program's own) is read under the wrong script machine, and the program
// crashed later, as the engine released its context. The shell answers with scripts instead;
// this counts the replies that would go the other way, and passes them on.
static std::atomic<int> g_reply_values{0};
extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply,
                                                         JSCValue* value) {
  ++g_reply_values;
  using Fn = void (*)(WebKitScriptMessageReply*, JSCValue*);
  static const auto next =
      reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  next(reply, value);
}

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

// How a run in the child ended: 0 when as the test wants.
enum : int {
  kOk = 0,
  kRunFailed = 10,
  kCloseElsewhere = 11,
  kShutdownElsewhere = 12,
  kNoEnd = 13,
  kReplyValue = 14,
};

// Each test runs the shell in a child process on a private X server of its own.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(display_.Start()) << "Xvfb did not start";
  }

  // `fn`'s status in a child that sees the display (-1: no end within `limit`, or a crash).
  int inDisplay(const std::function<int()>& fn, std::chrono::seconds limit) {
    const std::string name = display_.Display();
    return inChild(
        [&] {
          ::setenv("DISPLAY", name.c_str(), 1);
          ::setenv("NO_AT_BRIDGE", "1", 1);
          return fn();
        },
        limit);
  }

  qv::testing::VirtualDisplay display_;
};

// A quit from another thread while the toolkit's thread is still inside its start-up (the
// main loop has not begun, so nobody owns the toolkit's context) closes the window from the
// toolkit's thread once the loop runs, and the run ends.
TEST_F(GtkShellTest, QuitFromAnotherThreadDuringStartUpRunsOnTheToolkitThread) {
  const int status = inDisplay(
      [&] {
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
// release of every context. The program must live through all of it, and no reply may carry a
// script value made in its process.
TEST_F(GtkShellTest, RepliesToCallsThatOutwaitedTheEnginesScriptContext) {
  const int status = inDisplay(
      [&] {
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
        if (g_reply_values > 0) return static_cast<int>(kReplyValue);
        return result.load();
      },
      150s);
  EXPECT_EQ(status, kOk) << "10: a call failed, 13: the calls never answered, 14: a reply "
                            "carried a script value of this process, -1: no end (a crash, or "
                            "no quit)";
}

}  // namespace
}  // namespace kit::webview
