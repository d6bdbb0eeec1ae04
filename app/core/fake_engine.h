// A recording engine for tests: it remembers every call and answers with the values set on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/engine.h"

namespace app {

class FakeEngine final : public engine {
 public:
  struct StartCall {
    std::string platform;
    std::string sidecar;
  };

  kit::Result<int32_t> ProfileTest(const std::string& platformConfig,
                                   const std::string& sidecarConfig, const std::string& url,
                                   int32_t timeoutMs) override;
  bool Running() override;
  kit::Status Start(const std::string& platformConfig, const std::string& sidecarConfig,
                    const kit::async::ContextPtr& cancel) override;
  int64_t Stats(const std::string& tag, const std::string& direction) override;
  kit::Status Stop() override;
  kit::Result<int32_t> URLTest(const std::string& url, int32_t timeoutMs) override;
  std::pair<std::string, std::string> Versions() override;

  // The next `times` starts fail with this error; an empty one: they succeed.
  void FailNextStart(kit::Error err, int times = 1);
  // While held, every start waits (as one waiting for a silent server does) until released or
  // cancelled; a cancelled one fails with the cancel's error.
  void HoldStarts();
  void ReleaseStarts();
  // Waits until `n` starts have begun in all; false after `limit`.
  bool AwaitStartsBegun(size_t n, std::chrono::milliseconds limit);
  // Starts waiting now.
  int StartsWaiting();
  // Readings Stats returns for "proxy", in order (then 0).
  void QueueStats(int64_t up, int64_t down);
  // The latency ProfileTest and URLTest answer, or the error they fail with.
  void SetLatency(kit::Result<int32_t> ms);

  std::vector<StartCall> Starts();
  int Stops();
  // Every call by name ("Start", "Stop", "Stats proxy uplink", ...), in order.
  std::vector<std::string> Calls();
  void ClearCalls();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0;
  bool running_ = false;
  kit::Error failNext_;
  int failTimes_ = 0;
  std::deque<std::pair<int64_t, int64_t>> stats_;
  std::pair<int64_t, int64_t> current_{0, 0};
  bool haveCurrent_ = false;
  kit::Result<int32_t> latency_ = 42;
  std::vector<StartCall> starts_;
  int stops_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace app
