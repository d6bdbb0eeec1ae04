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

kit::Status FakeEngine::Start(const std::string& platformConfig, const std::string& sidecarConfig,
                              const kit::async::ContextPtr& cancel) {
  std::unique_lock lock(mu_);
  calls_.push_back("Start");
  starts_.push_back({platformConfig, sidecarConfig});
  cv_.notify_all();
  if (hold_) {
    ++waiting_;
    // The cancel is looked at every few milliseconds: a fake needs no wake-up of its own.
    while (hold_ && !cancel->Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    --waiting_;
    if (cancel->Done()) {
      calls_.push_back("Start cancelled");
      return kit::Fail(cancel->Err());
    }
  }
  if (cancel->Done()) return kit::Fail(cancel->Err());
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

void FakeEngine::HoldStarts() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeEngine::ReleaseStarts() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

bool FakeEngine::AwaitStartsBegun(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return starts_.size() >= n; });
}

int FakeEngine::StartsWaiting() {
  std::lock_guard lock(mu_);
  return waiting_;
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
