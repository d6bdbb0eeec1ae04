// The shell's toolkit-free parts: page paths, the call message, the scripts, the worker threads,
// and the headless backend.
#include "kit/webview/webview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "kit/webview/headless.h"
#include "kit/webview/workers.h"
#include "tests/support/temp_dir.h"

namespace kit::webview {
namespace {

using namespace std::chrono_literals;

// Scheme and host differ here, so a path test that mixed them up would fail. The two global names
// are looked for in the bridge script by the Scripts test.
Options pageOptions() {
  Options o;
  o.scheme = "quorvanta";
  o.host = "app";
  o.bind_name = "quorvanta";
  o.events_name = "quorvantaEvents";
  return o;
}

// The query and fragment are cut off before the path is compared, so "css/app.css?v=1#x" names
// "css/app.css". An empty path, with or without its slash, means the index file.
TEST(PagePath, Table) {
  const Options o = pageOptions();
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // The refused URLs each break one rule: a climb with "..", the same climb written as %2e%2e (so
  // the check must see the decoded path), an empty segment, another host, a host that merely
  // begins with "app", another scheme, and text that is no page URL.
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

// Only a character device named renderD* counts as a GPU; a card node (display only), a file of
// that name or a folder that is not there do not.
TEST(GpuRenderNode, OnlyARenderDeviceCounts) {
  auto dir = qv::testing::TempDir::Create("qv-dri");
  ASSERT_TRUE(dir) << dir.error().Message();
  const auto device = [&](const std::string& name) {
    return ::mknod((*dir / name).c_str(), S_IFCHR | 0666, makedev(1, 3));
  };
  // The missing and the empty folder are checked first because they need no special rights, so
  // they still run where the rest is skipped.
  EXPECT_FALSE(HasGpuRenderNode(*dir / "absent"));
  EXPECT_FALSE(HasGpuRenderNode(dir->Path().string()));
  // Making card0 also tells whether this process may create device nodes. When it succeeds, the
  // folder holds a device with the wrong name.
  if (device("card0") != 0) GTEST_SKIP() << "no right to make device nodes";
  // Now a plain file has the right name and a device the wrong one, so neither the name nor the
  // device type alone is enough. Only renderD128 below has both.
  ASSERT_TRUE(dir->WriteFile("renderD129", ""));
  EXPECT_FALSE(HasGpuRenderNode(dir->Path().string()));
  ASSERT_EQ(device("renderD128"), 0);
  EXPECT_TRUE(HasGpuRenderNode(dir->Path().string()));
}

TEST(CallMessage, Shapes) {
  // The arguments come back as JSON text, not as parsed values, so "1" stays a string and true
  // stays a boolean for the bound method to read.
  auto ok = ParseCallMessage(R"({"m":"Select","a":["1",true],"id":"7.1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "7.1");
  EXPECT_EQ(ok->method, "Select");
  EXPECT_EQ(ok->args_json, R"(["1",true])");
  auto none = ParseCallMessage(R"({"m":"GetView","id":"7.2"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->args_json, "[]");
  // The name must be a string, the arguments an array when present, and the id a non-empty string.
  // A numeric id is refused rather than converted, and a missing one leaves no call to reply to.
  for (const char* bad :
       {"", "[]", R"({"m":1,"id":"1"})", R"({"a":[],"id":"1"})", R"({"m":"X","a":{},"id":"1"})",
        "{", R"({"m":"X"})", R"({"m":"X","id":1})", R"({"m":"X","id":""})"}) {
    EXPECT_FALSE(ParseCallMessage(bad)) << bad;
  }
}

// A reply settles its call with one JSON value written anew and nothing else: text that is
// not one JSON value becomes null (it never ends the call's script), keys keep their order and
// numbers their text; an error's text is a string.
TEST(CallMessage, ReplyScripts) {
  // The value ends up inside a script, so "<" and U+2028 are expected as escapes. 1e400 is beyond
  // a double's range and 18446744073709551615 beyond its exact integers, so both would change if
  // the reply went through doubles.
  const struct {
    CallResult result;
    const char* script;
  } cases[] = {
      {CallResult::Value(R"({"b":[1,"<x>"],"a":2})"),
       R"(window.__qvReply("7.1", true, {"b":[1,"\u003cx\u003e"],"a":2});)"},
      {CallResult::Value(""), R"(window.__qvReply("7.1", true, null);)"},
      {CallResult::Value("1); alert(1"), R"(window.__qvReply("7.1", true, null);)"},
      {CallResult::Value(R"({"z":1e400,"a":18446744073709551615})"),
       R"(window.__qvReply("7.1", true, {"z":1e400,"a":18446744073709551615});)"},
      {CallResult::Value("\"\u2028\""), "window.__qvReply(\"7.1\", true, \"\\u2028\");"},
      {CallResult::Failure("no \"way\""), R"(window.__qvReply("7.1", false, "no \"way\"");)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyScript("7.1", c.result), c.script) << c.result.value;
  // The id is quoted like any other string: its quote and bracket stay inside the literal and
  // cannot end the call early.
  EXPECT_EQ(ReplyScript("\");x(\"", CallResult::Value("1")),
            R"(window.__qvReply("\");x(\"", true, 1);)");
}

TEST(Scripts, EmitAndBridge) {
  EXPECT_EQ(EmitScript("view", R"({"a":1})"), R"(window.__qvEmit("view", {"a":1});)");
  // An empty payload is delivered as null, which keeps the script valid, and a quote in the event
  // name is escaped.
  EXPECT_EQ(EmitScript("x\"y", ""), R"(window.__qvEmit("x\"y", null);)");
  // The script is only searched for its parts, not run. 'then' is among them because a proxy that
  // answered every name with a function would look like a promise to await.
  const std::string s = BridgeScript(pageOptions(), "qvbridge");
  for (const char* part : {"\"quorvanta\"", "\"quorvantaEvents\"", "messageHandlers[\"qvbridge\"]",
                           "'then'", "__qvEmit", "__qvReply", "writable: false"}) {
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
  // No job returns before release is set, so started can reach 6 only when six threads are inside
  // their jobs at once. A pool that ran them one after another would stay at 1.
  for (int i = 0; i < 6; ++i) {
    w.Post([&] {
      std::unique_lock lock(mu);
      ++started;
      // The test and the waiting jobs share cv, so waking just one waiter could reach another job
      // instead of the test.
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 6; }));
    // Set under mu, so a job cannot find release false and then fall asleep after the notification
    // has passed.
    release = true;
  }
  cv.notify_all();
  // More jobs than the limit of 8 threads, so some may have to wait in the queue. With the six
  // above they make 26.
  for (int i = 0; i < 20; ++i) w.Post([&] { ++done; });
  // The destructor runs what is queued.
  while (done < 26) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 26);
}

TEST(Headless, CallbacksAndClose) {
  Callbacks cb;
  std::atomic<int> ready{0}, shut{0};
  // before_close captures keep by reference, so changing it later changes the answer: true keeps
  // the window open and Close returns false.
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
  // One dom_ready from Start and one from Reload.
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(w->Call("Echo", "[1]").value, "[1]");
  EXPECT_FALSE(w->Call("Other", "[]").ok);
  EXPECT_FALSE(w->Close());
  keep = false;
  EXPECT_TRUE(w->Close());
  w->Quit();
  // Close has already ended the run, so the Quit after it must not run shutdown a second time.
  EXPECT_EQ(shut, 1);
}

}  // namespace
}  // namespace kit::webview
