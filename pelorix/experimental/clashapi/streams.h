// The streaming routes: connections (as a WebSocket), traffic, memory and logs, over a WebSocket
// or a plain chunked HTTP body; internal to the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pelorix/experimental/clashapi/server.h"

namespace pelorix::experimental::clashapi {

bool IsStream(Route route);

boost::asio::awaitable<void> RunStream(
    std::shared_ptr<Server> server, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
    boost::beast::http::request<boost::beast::http::string_body> breq, Request req, Matched m,
    std::vector<std::pair<std::string, std::string>> cors);

Response JSONError(int status, const std::string& message);

}  // namespace pelorix::experimental::clashapi
