/*
 * Runs a loopback UDP server that answers RakNet's offline handshake itself and passes the
 * datagrams of known peers to a connection object. ReadLoop looks up the sender by address text: a
 * known peer's datagram with the valid flag goes through the guard to its connection, and the rest
 * go to Offline, whose request 2 branch creates the peer. ServerHandler then answers the connected
 * control messages and hands the connection to on_conn_ when the client reports its new incoming
 * connection. mu_ guards peers_ and paused_, because Pause and Resume may run outside the loop.
 */
#include "tests/qrvn-server/raknet_server.h"

#include <boost/asio/post.hpp>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/udp.h"
#include "qrvn/internal/raknet/dialer.h"

namespace qv::qrvnserver {

namespace rk = qrvn::raknet;
using kit::Fail;
using kit::Result;
using kit::async::Task;

class ServerHandler final : public rk::Handler {
 public:
  // Holds the server weakly, because the server reaches this handler through peers_ and its
  // connection, and a strong pointer back would close an ownership cycle.
  ServerHandler(std::weak_ptr<RaknetServer> server, kit::net::Socksaddr peer)
      : server_(std::move(server)), peer_(std::move(peer)) {}

  // True means the message was consumed, false that it is empty or not a control message known
  // here; a body that does not decode returns an error.
  Result<bool> Handle(rk::Conn& conn, std::span<const uint8_t> msg) override {
    if (msg.empty()) return false;
    const auto body = msg.subspan(1);
    switch (msg[0]) {
      // The ping's own time goes back beside this server's time, so the sender can work out the
      // round trip. The pong is sent unreliably and a failed send is ignored.
      case rk::kConnectedPing: {
        rk::ConnectedPing ping;
        KIT_TRY(ping.Unmarshal(body));
        (void)conn.Send(rk::ConnectedPong{ping.ping_time, rk::Timestamp()}.Marshal(),
                        rk::kUnreliable);
        return true;
      }
      case rk::kConnectedPong:
        return true;
      case rk::kConnectionRequest: {
        rk::ConnectionRequest req;
        KIT_TRY(req.Unmarshal(body));
        rk::ConnectionRequestAccepted a;
        a.client_address = rk::Addr::FromSocksaddr(peer_);
        a.request_time = req.request_time;
        a.accepted_time = rk::Timestamp();
        KIT_TRY(conn.Write(a.Marshal()));
        return true;
      }
      case rk::kNewIncomingConnection: {
        rk::NewIncomingConnection nic;
        KIT_TRY(nic.Unmarshal(body));
        // A repeated message stops here, and the flag is set before the callback, so on_conn_ runs
        // once per connection.
        if (conn.Connected().IsSet()) return true;
        conn.Connected().Set();
        if (auto s = server_.lock()) {
          auto self = conn.shared_from_this();
          s->on_conn_(self);
        }
        return true;
      }
      case rk::kDisconnectNotification:
        conn.CloseNow();
        return true;
      default:
        return false;
    }
  }

  // All peers share one UDP socket, so ending a connection only removes its map entry; the socket
  // stays open for the others.
  void CloseSocket() override {
    if (auto s = server_.lock()) s->Forget(peer_);
  }

 private:
  std::weak_ptr<RaknetServer> server_;
  kit::net::Socksaddr peer_;
};

Result<std::shared_ptr<RaknetServer>> RaknetServer::Listen(kit::async::Executor loop, uint16_t port,
                                                           Options options, OnConn on_conn) {
  auto s = std::make_shared<RaknetServer>();
  s->loop_ = loop;
  s->options_ = options;
  s->on_conn_ = std::move(on_conn);
  kit::net::SocketOptions so;
  so.receive_buffer = so.send_buffer = qrvn::raknet::kSocketBuffer;
  KIT_ASSIGN_OR_RETURN(
      s->socket_,
      kit::net::ListenUdp(loop, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), port), so));
  // Read back from the socket, because port 0 lets the system choose.
  s->port_ = s->socket_->LocalAddr().Port();
  // The loop holds a shared pointer to the server, so the server lives until Close ends the loop,
  // even if the caller drops its own pointer.
  kit::async::Spawn(loop, ReadLoop(s));
  return s;
}

void RaknetServer::Send(rk::Bytes d, const kit::net::Socksaddr& to) {
  // The socket, bytes and address are coroutine parameters, not captures: parameters are kept in
  // the coroutine's frame, while captures would die with the temporary lambda.
  kit::async::Spawn(
      loop_, [](kit::net::PacketConnPtr s, rk::Bytes d, kit::net::Socksaddr to) -> Task<void> {
        (void)co_await s->WriteTo(std::as_bytes(std::span(d)), to);
      }(socket_, std::move(d), to));
}

