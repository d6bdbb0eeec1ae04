/*
 * Drives Monitor with a manual clock, so deadlines pass without waiting, and checks the text
 * captured from a real logger. Three monitors cover a step finished in time, a re-armed timer and
 * a step that overruns.
 */
#include "pelorix/common/taskmonitor/taskmonitor.h"

#include <gtest/gtest.h>

#include <mutex>

namespace pelorix::common::taskmonitor {
namespace {

TEST(TaskMonitorTest, WarnsWithJoinedValuesOnlyWhenNotFinishedInTime) {
  auto mu = std::make_shared<std::mutex>();
  auto text = std::make_shared<std::string>();
  auto factory =
      log::New({.log = {.disable_color = true}, .default_writer = [mu, text](std::string_view l) {
                  std::lock_guard lock(*mu);
                  text->append(l);
                }});
  ASSERT_TRUE(factory);
  auto logger = (*factory)->Logger();
  auto clock = std::make_shared<kit::async::ManualClock>();
  auto read = [&] {
    std::lock_guard lock(*mu);
    return *text;
  };
  {
    // Finished at 9 s of 10; moving on to 14 s passes the old deadline and must log nothing.
    Monitor finished(logger, std::chrono::seconds(10), clock);
    finished.Start("finished");
    clock->Advance(std::chrono::seconds(9));
    finished.Finish();
    clock->Advance(std::chrono::seconds(5));
  }
  {
    Monitor rearmed(logger, std::chrono::seconds(10), clock);
    // "first" would be due at 10 s. Arming "second" at 6 s moves the deadline to 16 s, so at 12 s
    // the log is still empty and the last 4 s bring the warning.
    rearmed.Start("first");
    clock->Advance(std::chrono::seconds(6));
    rearmed.Start("second");  // a new step: the old timer is dropped
    clock->Advance(std::chrono::seconds(6));
    EXPECT_EQ(read(), "");
    clock->Advance(std::chrono::seconds(4));
  }
  Monitor m(logger, std::chrono::seconds(10), clock);
  // The values are joined without separators, giving "start outbound/vless[proxy]".
  m.Start("start outbound/", "vless", "[", "proxy", "]");
  clock->Advance(std::chrono::seconds(10));
  const std::string got = read();
  EXPECT_NE(got.find("second take too much time to finish!"), std::string::npos) << got;
  EXPECT_NE(got.find("start outbound/vless[proxy] take too much time to finish!"),
            std::string::npos);
  EXPECT_EQ(got.find("finished"), std::string::npos);
  EXPECT_EQ(got.find("first"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::common::taskmonitor
