// The streaming routes: connections (as a WebSocket), traffic, memory and logs, over a WebSocket
// or a plain chunked HTTP body; internal to the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kit/http/server.h"
#include "pelorix/experimental/clashapi/server.h"

namespace pelorix::experimental::clashapi {

bool IsStream(Route route);

boost::asio::awaitable<void> RunStream(
    std::shared_ptr<Server> server, std::shared_ptr<kit::http::ServerConn> conn,
    kit::http::ServerRequest hreq, Request req, Matched m,
    std::vector<std::pair<std::string, std::string>> cors);

Response JSONError(int status, const std::string& message);

}  // namespace pelorix::experimental::clashapi
