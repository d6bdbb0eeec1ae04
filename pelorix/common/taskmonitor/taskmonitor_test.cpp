#include "pelorix/common/taskmonitor/taskmonitor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pelorix::common::taskmonitor {
namespace {

// A logger that signals each line it receives, so the test waits on the warning itself.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
};

TEST(TaskMonitorTest, WarnsWithJoinedValuesOnlyWhenNotFinished) {
  auto lines = std::make_shared<Lines>();
  auto factory =
      log::New({.log = {.disable_color = true}, .default_writer = [lines](std::string_view l) {
                  std::lock_guard lock(lines->mu);
                  lines->text.append(l);
                  lines->cv.notify_all();
                }});
  ASSERT_TRUE(factory);
  auto logger = (*factory)->Logger();
  {
    Monitor finished(logger, std::chrono::hours(1));
    finished.Start("never");
    finished.Finish();
  }
  Monitor m(logger, std::chrono::milliseconds(1));
  m.Start("start outbound/", "vless", "[", "proxy", "]");
  std::unique_lock lock(lines->mu);
  lines->cv.wait(lock, [&] { return !lines->text.empty(); });
  EXPECT_NE(lines->text.find("start outbound/vless[proxy] take too much time to finish!"),
            std::string::npos);
  EXPECT_EQ(lines->text.find("never"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::common::taskmonitor
