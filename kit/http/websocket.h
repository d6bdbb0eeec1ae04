// The server side of a WebSocket on an HTTP/1.1 connection: the upgrade answered, then text
// messages sent, one frame each. Beast's WebSocket stream behind it is compiled once, in
// websocket.cpp.
#pragma once

#include <memory>
#include <string>

#include "kit/http/server.h"

namespace kit::http {

class ServerWebSocket {
 public:
  // Answers the upgrade request `req` (read from `conn`) and takes the connection over. Fails
  // when `req` is no valid upgrade (the client then got an error answer) or the client left.
  // Closing `conn` ends the WebSocket too.
  static Task<Result<std::unique_ptr<ServerWebSocket>>> Accept(std::shared_ptr<ServerConn> conn,
                                                               const ServerRequest& req);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  // Sends `text` as one text message in one frame.
  Task<Status> WriteText(std::string text);
  // Closes the connection without a closing handshake.
  void Close();

 private:
  struct Stream;
  explicit ServerWebSocket(std::shared_ptr<ServerConn> conn);
  std::shared_ptr<ServerConn> conn_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace kit::http
