/*
 * Turns the datagrams of one UDP socket into client connections for the test server. ReadLoop
 * finds the sender by address: a known peer's datagrams with the valid bit go to its Link, the
 * rest to Offline, which answers pings and open requests and creates the Link. A Link feeds its
 * Session, acts on the messages that come out and queues application messages for Receive.
 * TickLoop drives resends and time-outs and forgets Links that are over. Replies and session
 * output leave through one shared Outbox, and both loops keep the Listener alive until it is
 * closed.
 */
#include "tests/qrvn-server/rak_listener.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "kit/net/udp.h"

namespace qv::qrvnserver::rak {

using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::Socksaddr;

// The socket's send side: datagrams leave one after the other from a single writer task, so a
// connection's datagrams keep their order.
struct Outbox : std::enable_shared_from_this<Outbox> {
  // Datagrams waiting for the socket; beyond this they are dropped, as a full path would.
  static constexpr size_t kMaxQueued = 16384;

  kit::async::Executor loop;
  kit::net::PacketConnPtr socket;
  std::deque<std::pair<Bytes, Socksaddr>> queue;
  bool writing = false;

  // Runs on the loop only, as nothing here is locked. `writing` is set before the spawn, so a
  // second Send cannot start another Drain that would reorder datagrams.
  void Send(Bytes d, const Socksaddr& to) {
    if (queue.size() >= kMaxQueued) return;
    queue.emplace_back(std::move(d), to);
    if (writing) return;
    writing = true;
    kit::async::Spawn(loop, Drain(shared_from_this()));
  }

