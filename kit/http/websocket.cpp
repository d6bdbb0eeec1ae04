/*
 * Turns an already parsed HTTP upgrade request into a WebSocket and sends text messages over the
 * same socket. Accept hands Beast a rebuilt copy of the request and returns the object once the
 * handshake has succeeded; WriteText and Close then act on that stream and connection.
 */
#include "kit/http/websocket.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kit::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Over the connection's socket by reference: closing the connection ends the stream.
struct ServerWebSocket::Stream {
  explicit Stream(asio::ip::tcp::socket& socket) : ws(socket) {}
  websocket::stream<asio::ip::tcp::socket&> ws;
};

// `stream_` refers to the socket inside `conn_`, so `conn_` must stay declared first: it is set
// before the stream and destroyed after it.
ServerWebSocket::ServerWebSocket(std::shared_ptr<ServerConn> conn)
    : conn_(std::move(conn)), stream_(std::make_unique<Stream>(conn_->Socket())) {}

ServerWebSocket::~ServerWebSocket() = default;

Task<Result<std::unique_ptr<ServerWebSocket>>> ServerWebSocket::Accept(
    std::shared_ptr<ServerConn> conn, const ServerRequest& req) {
  // The request bytes have already been read off the socket, so Beast gets the request as an
  // argument instead of reading one.
  bhttp::request<bhttp::empty_body> upgrade;
  upgrade.version(req.version);
  upgrade.method_string(req.method);
  upgrade.target(req.target);
  for (const auto& [k, v] : req.header.Fields()) upgrade.insert(k, v);
  std::unique_ptr<ServerWebSocket> ws(new ServerWebSocket(std::move(conn)));
  boost::system::error_code ec;
  co_await ws->stream_->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode(ec, "websocket: accept"));
  ws->stream_->ws.text(true);
  ws->stream_->ws.auto_fragment(false);  // one message, one frame
  co_return std::move(ws);
}

// `text` is taken by value so that the buffer lives in the coroutine frame until the write ends.
// Beast allows one write at a time: await this before the next.
Task<Status> ServerWebSocket::WriteText(std::string text) {
  boost::system::error_code ec;
  co_await stream_->ws.async_write(asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode(ec, "websocket: write"));
  co_return Ok();
}

void ServerWebSocket::Close() { conn_->Close(); }

}  // namespace kit::http
