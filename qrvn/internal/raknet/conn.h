// An established RakNet connection on a packet socket: the Engine (engine.h) driven by the
// datagrams its owner passes to Receive, a ticker on the context's clock (every 10 ms while
// anything is in flight, else resting until the next keep-alive or new work), an outgoing
// queue drained by one sender task, and a bounded queue of messages for the reader.
//
// Everything but Close runs on the connection's loop.
#pragma once

#include <atomic>
#include <memory>

#include "kit/async/channel.h"
#include "kit/async/clock.h"
#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/notify.h"
#include "kit/net/conn.h"
#include "qrvn/internal/raknet/engine.h"

namespace qrvn::raknet {

class Conn;

// The owner's side of a connection: RakNet's own control messages and the socket's end.
class Handler {
 public:
  virtual ~Handler() = default;
  // True when `msg` was a control message it consumed.
  virtual kit::Result<bool> Handle(Conn& conn, std::span<const uint8_t> msg) = 0;
  // The connection has ended for good: release its socket.
  virtual void CloseSocket() = 0;
};

// "a message sent was larger than the buffer used to receive the message into"
extern const kit::Error& ErrMessageTooLarge;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // A connection to `peer` over `socket` (which datagrams to `peer` are written to) on `loop`;
  // starts its ticker and sender. `clock` drives the ticker and every time-out.
  static std::shared_ptr<Conn> New(kit::async::Executor loop, kit::net::PacketConnPtr socket,
                                   kit::net::Socksaddr peer, uint16_t mtu,
                                   std::shared_ptr<Handler> handler,
                                   kit::async::ClockPtr clock = nullptr);
  ~Conn();

  // One datagram from the peer (the owner's reader calls this). Errors mean the datagram was
  // refused; the connection goes on.
  kit::Status Receive(std::span<const uint8_t> datagram);

  // Sends one message reliable ordered (Write) or with the given reliability. Fails with
  // kit::ErrClosed once the connection has ended.
  kit::Status Write(std::span<const uint8_t> msg);
  // Sends the message `head` followed by `body` reliable ordered, taken where they are.
  kit::Status Write(std::span<const uint8_t> head, std::span<const uint8_t> body);
  kit::Status Send(std::span<const uint8_t> msg, Reliability r);
  // The next message; kit::ErrClosed once the connection has ended.
  kit::async::Task<kit::Result<Bytes>> ReadPacket();

  // Starts the graceful close: outstanding data is still acknowledged and resent for up to
  // 5 s. Any thread; returns at once.
  void Close();
  // Ends the connection for good now: a disconnection notification, then the socket.
  void CloseNow();
  bool Closed() const { return ctx_->Done(); }
  // Ends when the connection has ended for good.
  const kit::async::ContextPtr& Context() const { return ctx_; }
  // Set by the handshake's owner once the connection request was accepted.
  kit::async::Event& Connected() { return connected_; }

  kit::net::Socksaddr LocalAddr() const { return socket_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const { return peer_; }
  Duration Latency() const { return engine_.Rtt() / 2; }
  const kit::async::Executor& Loop() const { return loop_; }
  // For tests.
  const Engine& GetEngine() const { return engine_; }

 private:
  Conn(kit::async::Executor loop, kit::net::PacketConnPtr socket, kit::net::Socksaddr peer,
       uint16_t mtu, std::shared_ptr<Handler> handler, kit::async::ClockPtr clock);
  TimePoint Now() const { return clock_->Now(); }
  bool Deliver(Bytes& msg);
  // The engine's send hook: queues one datagram for the sender.
  void Queue(std::span<const uint8_t> head, std::span<const uint8_t> body);
  void WakeSender();
  // Wakes a resting ticker: the engine may have work before its next ping now.
  void Stir();
  static kit::async::Task<void> Ticker(std::shared_ptr<Conn> self);
  static kit::async::Task<void> Sender(std::shared_ptr<Conn> self);

  const kit::async::Executor loop_;
  kit::net::PacketConnPtr socket_;
  const kit::net::Socksaddr peer_;
  std::shared_ptr<Handler> handler_;
  kit::async::ClockPtr clock_;
  kit::async::ContextPtr ctx_;
  kit::async::Event connected_;
  Engine engine_;
  // Datagrams the engine sent and the sender has yet to write, back to back, with their sizes:
  // the engine's hook copies each datagram straight in, and the sender writes runs of them from
  // here in one system call each. Both sides are on the loop: no lock.
  Bytes out_;
  std::vector<uint16_t> out_sizes_;
  kit::async::Notify out_ready_;
  bool sender_waiting_ = false;
  kit::async::Channel<Bytes> packets_{kAppQueue};
  size_t queued_bytes_ = 0;
  bool ended_ = false;
  // An idle connection's ticker sleeps until the next ping instead of waking 100 times a second.
  kit::async::Notify stir_;
  bool resting_ = false;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace qrvn::raknet
