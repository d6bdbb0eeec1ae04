// The engine over the core facade: every call passes its arguments on and its results back.
#pragma once

#include <memory>

#include "app/core/engine.h"

namespace app::cmd {

class inprocEngine final : public engine, public directHTTPEngine {
 public:
  kit::Result<int32_t> ProfileTest(const std::string& platformConfig,
                                   const std::string& sidecarConfig, const std::string& url,
                                   int32_t timeoutMs) override;
  bool Running() override;
  kit::Status Start(const std::string& platformConfig, const std::string& sidecarConfig,
                    const kit::async::ContextPtr& cancel) override;
  int64_t Stats(const std::string& tag, const std::string& direction) override;
  kit::Status Stop() override;
  kit::Result<int32_t> URLTest(const std::string& url, int32_t timeoutMs) override;
  std::pair<std::string, std::string> Versions() override;
  kit::Result<std::string> DirectHTTP(const std::string& request) override;
};

}  // namespace app::cmd
