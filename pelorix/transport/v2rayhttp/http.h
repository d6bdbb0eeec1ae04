// The HTTP transport: with TLS each proxy stream is one streamed HTTP/2 request (upload in the
// request body, download in the response body); without TLS a hand-written HTTP/1.1 request
// head goes out with the first upload bytes, and after the response head both directions carry
// raw bytes.
#pragma once

#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::v2rayhttp {

// Fails only on a malformed path ("parse path: " + cause).
kit::Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer,
                                                        kit::net::Socksaddr server,
                                                        option::V2RayHTTPOptions options,
                                                        common::tls::ConfigPtr tls);

// The host used with TLS when no host is configured.
inline constexpr std::string_view kPlaceholderHost = "www.example.com";

}  // namespace pelorix::transport::v2rayhttp
