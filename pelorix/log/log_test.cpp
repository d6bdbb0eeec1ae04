/*
 * Checks logging from the level words up to whole factories. The format tests pass chosen time
 * points to Formatter, so whole lines can be compared; the factory tests collect output in a
 * string, a Capture or a temporary file and mostly search for fragments, since the elapsed time
 * there comes from the running clock. The writer lambdas hold local strings by reference, so each
 * string is declared before the factory that writes to it.
 */
#include "pelorix/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/base/guard.h"

namespace pelorix::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LevelTest, ParseAndFormat) {
  struct Case {
    std::string text;
    int level;  // -1: error
  } cases[] = {{"panic", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3},  {"warning", 3},
               {"info", 4},  {"debug", 5}, {"trace", 6}, {"Warn", -1}, {"", -1}};
  for (const auto& c : cases) {
    auto r = ParseLevel(c.text);
    if (c.level < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), "unknown log level: " + c.text);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.level);
    }
  }
  EXPECT_EQ(FormatLevel(3), "warn");
  // 7 is the first number past kLevelTrace, so it takes the default case.
  EXPECT_EQ(FormatLevel(7), "unknown");
}

TEST(FormatTest, DurationAndColors) {
  EXPECT_EQ(FormatDuration(milliseconds(45)), "45ms");
  EXPECT_EQ(FormatDuration(milliseconds(1050)), "1.05s");
  EXPECT_EQ(FormatDuration(milliseconds(12300)), "12.30s");
  // From a minute on, the part below a second is cut, not rounded: 61.5 s gives 1m1s.
  EXPECT_EQ(FormatDuration(milliseconds(61500)), "1m1s");
  EXPECT_EQ(FormatDuration(seconds(125)), "2m5s");
  // In these rows 46, 71 and 215 map to id + 16, while 0 and 45 map to 231 - id, giving 231 and
  // 186. 256 lands on the colour of 0.
  struct {
    uint32_t id;
    int color;
  } colors[] = {{0, 231}, {45, 186}, {46, 62}, {71, 87}, {215, 231}, {256, 231}};
  for (auto c : colors) EXPECT_EQ(IDColor(c.id), c.color) << c.id;
}

TEST(FormatTest, Layouts) {
  TimePoint base = Clock::now();
  TimePoint now = base + seconds(12);
  // Created 1.05 s before `now`, which is the age the lines below print after the identifier 7.
  Context ctx = ContextWithID({}, ID{7, now - milliseconds(1050)});

  Formatter relative{.base_time = base};
  EXPECT_EQ(relative.Format({}, kLevelInfo, "", "hello", now), "\x1b[36mINFO\x1b[0m[0012] hello\n");
  relative.disable_colors = true;
  EXPECT_EQ(relative.Format(ctx, kLevelWarn, "router", "x", now),
            "WARN[0012] [7 1.05s] router: x\n");
  // Four digits are a minimum width: 12 s is padded to 0012, while 10000 s keeps all five digits.
  EXPECT_EQ(relative.Format({}, kLevelInfo, "", "x", base + seconds(10000)), "INFO[10000] x\n");

  Formatter file{.base_time = base, .disable_colors = true, .disable_timestamp = true};
  // The message brings its own line break, and the line must still end in just one.
  EXPECT_EQ(file.Format({}, kLevelError, "t", "ends\n", now), "ERROR t: ends\n");

  Formatter full{.base_time = base,
                 .disable_colors = true,
                 .full_timestamp = true,
                 .timestamp_format = std::string(kDefaultTimestampFormat)};
  // The digits depend on the clock and the time zone, so the width is checked instead: zone 5,
  // date 10, time 8 and three spaces make 26, and "DEBUG m\n" adds 8.
  std::string line = full.Format({}, kLevelDebug, "", "m", now);
  // "+0300 2025-01-31 09:05:07 DEBUG m\n"
  ASSERT_EQ(line.size(), 26u + 8u);
  EXPECT_TRUE(line[0] == '+' || line[0] == '-');
  EXPECT_EQ(line.substr(26), "DEBUG m\n");

  Formatter platform{.base_time = base, .disable_colors = true, .disable_line_break = true};
  // Without line breaks, the one at the end of the message is removed as well.
  EXPECT_EQ(platform.Format({}, kLevelInfo, "", "ends\n", now), "INFO[0012] ends");

  auto [colored, simple] =
      Formatter{.base_time = base}.FormatWithSimple(ctx, kLevelInfo, "t", "m", now);
  EXPECT_EQ(simple, "[7 1.05s] t: m");
  EXPECT_NE(colored.find("\x1b[38;5;"), std::string::npos);
}

// A larger number is less severe, so the override wins only when it is the larger one: error (2)
// becomes debug (5), but trace (6) stays trace.
TEST(FormatTest, OverrideLevelOnlyDemotes) {
  Context ctx = ContextWithOverrideLevel({}, kLevelDebug);
  EXPECT_EQ(OverrideLevelFromContext(kLevelError, ctx), kLevelDebug);
  EXPECT_EQ(OverrideLevelFromContext(kLevelTrace, ctx), kLevelTrace);
  EXPECT_EQ(OverrideLevelFromContext(kLevelError, Context{}), kLevelError);
}

