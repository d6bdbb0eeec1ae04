// The local forwarder: a TCP listener whose every accepted connection becomes one client
// stream (or, for versions that take connections whole, is handed to the client).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kit/net/conn.h"
#include "kit/net/tcp.h"
#include "qrvn/client.h"

namespace qrvn {

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  static constexpr auto kOpenTimeout = std::chrono::seconds(20);

  kit::net::Socksaddr Addr() const { return ln_->Addr(); }
  // Stops accepting; connections already joined run on until they end.
  void Close() { ln_->Close(); }
  // Connections accepted so far.
  size_t Accepted() const { return accepted_.load(); }

 private:
  friend std::shared_ptr<Forwarder> Serve(std::shared_ptr<StreamClient>,
                                          kit::net::TcpListenerPtr);
  Forwarder(std::shared_ptr<StreamClient> client, kit::net::TcpListenerPtr ln)
      : client_(std::move(client)), ln_(std::move(ln)) {}
  static kit::async::Task<void> AcceptLoop(std::shared_ptr<Forwarder> self);
  static kit::async::Task<void> Handle(std::shared_ptr<StreamClient> client, kit::net::ConnPtr conn);

  std::shared_ptr<StreamClient> client_;
  kit::net::TcpListenerPtr ln_;
  std::atomic<size_t> accepted_{0};
};
using ForwarderPtr = std::shared_ptr<Forwarder>;

// Listens on `address` ("host:port"; port 0 picks a free one) on the client's loop and starts
// serving. The listen error is returned as it is.
kit::Result<ForwarderPtr> Listen(std::shared_ptr<StreamClient> client, const std::string& address);
// Serves a listener already made (one that accepts onto the client's loop) the same way.
ForwarderPtr Serve(std::shared_ptr<StreamClient> client, kit::net::TcpListenerPtr ln);

// Copies both ways until both directions end (half-closing each side as its source ends), then
// closes both.
kit::async::Task<void> Pipe(kit::net::ConnPtr a, kit::net::ConnPtr b);

}  // namespace qrvn
