// The shell's toolkit-free parts: page paths, the call message, the scripts, the worker threads,
// the headless backend and the single-instance lock with its peer check.
#include "kit/webview/webview.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "kit/webview/headless.h"
#include "kit/webview/instance.h"
#include "kit/webview/workers.h"

namespace kit::webview {
namespace {

using namespace std::chrono_literals;

Options pageOptions() {
  Options o;
  o.scheme = "quorvanta";
  o.host = "app";
  o.bind_name = "quorvanta";
  o.events_name = "quorvantaEvents";
  return o;
}

TEST(PagePath, Table) {
  const Options o = pageOptions();
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"quorvanta://app/index.html", "index.html"},
      {"quorvanta://app/", "index.html"},
      {"quorvanta://app", "index.html"},
      {"quorvanta://app/css/app.css?v=1#x", "css/app.css"},
      {"quorvanta://app/index.html?sheet=settings", "index.html"},
      {"quorvanta://app/../etc/passwd", std::nullopt},
      {"quorvanta://app/a//b", std::nullopt},
      {"quorvanta://app/a/%2e%2e/b", std::nullopt},
      {"quorvanta://other/index.html", std::nullopt},
      {"quorvanta://app.evil/index.html", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePath(o, c.url), c.want) << c.url;
}

TEST(CallMessage, Shapes) {
  auto ok = ParseCallMessage(R"({"m":"Select","a":["1",true]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "Select");
  EXPECT_EQ(ok->second, R"(["1",true])");
  auto none = ParseCallMessage(R"({"m":"GetView"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->second, "[]");
  for (const char* bad : {"", "[]", R"({"m":1})", R"({"a":[]})", R"({"m":"X","a":{}})", "{"}) {
    EXPECT_FALSE(ParseCallMessage(bad)) << bad;
  }
}

TEST(Scripts, EmitAndBridge) {
  EXPECT_EQ(EmitScript("view", R"({"a":1})"), R"(window.__qvEmit("view", {"a":1});)");
  EXPECT_EQ(EmitScript("x\"y", ""), R"(window.__qvEmit("x\"y", null);)");
  const std::string s = BridgeScript(pageOptions(), "qvbridge");
  for (const char* part : {"\"quorvanta\"", "\"quorvantaEvents\"", "messageHandlers[\"qvbridge\"]",
                           "'then'", "__qvEmit", "writable: false"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(ContentTypeFor("fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.bin"), "application/octet-stream");
}

TEST(Workers, BlockingJobsRunSideBySide) {
  Workers w(8);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    w.Post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 6; }));
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 20; ++i) w.Post([&] { ++done; });
  // The destructor runs what is queued.
  while (done < 26) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 26);
}

TEST(Headless, CallbacksAndClose) {
  Callbacks cb;
  std::atomic<int> ready{0}, shut{0};
  bool keep = true;
  cb.dom_ready = [&](Window&) { ++ready; };
  cb.before_close = [&](Window&) { return keep; };
  cb.shutdown = [&](Window&) { ++shut; };
  cb.call = [](const std::string& m, const std::string& a) {
    return m == "Echo" ? CallResult::Value(a) : CallResult::Failure("нет");
  };
  auto w = std::make_shared<Headless>(Options{}, cb);
  w->Start();
  w->Reload();
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(w->Call("Echo", "[1]").value, "[1]");
  EXPECT_FALSE(w->Call("Other", "[]").ok);
  EXPECT_FALSE(w->Close());
  keep = false;
  EXPECT_TRUE(w->Close());
  w->Quit();
  EXPECT_EQ(shut, 1);
}

std::string uniqueKey(const char* name) {
  return std::string("test.quorvanta.") + name + "." + std::to_string(::getpid());
}

TEST(InstanceLock, SecondCopyHandsOverItsArguments) {
  std::promise<std::vector<std::string>> got;
  auto first = InstanceLock::Acquire(
      uniqueKey("a"), {}, [&](std::vector<std::string> args) { got.set_value(std::move(args)); });
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->lock);
  auto second = InstanceLock::Acquire(uniqueKey("a"), {"qrvn://import?url=x", "ü"}, nullptr);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->lock);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"qrvn://import?url=x", "ü"}));

  // Another key runs side by side.
  auto other = InstanceLock::Acquire(uniqueKey("b"), {}, nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->lock);

  // Once the holder is gone the key is free again.
  first->lock.reset();
  auto again = InstanceLock::Acquire(uniqueKey("a"), {}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->lock);
}

TEST(InstanceLock, RefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> calls{0};
  auto held = InstanceLock::Acquire(uniqueKey("c"), {}, [&](std::vector<std::string>) { ++calls; });
  ASSERT_TRUE(held && held->lock);
  const std::string name = held->lock->Name();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(4);
    const char msg[] = "[\"qrvn://import?url=evil\"]";
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    _exit(n > 0 ? 5 : 0);  // no "ok" for a stranger
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
}

// Any user can bind an abstract name: a starting copy that finds its name held by another
// user's program sends it nothing (no deep link, no token) and runs on its own.
TEST(InstanceLock, StartingCopyRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string key = uniqueKey("squat");
  const std::string name = key + "." + std::to_string(::geteuid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    ::alarm(20);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) _exit(4);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) _exit(6);
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) {
      (void)!::write(c, "ok", 2);
      _exit(5);  // it was handed the arguments
    }
    _exit(0);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's listener did not start";
  ::close(ready[0]);
  auto got =
      InstanceLock::Acquire(key, {"qrvn://import?url=https%3A%2F%2Fs.example%2Ftoken"}, nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "5: the stranger got the arguments";
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->forwarded);
  EXPECT_FALSE(got->lock);
  EXPECT_EQ(got->stranger_uid, std::optional<uint32_t>(65534));
  // With the stranger gone the name is this user's again.
  auto again = InstanceLock::Acquire(key, {}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->lock);
  EXPECT_FALSE(again->stranger_uid);
}

}  // namespace
}  // namespace kit::webview
