#include "libcore/xray_sidecar.h"

#include <mutex>

#include "kit/base/guard.h"

namespace libcore {

namespace {

class UnavailableSidecar final : public SidecarEngine {
 public:
  kit::Status Start(const std::string&) override {
    return kit::Fail("sidecar engine is not available");
  }
  kit::Status Stop() override { return kit::Ok(); }
};

std::mutex sidecar_mu;  // the sidecar lock, always taken after the facade lock
std::shared_ptr<SidecarEngine>& Engine() {
  static auto* e = new std::shared_ptr<SidecarEngine>(std::make_shared<UnavailableSidecar>());
  return *e;
}

}  // namespace

void SetSidecarEngine(std::shared_ptr<SidecarEngine> engine) {
  std::lock_guard lock(sidecar_mu);
  Engine() = engine ? std::move(engine) : std::make_shared<UnavailableSidecar>();
}

kit::Status StartXraySidecar(const std::string& config) {
  return kit::Guard("StartXraySidecar", [&]() -> kit::Status {
    std::lock_guard lock(sidecar_mu);
    return Engine()->Start(config);
  });
}

kit::Status StopXraySidecar() {
  return kit::Guard("StopXraySidecar", [&]() -> kit::Status {
    std::lock_guard lock(sidecar_mu);
    return Engine()->Stop();
  });
}

}  // namespace libcore
