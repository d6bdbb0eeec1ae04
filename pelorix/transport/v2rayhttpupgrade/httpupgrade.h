// The HTTP upgrade transport: one GET with "Connection: Upgrade" per proxy stream; after the
// 101 answer the connection carries the stream's raw bytes.
#pragma once

#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::v2rayhttpupgrade {

// The whole upgrade (request out, answer head in) is bounded, so a server that never answers
// cannot hold a dial forever; past it the dial fails with kit::ErrTimeout.
inline constexpr kit::net::Clock::duration kUpgradeTimeout = std::chrono::seconds(15);

// Fails only on a malformed path ("parse path: " + cause). `upgrade_timeout` replaces
// kUpgradeTimeout (tests).
kit::Result<adapter::V2RayClientTransportPtr> NewClient(
    adapter::DialerPtr dialer, kit::net::Socksaddr server,
    const option::V2RayHTTPUpgradeOptions& options, common::tls::ConfigPtr tls,
    kit::net::Clock::duration upgrade_timeout = kUpgradeTimeout);

}  // namespace pelorix::transport::v2rayhttpupgrade
