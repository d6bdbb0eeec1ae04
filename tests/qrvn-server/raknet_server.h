// The server side of RakNet for the QRVN-V2 test server: one UDP socket, the offline handshake
// (replies 1 and 2, pongs to unconnected pings), a connection per client that accepts the
// connection request, and the datagram guard in front of every connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kit/net/conn.h"
#include "qrvn/internal/raknet/conn.h"
#include "qrvn/internal/raknet/guard.h"

namespace qv::qrvnserver {

class RaknetServer : public std::enable_shared_from_this<RaknetServer> {
 public:
  struct Options {
    uint64_t guid = 0x5152564E;
    // Reply-1 only to requests of at most this MTU.
    uint16_t answer_max_mtu = 1492;
    // When set, requests 1 are answered with an incompatible protocol version carrying it.
    uint8_t incompatible = 0;
  };
  using OnConn = std::function<void(qrvn::raknet::ConnPtr)>;

  // Listens on 127.0.0.1 (`port`, 0: a free one) on `loop`; `on_conn` gets each connection
  // once its client has finished the connected handshake.
  static kit::Result<std::shared_ptr<RaknetServer>> Listen(kit::async::Executor loop, uint16_t port,
                                                           Options options, OnConn on_conn);
  uint16_t Port() const { return port_; }
  // Ends every connection at once and ignores clients until Resume: a server that restarted
  // and lost its state.
  void Pause();
  void Resume();
  void Close();
  size_t Handshakes() const { return handshakes_.load(); }

 private:
  friend class ServerHandler;
  static kit::async::Task<void> ReadLoop(std::shared_ptr<RaknetServer> self);
  void Offline(std::span<const uint8_t> d, const kit::net::Socksaddr& from);
  void Send(qrvn::raknet::Bytes d, const kit::net::Socksaddr& to);
  void Forget(const kit::net::Socksaddr& peer);

  struct Peer {
    qrvn::raknet::ConnPtr conn;
    qrvn::raknet::DatagramGuard guard;
  };
  kit::async::Executor loop_;
  kit::net::PacketConnPtr socket_;
  Options options_;
  OnConn on_conn_;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool paused_ = false;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::atomic<size_t> handshakes_{0};
};

}  // namespace qv::qrvnserver
