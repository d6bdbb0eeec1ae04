#include "pelorix/common/uot/multiplex.h"

namespace pelorix::common::uot {

kit::Result<std::shared_ptr<MultiplexClient>> NewMultiplexClientWithOptions(
    adapter::DialerPtr, log::ContextLoggerPtr, const option::OutboundMultiplexOptions& options) {
  if (!options.enabled) return std::shared_ptr<MultiplexClient>();
  if (options.brutal && options.brutal->enabled) {
    if (int64_t{options.brutal->up_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid upload speed");
    }
    if (int64_t{options.brutal->down_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid download speed");
    }
  }
  const std::string& p = options.protocol;
  if (!p.empty() && p != "smux" && p != "yamux" && p != "h2mux") {
    return kit::Fail(kit::Errorf("unknown protocol: {}", p));
  }
  return kit::Fail("multiplex: not supported in this build");
}

}  // namespace pelorix::common::uot
