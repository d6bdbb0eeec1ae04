// A small multiplex server, written from the smux (version 1), yamux and h2mux definitions and
// the multiplex protocol's preface, padding and stream requests, behind a Trojan request over
// plain TCP (any password), or without one when another proxy server in front hands it the
// streams: each session is one stream to the reserved multiplex destination; it starts with the
// preface (version 0, or version 1 with the padding flag), after which a padded session frames
// its first 16 writes each way with padding. Each stream (an smux or yamux stream, or an h2mux
// CONNECT request answered 200) starts with its request (flags, destination) and gets status 0
// once the destination is reached, then the bytes are relayed both ways: as they are for TCP, as
// length-framed datagrams (each behind its address when the request asks for it) for UDP to IPv4
// destinations. Counts sessions, padded sessions and streams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"
#include "tests/support/loop_server.h"

namespace qv::testing {

class MuxServer {
 public:
  // `trojan` false: sessions start with the preface (a server in front has read the request).
  explicit MuxServer(bool trojan = true);
  ~MuxServer();
  kit::Status Start(boost::asio::any_io_executor ex);
  void Stop();
  uint16_t Port() const;
  int Sessions() const;
  int Streams() const;
  int Padded() const;

 private:
  struct Counts;
  static kit::async::Task<void> Serve(kit::net::ConnPtr conn, std::shared_ptr<Counts> counts,
                                      bool trojan);

  bool trojan_;
  LoopServer loop_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace qv::testing
