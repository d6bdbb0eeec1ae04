// The one running sidecar of the desktop: its document completed (own-protocol forwarders,
// private address lists), its engine started and kept until the desktop stops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/base/error.h"
#include "sidecar/translate.h"

namespace pelorix::box {
class Box;
}  // namespace pelorix::box

namespace libcore {

class SidecarEngine {
 public:
  virtual ~SidecarEngine() = default;
  // `local`: what the document's loopback SOCKS and HTTP inbounds require of clients.
  virtual kit::Status Start(const std::string& config, const sidecar::Credentials& local) = 0;
  virtual kit::Status Stop() = 0;
  // The loopback ports of those inbounds while running.
  virtual std::vector<uint16_t> LocalPorts() const { return {}; }
  // While running: the engine's instance and the tag of the outbound (or balancer) its inbounds'
  // traffic goes to by default (sidecar::ProxyTarget), for tests that dial it directly. Null when
  // the engine offers none.
  virtual std::pair<std::shared_ptr<pelorix::box::Box>, std::string> ProxyOutbound() const {
    return {};
  }
};

// Installs the engine (null restores the built-in one).
void SetSidecarEngine(std::shared_ptr<SidecarEngine> engine);

// Guarded ("StartXraySidecar", "StopXraySidecar"). A start while one runs fails with
// "xray sidecar already running"; a stop while none runs does nothing.
kit::Status StartXraySidecar(const std::string& config);
kit::Status StopXraySidecar();

// The credentials made for the running sidecar's local inbounds and their ports; empty when
// none runs.
struct SidecarAccess {
  sidecar::Credentials credentials;
  std::vector<uint16_t> ports;
};
SidecarAccess RunningSidecarAccess();

// The running sidecar's default proxy outbound (see SidecarEngine::ProxyOutbound); a null box
// when no sidecar runs or its engine offers none.
std::pair<std::shared_ptr<pelorix::box::Box>, std::string> RunningSidecarProxy();

// The platform configuration with the credentials given to each of its SOCKS outbounds that
// leads to one of `access`'s loopback ports and has no user of its own; unchanged when there is
// nothing to give or the text is not a JSON object.
std::string WithSidecarCredentials(const std::string& platform_config, const SidecarAccess& access);

}  // namespace libcore