  static Task<void> Drain(std::shared_ptr<Outbox> self) {
    while (!self->queue.empty()) {
      // Taken off the queue before the wait, because Send may append meanwhile; the local copy
      // keeps the bytes alive for the write.
      auto [d, to] = std::move(self->queue.front());
      self->queue.pop_front();
      // A failed send is a lost datagram; the reliability layer covers it.
      (void)co_await self->socket->WriteTo(std::as_bytes(std::span(d)), to);
    }
    // Nothing suspends between finding the queue empty and this line, so no datagram can be queued
    // without a writer.
    self->writing = false;
  }
};

// The output callback holds the Outbox and the address, not the Link, which avoids an ownership
// cycle through session_. last_heard_ starts now, so a client that never speaks again still times
// out.
Link::Link(kit::async::Executor loop, std::shared_ptr<Outbox> out, Socksaddr peer, Socksaddr local,
           uint16_t mtu, Clock::time_point start)
    : loop_(std::move(loop)),
      peer_(peer),
      local_(std::move(local)),
      start_(start),
      session_(mtu, [out = std::move(out), peer](Bytes d) { out->Send(std::move(d), peer); }),
      last_heard_(Clock::now()) {}

int64_t Link::Timestamp(Clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
}

Task<Result<Bytes>> Link::Receive() { co_return co_await incoming_.Pop(); }

Status Link::Send(std::span<const uint8_t> msg) {
  // This also refuses messages before the handshake has finished, not only after the end.
  if (state_ != State::kOpen) return Fail(kit::ErrClosed);
  session_.Send(msg, kReliableOrdered, Clock::now());
  return kit::Ok();
}

void Link::Close() {
  // Posted because state_ and session_ belong to the loop while Close may come from another
  // thread; `self` keeps the Link alive until then.
  boost::asio::post(loop_, [self = shared_from_this()] { self->StartClosing(Clock::now()); });
}

void Link::StartClosing(Clock::time_point now) {
  // A second call changes nothing, so repeated closing cannot push closing_since_ forward and
  // prolong the linger.
  if (state_ == State::kClosing || state_ == State::kDead) return;
  const uint8_t bye = kDisconnect;
  session_.Send(std::span(&bye, 1), kReliableOrdered, now);
  state_ = State::kClosing;
  closing_since_ = now;
  incoming_.Close();
}

void Link::End(bool notify, Clock::time_point now) {
  // A closing Link has already queued its disconnect. Unlike StartClosing there is no linger: once
  // dead, the Link is not ticked through its session, so this notice is not resent.
  if (notify && state_ != State::kClosing && state_ != State::kDead) {
    const uint8_t bye = kDisconnect;
    session_.Send(std::span(&bye, 1), kReliableOrdered, now);
  }
  state_ = State::kDead;
  incoming_.Close();
}

bool Link::OnDatagram(std::span<const uint8_t> d, Clock::time_point now) {
  if (state_ == State::kDead) return false;
  last_heard_ = now;
  std::vector<Bytes> msgs;
  // A refused datagram is simply lost: the client sends it again.
  (void)session_.Receive(d, now, msgs);
  bool opened = false;
  for (auto& m : msgs) {
    // A closing connection still acknowledges, but acts on nothing more.
    if (state_ == State::kClosing || state_ == State::kDead) break;
    switch (m[0]) {
      case kConnectedPing: {
        Reader r(std::span<const uint8_t>(m).subspan(1));
        uint64_t t = 0;
        if (!r.U64BE(t)) break;
        const auto pong = ConnectedPong(static_cast<int64_t>(t), Timestamp(now));
        session_.Send(pong, kUnreliable, now);
        break;
      }
      case kConnectedPong:
      case kDetectLostConnections:
        break;
      case kConnectionRequest: {
        auto q = ParseConnectionRequest(m);
        // A repeated request before the connection opens is accepted again; once open, it is
        // ignored.
        if (!q || state_ == State::kOpen) break;
        session_.Send(ConnectionAccepted(peer_, q->time, Timestamp(now)), kReliableOrdered, now);
        state_ = State::kAwaitNewIncoming;
        break;
      }
      case kNewIncomingConnection:
        if (state_ != State::kAwaitNewIncoming || !ParseNewIncomingConnection(m)) break;
        state_ = State::kOpen;
        // Only reported to the caller, so on_link_ runs after the whole datagram is handled and
        // messages that followed in it are already queued.
        opened = true;
        break;
      case kDisconnect:
        End(false, now);
        break;
      default:
        // Application messages count only on an established connection; a client that floods
        // past the queue has broken the message layer's flow control and is dropped.
        if (state_ != State::kOpen) break;
        if (!incoming_.TryPush(std::move(m))) StartClosing(now);
        break;
    }
  }
  return opened;
}

bool Link::OnTick(Clock::time_point now) {
  if (state_ == State::kDead) return false;
  // Ticked while closing too, since the disconnect and unacknowledged messages still need
  // resending.
  session_.Tick(now);
  // Applies in every state before kDead, so a handshake abandoned halfway gives its place in
  // peers_ back after 10 seconds of silence.
  if (now - last_heard_ > kIdle) {
    End(false, now);
    return false;
  }
  // Closing ends early once everything is acknowledged: if the last ack comes after 40 ms, the
  // next tick ends it, otherwise it takes just over 2 seconds.
  if (state_ == State::kClosing &&
      ((session_.InFlight() == 0 && session_.Pending() == 0) || now - closing_since_ > kLinger)) {
    state_ = State::kDead;
    return false;
  }
  return true;
}

Result<std::shared_ptr<Listener>> Listener::Listen(kit::async::Executor loop, uint16_t port,
                                                   Options options, OnLink on_link) {
  auto s = std::make_shared<Listener>();
  s->loop_ = loop;
  s->options_ = options;
  s->on_link_ = std::move(on_link);
  kit::net::SocketOptions so;
  so.receive_buffer = so.send_buffer = 4 << 20;
  KIT_ASSIGN_OR_RETURN(
      s->socket_, kit::net::ListenUdp(loop, Socksaddr(kit::net::IpAddr::Loopback4(), port), so));
  // Read back from the socket, because a requested port of 0 is replaced by the one the system
  // picked. The Outbox below must be complete before ReadLoop starts, as replies go through it.
  s->port_ = s->socket_->LocalAddr().Port();
  s->out_ = std::make_shared<Outbox>();
  s->out_->loop = loop;
  s->out_->socket = s->socket_;
  kit::async::Spawn(loop, ReadLoop(s));
  kit::async::Spawn(loop, TickLoop(s));
  return s;
}

Task<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  // What has arrived is read several datagrams per system call where the socket can, so that
  // the server keeps up with a client at full speed.
  constexpr size_t kSlot = kMaxDatagram + 1;
  constexpr size_t kSlots = 32;
  kit::net::PacketBatch* const batch = self->socket_->Caps().batch;
  std::vector<uint8_t> buf(kSlot * kSlots);
  std::array<kit::net::Packet, kSlots> got;
  // The peer's key, kept while datagrams keep coming from the same address.
  std::optional<Socksaddr> last_from;
  std::string last_key;
  for (;;) {
    size_t n = 1;
    if (batch) {
      auto r = co_await batch->ReadBatch(std::as_writable_bytes(std::span(buf)), kSlot, got);
      if (!r) {
        // Only closing ends the loop; after any other read error it reads again.
        if (self->closed_.load() || kit::Is(r.error(), kit::ErrClosed)) break;
        continue;
      }
      n = *r;
    } else {
      auto r =
          co_await self->socket_->ReadFrom(std::as_writable_bytes(std::span(buf).first(kSlot)));
      if (!r) {
        if (self->closed_.load() || kit::Is(r.error(), kit::ErrClosed)) break;
        continue;
      }
      got[0] = *r;
    }
    for (size_t i = 0; i < n; ++i) {
      // Reading goes on during a pause, so datagrams are discarded instead of waiting in the
      // socket to be served after Resume.
      if (self->paused_.load()) break;
      // A slot is one byte longer than the largest datagram, so an oversized one shows by its size
      // instead of passing cut short. Empty ones must go because d[0] is read below.
      if (got[i].size == 0 || got[i].size > kMaxDatagram) continue;
      const auto d = std::span<const uint8_t>(buf).subspan(i * kSlot, got[i].size);
      const auto now = Clock::now();
      if (!last_from || !(*last_from == got[i].from)) {
        last_from = got[i].from;
        last_key = got[i].from.ToString();
      }
      auto it = self->peers_.find(last_key);
      if (it != self->peers_.end() && (d[0] & kDatagramValid)) {
        // A copy, since on_link_ may close the listener, and a dispatch on the loop can clear
        // peers_ at once, leaving `it` dangling.
        auto link = it->second;
        if (link->OnDatagram(d, now)) self->on_link_(link);
        continue;
      }
      self->Offline(d, got[i].from);
    }
  }
}

