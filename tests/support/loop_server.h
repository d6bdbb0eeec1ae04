// The listening part every small test server shares: a loopback port the kernel picks (no race
// for a free port), and a task of its own for each accepted connection, until stopped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"

namespace kit::net {
class TcpListener;
}  // namespace kit::net

namespace qv::testing {

class LoopServer {
 public:
  // Serves one connection; it may outlive the server object.
  using Serve = std::function<kit::async::Task<void>(kit::net::ConnPtr)>;

  ~LoopServer();
  kit::Status Start(boost::asio::any_io_executor ex, Serve serve);
  void Stop();
  uint16_t Port() const;

 private:
  std::shared_ptr<kit::net::TcpListener> ln_;
};

}  // namespace qv::testing
