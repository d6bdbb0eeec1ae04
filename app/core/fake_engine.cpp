#include "app/core/fake_engine.h"

#include <utility>

namespace app {

kit::Result<int32_t> FakeEngine::ProfileTest(const std::string&, const std::string&,
                                             const std::string& url, int32_t timeoutMs) {
  std::lock_guard lock(mu_);
  calls_.push_back("ProfileTest " + url + " " + std::to_string(timeoutMs));
  return latency_;
}

bool FakeEngine::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

kit::Status FakeEngine::Start(const std::string& platformConfig, const std::string& sidecarConfig) {
  std::lock_guard lock(mu_);
  calls_.push_back("Start");
  starts_.push_back({platformConfig, sidecarConfig});
  if (running_) return kit::Fail("already running");
  if (failTimes_ > 0 && !failNext_.Empty()) {
    if (--failTimes_ == 0) return kit::Fail(std::exchange(failNext_, kit::Error()));
    return kit::Fail(failNext_);
  }
  running_ = true;
  return kit::Ok();
}

int64_t FakeEngine::Stats(const std::string& tag, const std::string& direction) {
  std::lock_guard lock(mu_);
  calls_.push_back("Stats " + tag + " " + direction);
  if (!running_ || tag != "proxy") return 0;
  // One queued pair serves one uplink and one downlink reading.
  if (direction == "uplink") {
    haveCurrent_ = !stats_.empty();
    current_ = haveCurrent_ ? stats_.front() : std::pair<int64_t, int64_t>{0, 0};
    if (haveCurrent_) stats_.pop_front();
    return current_.first;
  }
  return haveCurrent_ ? current_.second : 0;
}

kit::Status FakeEngine::Stop() {
  std::lock_guard lock(mu_);
  calls_.push_back("Stop");
  ++stops_;
  running_ = false;
  return kit::Ok();
}

kit::Result<int32_t> FakeEngine::URLTest(const std::string& url, int32_t timeoutMs) {
  std::lock_guard lock(mu_);
  calls_.push_back("URLTest " + url + " " + std::to_string(timeoutMs));
  return latency_;
}

std::pair<std::string, std::string> FakeEngine::Versions() { return {"1.2.3", "fake"}; }

void FakeEngine::FailNextStart(kit::Error err, int times) {
  std::lock_guard lock(mu_);
  failNext_ = std::move(err);
  failTimes_ = times;
}

void FakeEngine::QueueStats(int64_t up, int64_t down) {
  std::lock_guard lock(mu_);
  stats_.emplace_back(up, down);
}

void FakeEngine::SetLatency(kit::Result<int32_t> ms) {
  std::lock_guard lock(mu_);
  latency_ = std::move(ms);
}

std::vector<FakeEngine::StartCall> FakeEngine::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

int FakeEngine::Stops() {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<std::string> FakeEngine::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeEngine::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace app
