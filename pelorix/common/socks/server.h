// The SOCKS server side shared by the "socks" and "mixed" inbounds: authentication, the
// SOCKS4/4a and SOCKS5 handshakes, the deferred CONNECT reply and UDP ASSOCIATE.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/common/proxyservice/service.h"
#include "pelorix/log/log.h"
#include "pelorix/option/types.h"

namespace pelorix::common::socks {

using adapter::ContextPtr;
using proxyservice::BufferedConn;
using proxyservice::ServiceParams;

// Runs the SOCKS handshake on `params.conn`. No error: the connection was handed on
// (`params.handed_on`). An error: the service has written its failure reply where the protocol
// has one; the caller closes.
adapter::Task<kit::Status> ServeSocks(ServiceParams& params);

// The SOCKS5 reply code for a dial error: 03 network unreachable, 04 host unreachable,
// 05 connection refused, 02 operation not permitted, 01 otherwise.
uint8_t ReplyCodeFor(const kit::Error& err);

}  // namespace pelorix::common::socks
