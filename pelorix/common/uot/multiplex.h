// The multiplex client constructor of the outbounds. The stream multiplexer itself is not
// built yet: a disabled "multiplex" yields no client, an enabled one is checked and refused.
#pragma once

#include <memory>

#include "pelorix/adapter/adapter.h"
#include "pelorix/log/log.h"
#include "pelorix/option/transport.h"

namespace pelorix::common::uot {

// Bytes per second per Mbps, and the least Brutal speed.
inline constexpr int64_t kBytesPerMbps = 125000;
inline constexpr int64_t kBrutalMinSpeed = 65536;

class MultiplexClient;  // not built yet

// Null without error when "enabled" is false. Otherwise the settings are checked ("brutal:
// invalid upload speed", "brutal: invalid download speed", "unknown protocol: ...") and the
// client is refused with "multiplex: not supported in this build".
kit::Result<std::shared_ptr<MultiplexClient>> NewMultiplexClientWithOptions(
    adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
    const option::OutboundMultiplexOptions& options);

}  // namespace pelorix::common::uot
