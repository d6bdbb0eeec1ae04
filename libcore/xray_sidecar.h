// The sidecar engine behind an interface: until the engine lands, starting it reports that it
// is not available.
#pragma once

#include <memory>
#include <string>

#include "kit/base/error.h"

namespace libcore {

class SidecarEngine {
 public:
  virtual ~SidecarEngine() = default;
  virtual kit::Status Start(const std::string& config) = 0;
  virtual kit::Status Stop() = 0;
};

// Installs the engine (null restores the one that reports "not available").
void SetSidecarEngine(std::shared_ptr<SidecarEngine> engine);

// Guarded ("StartXraySidecar", "StopXraySidecar").
kit::Status StartXraySidecar(const std::string& config);
kit::Status StopXraySidecar();

}  // namespace libcore
