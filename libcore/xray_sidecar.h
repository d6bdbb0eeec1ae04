// The one running sidecar of the desktop: its document completed (own-protocol forwarders,
// private address lists), its engine started and kept until the desktop stops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "sidecar/translate.h"

namespace libcore {

class SidecarEngine {
 public:
  virtual ~SidecarEngine() = default;
  // `local`: what the document's loopback SOCKS and HTTP inbounds require of clients.
  virtual kit::Status Start(const std::string& config, const sidecar::Credentials& local) = 0;
  virtual kit::Status Stop() = 0;
  // The loopback ports of those inbounds while running.
  virtual std::vector<uint16_t> LocalPorts() const { return {}; }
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

// The platform configuration with the credentials given to each of its SOCKS outbounds that
// leads to one of `access`'s loopback ports and has no user of its own; unchanged when there is
// nothing to give or the text is not a JSON object.
std::string WithSidecarCredentials(const std::string& platform_config, const SidecarAccess& access);

}  // namespace libcore
