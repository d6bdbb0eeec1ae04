// The application's view of the tunnel core. The rest of the program never calls the core
// facade directly: everything goes through one process-wide `engine`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kit/async/context.h"
#include "kit/base/error.h"

namespace app {

class engine {
 public:
  virtual ~engine() = default;
  // Measures one profile in a temporary core without touching the running one.
  virtual kit::Result<int32_t> ProfileTest(const std::string& platformConfig,
                                           const std::string& sidecarConfig, const std::string& url,
                                           int32_t timeoutMs) = 0;
  // A platform instance is running.
  virtual bool Running() = 0;
  // Starts the tunnel; the sidecar text may be empty. When `cancel` ends, before or during the
  // start, the start gives up soon (failing).
  virtual kit::Status Start(const std::string& platformConfig, const std::string& sidecarConfig,
                            const kit::async::ContextPtr& cancel) = 0;
  // Bytes the outbound carried in `direction` ("uplink"/"downlink") since the previous
  // reading of the same counter; 0 when nothing runs.
  virtual int64_t Stats(const std::string& tag, const std::string& direction) = 0;
  // Stops everything Start started; no error when nothing runs.
  virtual kit::Status Stop() = 0;
  // A timed request through the running instance.
  virtual kit::Result<int32_t> URLTest(const std::string& url, int32_t timeoutMs) = 0;
  // (sidecar engine version, platform core version).
  virtual std::pair<std::string, std::string> Versions() = 0;
};

// Offered by engines that can make one HTTP exchange outside the tunnel, through the running
// instance's "direct" outbound. Request and response are the JSON texts of the direct HTTP
// exchange.
class directHTTPEngine {
 public:
  virtual ~directHTTPEngine() = default;
  virtual kit::Result<std::string> DirectHTTP(const std::string& request) = 0;
};

// Start failures an engine marks for the application to explain: a DNS server given by name has
// no resolver for that name. The mark keeps the error's text and chain as they are.
kit::Error MarkMissingDomainResolver(const kit::Error& err);
bool IsMissingDomainResolver(const kit::Error& err);

// The platform version shown to the user: the first line of the core's version text without
// its leading "Pelorix: ".
std::string platformVersionFromBox(const std::string& versionBox);

}  // namespace app
