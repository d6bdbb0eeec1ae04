#include "kit/http/server.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kit::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct ServerConn::Buffer {
  boost::beast::flat_buffer bytes;
};

ServerConn::ServerConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), buffer_(std::make_unique<Buffer>()) {}

ServerConn::~ServerConn() = default;

Task<Result<ServerRequest>> ServerConn::Read(ServerLimits limits) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(limits.header_bytes);
  parser.body_limit(limits.body_bytes);
  boost::system::error_code ec;
  co_await bhttp::async_read(socket_, buffer_->bytes, parser,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode(ec, "http: read request"));
  auto msg = parser.release();
  ServerRequest req;
  req.version = msg.version();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.header.Add(f.name_string(), std::string(f.value()));
  req.keep_alive = msg.keep_alive();
  req.body = std::move(msg.body());
  co_return req;
}

Task<Status> ServerConn::Write(const ServerResponse& r, unsigned version) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [k, v] : r.header.Fields()) res.insert(k, v);
  // 1xx, 204 and 304 answers end with their header: no body and no length.
  if (r.status >= 200 && r.status != 204 && r.status != 304) {
    res.body() = r.body;
    res.prepare_payload();
  }
  res.keep_alive(r.keep_alive);
  boost::system::error_code ec;
  co_await bhttp::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode(ec, "http: write response"));
  co_return Ok();
}

Task<Status> ServerConn::WriteRaw(std::string bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(FromCode(ec, "http: write"));
  co_return Ok();
}

void ServerConn::Close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace kit::http
