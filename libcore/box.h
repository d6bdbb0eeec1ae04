// BoxInstance: one platform instance as the facade holds it, and the instances' registries.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pelorix/box/box.h"
#include "pelorix/box/stats.h"

namespace libcore {

class BoxInstance {
 public:
  BoxInstance(std::shared_ptr<pelorix::box::Box> box, kit::async::ContextPtr ctx);
  ~BoxInstance();

  // Once: a started or closed instance fails with "already started".
  kit::Status Start();
  // Cancels the context, so that a Start in progress stops waiting and fails; needs no lock,
  // so it may be called while Start runs. Close still follows.
  void Abort() { ctx_->Cancel(); }
  // Cancels the context and closes the platform instance; a no-op once closed. Errors of the
  // platform's close are not reported.
  kit::Status Close();
  // Turns on the counters of the outbound tags (joined by "\n") and puts the service in front
  // of every routed connection. Once per instance.
  void SetV2rayStats(const std::string& outbounds);
  // "outbound>>>tag>>>traffic>>>direction" since the previous reading; 0 when unknown.
  int64_t QueryStats(const std::string& tag, const std::string& direction);

  const std::shared_ptr<pelorix::box::Box>& Box() const { return box_; }
  // The statistics service, or null before SetV2rayStats.
  pelorix::adapter::ConnectionTracker* StatsTracker() const;

 private:
  std::mutex access_;
  std::shared_ptr<pelorix::box::Box> box_;
  kit::async::ContextPtr ctx_;
  int state_ = 0;  // 0 new, 1 started (also after a failed start), 2 closed
  std::atomic<pelorix::box::PxV2rayServer*> v2api_{nullptr};
  std::unique_ptr<pelorix::box::PxV2rayServer> v2api_owner_;
};

// Decodes the platform configuration with fresh registries and assembles an instance that runs
// on `runtime`; null: on the process's shared runtime. A runtime of its own must outlive every
// task of the instance (some end on their loop only after the instance is released), so pass
// one only where that holds. Release the instance off those loops.
kit::Result<std::shared_ptr<BoxInstance>> NewPelorixInstance(
    std::string_view config, std::shared_ptr<kit::async::Runtime> runtime = nullptr);

// The instance StartDesktop recorded, kept until that instance closes.
std::shared_ptr<BoxInstance> MainInstance();

// The registries of a new instance: every type of this build.
std::shared_ptr<pelorix::adapter::inbound::Registry> InboundRegistry();
std::shared_ptr<pelorix::adapter::outbound::Registry> OutboundRegistry();
std::shared_ptr<pelorix::adapter::endpoint::Registry> EndpointRegistry();
std::shared_ptr<pelorix::adapter::DNSTransportRegistry> DNSTransportRegistry();

// No error for none, the one error itself, or the texts joined by line breaks.
kit::Status JoinErr(std::vector<kit::Error> errors);

namespace internal {
void SetMainInstance(std::shared_ptr<BoxInstance> instance);
}

}  // namespace libcore
