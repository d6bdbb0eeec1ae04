// The HTTP upgrade transport: one GET with "Connection: Upgrade" per proxy stream; after the
// 101 answer the connection carries the stream's raw bytes.
#pragma once

#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::v2rayhttpupgrade {

// Fails only on a malformed path ("parse path: " + cause).
kit::Result<adapter::V2RayClientTransportPtr> NewClient(
    adapter::DialerPtr dialer, kit::net::Socksaddr server,
    const option::V2RayHTTPUpgradeOptions& options, common::tls::ConfigPtr tls);

}  // namespace pelorix::transport::v2rayhttpupgrade
