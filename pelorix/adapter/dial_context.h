// What an outbound's dial starts from: the family of the network it was asked for, and the
// request context naming the outbound and the destination in its routing record.
#pragma once

#include <string>
#include <string_view>

#include "pelorix/adapter/inbound_context.h"

namespace pelorix::adapter {

// The family of a network name: "tcp", "udp" or "ip" for a name that starts with one ("tcp4",
// "udp6", "ip4:icmp", ...); any other name as it is.
std::string NetworkFamily(std::string_view network);

// ExtendContext for an outbound's dial: the copy of the record names `outbound_tag` and
// `destination`. A null `ctx` stands for the background context.
ContextPtr WithOutboundMetadata(const ContextPtr& ctx, const std::string& outbound_tag,
                                const Socksaddr& destination);

}  // namespace pelorix::adapter