void RaknetServer::Forget(const kit::net::Socksaddr& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer.ToString());
}

Task<void> RaknetServer::ReadLoop(std::shared_ptr<RaknetServer> self) {
  // One spare byte makes an oversized datagram show a size above the limit, so it is dropped
  // instead of passing as a truncated one.
  std::vector<uint8_t> buf(rk::kMaxDatagram + 1);
  for (;;) {
    auto r = co_await self->socket_->ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!r) {
      if (kit::Is(r.error(), kit::ErrClosed)) break;
      continue;
    }
    const auto d = std::span<const uint8_t>(buf).first(r->size);
    if (d.empty() || d.size() > rk::kMaxDatagram) continue;
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard lock(self->mu_);
      // Datagrams are still read during a pause and thrown away, so none wait in the socket to be
      // answered after Resume.
      if (self->paused_) continue;
      if (auto it = self->peers_.find(r->from.ToString()); it != self->peers_.end()) {
        // This copy keeps the peer alive through Receive, even if handling the datagram makes the
        // connection call Forget.
        peer = it->second;
      }
    }
    if (peer && (d[0] & rk::kFlagValid)) {
      if (peer->guard.Valid(d, std::chrono::steady_clock::now())) (void)peer->conn->Receive(d);
      continue;
    }
    self->Offline(d, r->from);
  }
}

void RaknetServer::Offline(std::span<const uint8_t> d, const kit::net::Socksaddr& from) {
  switch (d[0]) {
    case rk::kUnconnectedPing: {
      // One identifier byte, 8 of time, 16 of magic and 8 of client guid make 33; the time starts
      // at byte 1 and is echoed in the pong.
      if (d.size() < 33) return;
      const std::string text = "MCPE;QRVN test;11;1.0;0;10;" + std::to_string(options_.guid);
      Send(rk::UnconnectedPong(
               kit::GetU64BE(d.data() + 1), options_.guid,
               std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
           from);
      return;
    }
    case rk::kOpenConnectionRequest1: {
      rk::OpenConnectionRequest1 req;
      if (!req.Unmarshal(d.subspan(1))) return;
      if (options_.incompatible) {
        Send(rk::IncompatibleProtocolVersion{options_.incompatible, options_.guid}.Marshal(), from);
        return;
      }
      // Silence stands for a path that drops large datagrams. With a limit of 1200, a request for
      // 1492 gets no reply and one for 1200 does.
      if (req.mtu > options_.answer_max_mtu) return;
      Send(rk::OpenConnectionReply1{options_.guid, false, 0, req.mtu}.Marshal(), from);
      return;
    }
    case rk::kOpenConnectionRequest2: {
      rk::OpenConnectionRequest2 req;
      if (!req.Unmarshal(d.subspan(1))) return;
      const uint16_t mtu = rk::ClampMTU(req.mtu);
      // Sent before the duplicate check, so a client that lost the first reply gets another while
      // its existing connection is kept.
      Send(rk::OpenConnectionReply2{options_.guid, rk::Addr::FromSocksaddr(from), mtu, false}
               .Marshal(),
           from);
      std::lock_guard lock(mu_);
      if (peers_.contains(from.ToString())) return;  // a resent request 2
      auto peer = std::make_shared<Peer>();
      peer->conn = rk::Conn::New(loop_, socket_, from, mtu,
                                 std::make_shared<ServerHandler>(weak_from_this(), from));
      peers_[from.ToString()] = peer;
      // Counts peers created by a request 2, before the connected handshake has run; resent
      // requests are not counted.
      handshakes_.fetch_add(1);
      return;
    }
    default:
      return;
  }
}

void RaknetServer::Pause() {
  std::map<std::string, std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    // The map is emptied under the lock, but the closes are posted to the loop: closing leads to
    // Forget, which takes mu_ again.
    peers.swap(peers_);
  }
  // Its connections end (each tells its client).
  for (auto& [k, p] : peers) {
    boost::asio::post(loop_, [c = p->conn] { c->CloseNow(); });
  }
}

void RaknetServer::Resume() {
  std::lock_guard lock(mu_);
  // Peers from before the pause are gone, so their clients must repeat the offline handshake.
  paused_ = false;
}

void RaknetServer::Close() {
  // This also leaves paused_ set, so no datagram is served while the socket closes.
  Pause();
  socket_->Close();
}

}  // namespace qv::qrvnserver
