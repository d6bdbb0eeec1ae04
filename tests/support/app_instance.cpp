/*
 * Turns a profile into platform configuration text on a freshly picked port, then starts and stops
 * an instance from that text. Build only prepares the text. Start takes config_ as it stands at
 * that moment, so edits made in between count, and a second Start replaces the first.
 */
#include "tests/support/app_instance.h"

#include "app/state/settings.h"
#include "app/state/state.h"
#include "app/synth/synth_platform.h"
#include "kit/async/runtime.h"
#include "libcore/box.h"
#include "tests/support/ports.h"

namespace qv::testing {

kit::Result<std::unique_ptr<AppInstance>> AppInstance::Build(
    const app::Profile& profile, const std::function<void(app::Settings&)>& tune) {
  KIT_ASSIGN_OR_RETURN(uint16_t port, FreeTcpPort());
  app::Settings s;
  s.mode = "mixed";
  s.mixedPort = port;
  s.directDns = "local";
  if (tune) tune(s);
  KIT_ASSIGN_OR_RETURN(auto config, app::buildClientConfig(profile, s, ""));
  auto out = std::unique_ptr<AppInstance>(new AppInstance);
  // Read back after tune, which may have replaced the port picked above.
  out->mixed_port_ = static_cast<uint16_t>(s.mixedPort);
  out->config_ = std::move(config.platform);
  return out;
}

AppInstance::~AppInstance() { Close(); }

kit::Status AppInstance::Start(std::shared_ptr<kit::async::Runtime> runtime) {
  Close();
  // Kept here too, so that Close can drop the instance before its loops.
  runtime_ = runtime;
  KIT_ASSIGN_OR_RETURN(auto instance, libcore::NewPelorixInstance(config_, std::move(runtime)));
  instance_ = std::move(instance);
  return instance_->Start();
}

void AppInstance::Close() {
  if (instance_) (void)instance_->Close();
  instance_.reset();
  runtime_.reset();
}

}  // namespace qv::testing
