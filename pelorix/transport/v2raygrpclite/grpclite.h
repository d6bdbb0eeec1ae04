// The gRPC-lite transport: each proxy stream is one bidirectional gRPC call ("/<service>/Tun")
// over HTTP/2, every chunk one message whose protobuf body holds the bytes in field 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::v2raygrpclite {

// Cannot fail.
kit::Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer,
                                                        kit::net::Socksaddr server,
                                                        const option::V2RayGRPCOptions& options,
                                                        common::tls::ConfigPtr tls);

// The path of the call: "/" + the service name escaped as one path segment + "/Tun".
std::string CallPath(std::string_view service_name);
// The message header of a payload of n bytes: flag, length, field key, varint n.
std::string MessageHeader(size_t n);
// Wraps a call's byte stream (an HTTP/2 request) in the message framing.
kit::net::ConnPtr NewGunConn(kit::net::ConnPtr stream);

inline constexpr std::string_view kUserAgent = "grpc-go/1.48.0";

}  // namespace pelorix::transport::v2raygrpclite
