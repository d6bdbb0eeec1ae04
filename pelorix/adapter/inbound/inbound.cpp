/*
 * Lets a lookup by inbound tag also find an endpoint, wrapped so that it can be used as an
 * inbound.
 */
#include "pelorix/adapter/inbound/inbound.h"

namespace pelorix::adapter::inbound {

namespace {
// An endpoint seen through the inbound interface.
class EndpointAsInbound final : public adapter::Inbound {
 public:
  explicit EndpointAsInbound(EndpointPtr ep) : ep_(std::move(ep)) {}
  // Start and Close act on the endpoint itself, so closing the wrapper closes the endpoint for its
  // other users too.
  kit::Status Start(StartStage stage) override { return ep_->Start(stage); }
  kit::Status Close() override { return ep_->Close(); }
  std::string Tag() const override { return ep_->Tag(); }
  std::string Type() const override { return ep_->Type(); }

 private:
  EndpointPtr ep_;
};
}  // namespace

std::pair<InboundPtr, bool> Manager::Get(const std::string& tag) const {
  auto [in, found] = core_.Get(tag);
  if (found) return {in, true};
  if (!endpoint_) return {nullptr, false};
  auto [ep, ep_found] = endpoint_->Get(tag);
  if (!ep_found) return {nullptr, false};
  // Each lookup makes a new wrapper, so compare results by tag, not by pointer.
  return {std::make_shared<EndpointAsInbound>(ep), true};
}

}  // namespace pelorix::adapter::inbound