// A host writer that copies each text, because the view need not outlive the call. It turns
// colours off, which keeps escape codes out of the offsets and comparisons below.
struct Capture : PlatformWriter {
  bool DisableColors() const override { return true; }
  void WriteMessage(Level level, std::string_view text) override {
    messages.emplace_back(level, std::string(text));
  }
  std::vector<std::pair<Level, std::string>> messages;
};

TEST(FactoryTest, WritesThroughWriterAndPlatformWriter) {
  std::string out;
  auto platform = std::make_shared<Capture>();
  auto f = New({.log = {.level = "info"},
                .observable = true,
                .default_writer = [&](std::string_view l) { out.append(l); },
                .platform_writer = platform});
  ASSERT_TRUE(f);
  auto sub = (*f)->Subscribe();
  ASSERT_TRUE(sub);
  auto logger = (*f)->NewLogger("outbound/direct[direct]");
  logger->Debug("hidden");
  logger->Info("a", 1, "b\n");
  EXPECT_NE(out.find("outbound/direct[direct]: a1b\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  ASSERT_EQ(platform->messages.size(), 1u);
  // "INFO[0000]" is 10 characters, skipped because its digits vary with the run. The message's
  // closing line break is gone in this rendering.
  EXPECT_EQ(platform->messages[0].second.substr(10), " outbound/direct[direct]: a1b");
  auto e = (*sub)->TryPop();
  ASSERT_TRUE(e);
  // The line break here is the message's own; the short form leaves it in place.
  EXPECT_EQ(e->message, "outbound/direct[direct]: a1b\n");

  // Override to debug demotes an error below the info threshold.
  logger->ErrorContext(ContextWithOverrideLevel({}, kLevelDebug), "demoted");
  EXPECT_EQ(out.find("demoted"), std::string::npos);
  (*f)->SetLevel(kLevelDebug);
  // The logger made before SetLevel follows the new threshold, so the same call now gets through,
  // as debug.
  logger->ErrorContext(ContextWithOverrideLevel({}, kLevelDebug), "demoted");
  EXPECT_NE(out.find("DEBUG"), std::string::npos);
  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE((*sub)->Closed());
  EXPECT_FALSE((*f)->Subscribe());
}

TEST(FactoryTest, OutsideTextCannotForgeALine) {
  std::string out;
  auto platform = std::make_shared<Capture>();
  auto f = New({.log = {.disable_color = true},
                .default_writer = [&](std::string_view l) { out.append(l); },
                .platform_writer = platform});
  ASSERT_TRUE(f);
  // A client names a host with a line break and a fake entry after it.
  (*f)->NewLogger("inbound/mixed[mixed-in]")
      ->Info("inbound connection to ", "evil.test\r\nERROR forged: x\x1b[2K", ":443");
  // The single real line break is the one that ends the line; those inside the host name must come
  // out as visible escape text.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(R"(evil.test\r\nERROR forged: x\x1b[2K:443)"
                     "\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(platform->messages.size(), 1u);
  EXPECT_EQ(platform->messages[0].second.find('\n'), std::string::npos);
}

TEST(FactoryTest, FatalReturnsErrorAndPanicThrows) {
  std::string out;
  auto f = New({.log = {}, .default_writer = [&](std::string_view l) { out.append(l); }});
  ASSERT_TRUE(f);
  auto logger = (*f)->NewLogger("box");
  kit::Error err = logger->Fatal("cannot ", "go on");
  // The returned error carries the tag in front of the message, not the message alone.
  EXPECT_EQ(err.Message(), "box: cannot go on");
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  // Panic leaves by an exception, so it needs the guard, which turns the exception into a failed
  // status.
  auto guarded = kit::Guard("start", [&] { logger->Panic("broken"); });
  ASSERT_FALSE(guarded);
  EXPECT_NE(guarded.error().Message().find("box: broken"), std::string::npos);
}

TEST(FactoryTest, DisabledDoesNothing) {
  auto platform = std::make_shared<Capture>();
  auto f = New({.log = {.disabled = true}, .platform_writer = platform});
  ASSERT_TRUE(f);
  (*f)->Logger()->Error("x");
  EXPECT_TRUE(platform->messages.empty());
  auto sub = (*f)->Subscribe();
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Message(), "invalid argument");
  EXPECT_EQ(New({.log = {.level = "Warn"}}).error().Message(),
            "parse log level: unknown log level: Warn");
}

TEST(FactoryTest, FileOutputIsPrivateAndPlain) {
  auto path = std::filesystem::temp_directory_path() / ("pelorix_log_" + std::to_string(getpid()));
  // The file is opened for appending, so a leftover from an earlier run would supply the first
  // lines read below.
  std::filesystem::remove(path);
  // Both rounds append to the same file: the first line has no time, the second has one. A message
  // logged before Start must leave no trace, or it would be read as l1.
  for (bool timestamp : {false, true}) {
    auto f = New({.log = {.output = path.string(), .timestamp = timestamp}});
    ASSERT_TRUE(f);
    (*f)->Logger()->Info("before start is dropped");
    ASSERT_TRUE((*f)->Start());
    (*f)->NewLogger("dns")->Info("hello");
    ASSERT_TRUE((*f)->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1, "INFO dns: hello");
  // The full timestamp and its space take the first 26 characters, as in the Layouts test.
  EXPECT_EQ(l2.substr(26), "INFO dns: hello");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pelorix::log
