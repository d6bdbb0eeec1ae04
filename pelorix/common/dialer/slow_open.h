// TCP Fast Open with a lazy connect: the connection is made by the first write, whose bytes go
// out with the connection's opening. Until then reads wait, and addresses are empty.
#pragma once

#include <functional>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace pelorix::common::dialer {

// Opens the real connection, sending `first` with its opening.
using SlowOpenDial =
    std::function<kit::async::Task<kit::Result<kit::net::ConnPtr>>(kit::async::ContextPtr ctx)>;

// A connection that is dialled (under `ctx`, not any context of the write) when it is first
// written to. A failed connect fails that write and every later read and write with the same
// error; Close before the first write makes every later operation fail ErrClosed and opens no
// socket. Deadlines set before the connection exists apply to it once it does.
kit::net::ConnPtr NewSlowOpenConn(kit::async::ContextPtr ctx, SlowOpenDial dial);

}  // namespace pelorix::common::dialer
