// The server side of HTTP/1.1 on one accepted TCP connection: requests read one after another
// and answers written back, as plain values. The parser and serializer behind it are compiled
// once, in server.cpp, so the servers built on it (the control API, the debug listener) stay
// light to compile.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/http/header.h"

namespace kit::http {

using async::Task;

struct ServerRequest {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string method;     // as sent ("GET")
  std::string target;     // as sent ("/path?query")
  Header header;
  std::string body;
  // The client asked to keep the connection (HTTP/1.1 without "Connection: close", or
  // HTTP/1.0 with "Connection: keep-alive").
  bool keep_alive = false;
};

struct ServerResponse {
  int status = 200;
  Header header;
  // Not sent for 1xx, 204 and 304, which carry no body (nor a Content-Length).
  std::string body;
  bool keep_alive = false;
};

struct ServerLimits {
  uint32_t header_bytes = 64 << 10;
  uint64_t body_bytes = 1 << 20;
};

class ServerConn {
 public:
  explicit ServerConn(boost::asio::ip::tcp::socket socket);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // The next request. Fails when the client closes the connection, sends a malformed request
  // or one over the limits.
  Task<Result<ServerRequest>> Read(ServerLimits limits = {});
  // Writes `res` in the request's HTTP version, with Content-Length set (except where no body
  // is allowed) and the Connection field from `res.keep_alive`.
  Task<Status> Write(const ServerResponse& res, unsigned version);
  // Writes bytes as they are (a streamed body the caller frames itself).
  Task<Status> WriteRaw(std::string bytes);
  // Shuts the connection down; pending reads and writes end with an error. Call on the
  // connection's loop.
  void Close();

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  struct Buffer;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Buffer> buffer_;  // bytes read past the last request
};

}  // namespace kit::http
