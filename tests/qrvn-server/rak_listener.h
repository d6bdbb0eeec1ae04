// The RakNet listener of the QRVN-V2 test server: one UDP socket on loopback, the offline
// handshake (unconnected pong, open connection replies 1 and 2), then per client a reliability
// session (rak_session.h) that accepts the connection request and hands the connection out
// as a Link once the client has sent its new incoming connection. All state lives on the
// listener's loop; Pause, Resume and Close may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/net/conn.h"
#include "tests/qrvn-server/rak_session.h"

namespace qv::qrvnserver::rak {

class Listener;
struct Outbox;

// One client's established connection, message by message. Receive and Send run on the
// listener's loop; Close on any thread.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // The next message from the client; kit::ErrClosed once the connection has ended.
  kit::async::Task<kit::Result<Bytes>> Receive();
  // Sends one message reliable and ordered; kit::ErrClosed once the connection has ended.
  kit::Status Send(std::span<const uint8_t> msg);
  // Ends the connection: the client is told, and what it has not acknowledged yet still goes
  // out for a moment. Idempotent.
  void Close();
  kit::net::Socksaddr RemoteAddr() const { return peer_; }
  kit::net::Socksaddr LocalAddr() const { return local_; }
  kit::async::Executor Loop() const { return loop_; }

  // Messages from the client waiting for Receive: the message layer above keeps the client
  // to far fewer.
  static constexpr size_t kQueue = 256;
  // Silence after which a connection is given up.
  static constexpr auto kIdle = std::chrono::seconds(10);
  // How long a closing connection keeps resending before it is forgotten.
  static constexpr auto kLinger = std::chrono::seconds(2);

  Link(kit::async::Executor loop, std::shared_ptr<Outbox> out, kit::net::Socksaddr peer,
       kit::net::Socksaddr local, uint16_t mtu, std::chrono::steady_clock::time_point start);

 private:
  friend class Listener;
  enum class State { kAwaitRequest, kAwaitNewIncoming, kOpen, kClosing, kDead };
  using Clock = std::chrono::steady_clock;

  // A datagram from the client; the messages it completes are acted on. Returns true when the
  // connection has just been established.
  bool OnDatagram(std::span<const uint8_t> d, Clock::time_point now);
  // One tick: false once the connection is over and can be forgotten.
  bool OnTick(Clock::time_point now);
  // Ends at once; `notify` tells the client first.
  void End(bool notify, Clock::time_point now);
  void StartClosing(Clock::time_point now);
  int64_t Timestamp(Clock::time_point now) const;

  kit::async::Executor loop_;
  kit::net::Socksaddr peer_, local_;
  Clock::time_point start_;
  Session session_;
  State state_ = State::kAwaitRequest;
  Clock::time_point last_heard_, closing_since_;
  kit::async::Channel<Bytes> incoming_{kQueue};
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Options {
    uint64_t guid = 0x5152564E;
    // Open connection requests 1 of a larger MTU go unanswered (a test of the client's MTU
    // discovery).
    uint16_t answer_max_mtu = kMaxMtu;
  };
  using OnLink = std::function<void(std::shared_ptr<Link>)>;

  // Clients being served at once; more are ignored until some end.
  static constexpr size_t kMaxPeers = 256;
  static constexpr auto kTick = std::chrono::milliseconds(10);

  // Listens on 127.0.0.1 (`port`, 0: a free one) on `loop`; `on_link` gets each connection
  // once its client has finished the connected handshake.
  static kit::Result<std::shared_ptr<Listener>> Listen(kit::async::Executor loop, uint16_t port,
                                                       Options options, OnLink on_link);
  uint16_t Port() const { return port_; }
  // Open connection requests 2 that started a connection.
  size_t Handshakes() const { return handshakes_.load(); }
  // Ends every connection (each client is told) and ignores every datagram until Resume: a
  // server that restarted and lost its state.
  void Pause();
  void Resume();
  // Ends every connection and closes the socket.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  static kit::async::Task<void> ReadLoop(std::shared_ptr<Listener> self);
  static kit::async::Task<void> TickLoop(std::shared_ptr<Listener> self);
  void Offline(std::span<const uint8_t> d, const kit::net::Socksaddr& from);
  void EndAll();

  kit::async::Executor loop_;
  std::shared_ptr<Outbox> out_;
  kit::net::PacketConnPtr socket_;
  Options options_;
  OnLink on_link_;
  uint16_t port_ = 0;
  Clock::time_point start_ = Clock::now();
  std::atomic<bool> paused_{false}, closed_{false};
  std::atomic<size_t> handshakes_{0};
  // Only on the loop.
  std::map<std::string, std::shared_ptr<Link>> peers_;
};

}  // namespace qv::qrvnserver::rak
