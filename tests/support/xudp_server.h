// A small VLESS server for XUDP, written from the VLESS and Mux.Cool definitions: it accepts any
// user, takes requests with the multiplex command and relays each UDP frame's datagram to the
// address the frame names; answers come back as frames naming their source.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>

#include "kit/base/error.h"
#include "tests/support/loop_server.h"

namespace qv::testing {

class XUDPServer {
 public:
  ~XUDPServer();
  kit::Status Start(boost::asio::any_io_executor ex);
  void Stop();
  uint16_t Port() const;

 private:
  LoopServer loop_;
};

}  // namespace qv::testing