Task<void> Listener::TickLoop(std::shared_ptr<Listener> self) {
  boost::asio::steady_timer timer(self->loop_);
  while (!self->closed_.load()) {
    timer.expires_after(kTick);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    const auto now = Clock::now();
    // Nothing suspends inside this pass and OnTick does not touch peers_, so the iterators stay
    // valid.
    for (auto it = self->peers_.begin(); it != self->peers_.end();) {
      if (it->second->OnTick(now)) {
        ++it;
      } else {
        it = self->peers_.erase(it);
      }
    }
  }
}

void Listener::Offline(std::span<const uint8_t> d, const Socksaddr& from) {
  switch (d[0]) {
    case kUnconnectedPing: {
      const std::string text = "MCPE;QRVN test;11;1.0;0;10;" + std::to_string(options_.guid);
      if (auto pong = UnconnectedPong(d, options_.guid, text)) out_->Send(std::move(*pong), from);
      return;
    }
    // Request 1 leaves no state behind, so a repeated one is simply answered again; a peer takes
    // up a place only with request 2.
    case kOpenRequest1: {
      auto q = ParseOpenRequest1(d);
      if (!q) return;
      if (q->protocol != kProtocolVersion) {
        out_->Send(IncompatibleProtocol(options_.guid), from);
        return;
      }
      if (q->mtu > options_.answer_max_mtu) return;
      out_->Send(OpenReply1(options_.guid, q->mtu), from);
      return;
    }
    case kOpenRequest2: {
      auto q = ParseOpenRequest2(d);
      if (!q) return;
      // std::clamp needs ordered bounds, so answer_max_mtu must not be below kMinMtu.
      const uint16_t mtu = std::clamp(q->mtu, kMinMtu, std::min(kMaxMtu, options_.answer_max_mtu));
      const std::string key = from.ToString();
      if (auto it = peers_.find(key); it != peers_.end()) {
        // A resent request 2: the reply was lost. The connection stays as it is.
        out_->Send(OpenReply2(options_.guid, from, it->second->session_.Mtu()), from);
        return;
      }
      if (peers_.size() >= kMaxPeers) return;
      out_->Send(OpenReply2(options_.guid, from, mtu), from);
      peers_[key] = std::make_shared<Link>(loop_, out_, from, socket_->LocalAddr(), mtu, start_);
      handshakes_.fetch_add(1);
      return;
    }
    default:
      return;
  }
}

void Listener::EndAll() {
  const auto now = Clock::now();
  // Whoever still holds a Link keeps a valid but dead object, whose Send returns ErrClosed.
  for (auto& [k, link] : peers_) link->End(true, now);
  peers_.clear();
}

void Listener::Pause() {
  // Set before the dispatch, so ReadLoop accepts no new peer once EndAll has cleared the map.
  paused_.store(true);
  boost::asio::dispatch(loop_, [self = shared_from_this()] { self->EndAll(); });
}

void Listener::Resume() { paused_.store(false); }

void Listener::Close() {
  paused_.store(true);
  closed_.store(true);
  boost::asio::dispatch(loop_, [self = shared_from_this()] {
    self->EndAll();
    // Closing the socket ends the pending read and with it ReadLoop; TickLoop sees closed_ after
    // its current wait.
    self->socket_->Close();
  });
}

}  // namespace qv::qrvnserver::rak
