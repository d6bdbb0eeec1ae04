// Whether an address belongs to this host: what the kernel's routing delivers locally (the
// host's own addresses on every interface, the loopback networks, local routes; and the
// unspecified address, which a connection takes for this host), asked over rtnetlink at the
// time of the call.
#pragma once

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::os {

// True for an address of this host, false for any other (also one without a route); an error
// when the kernel could not be asked.
Result<bool> IsLocalAddress(const net::IpAddr& address);

}  // namespace kit::os
