#include "qrvn/internal/raknet/conn.h"

#include <boost/asio/post.hpp>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"

namespace qrvn::raknet {

using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::Task;

namespace {
// Datagrams sent with one system call at most: the kernel's limit for a segmented send.
constexpr size_t kSendRun = 64;
// Datagrams queued for the sender at most: past it a datagram is lost like one that finds the
// socket's buffer full, and retransmission covers it.
constexpr size_t kOutbox = 16384;
// The sender's buffer is given back to the allocator when a burst grew it past this (a
// connection that once queued a lot does not hold it for life).
constexpr size_t kKeptOutbox = 4 << 20;
}  // namespace

const kit::Error& ErrMessageTooLarge =
    *new kit::Error("a message sent was larger than the buffer used to receive the message into");

std::shared_ptr<Conn> Conn::New(kit::async::Executor loop, kit::net::PacketConnPtr socket,
                                kit::net::Socksaddr peer, uint16_t mtu,
                                std::shared_ptr<Handler> handler, kit::async::ClockPtr clock) {
  if (!clock) clock = kit::async::SystemClock::Get();
  auto c = std::shared_ptr<Conn>(new Conn(loop, std::move(socket), std::move(peer), mtu,
                                          std::move(handler), std::move(clock)));
  kit::async::Spawn(loop, Ticker(c));
  kit::async::Spawn(loop, Sender(c));
  return c;
}

Conn::Conn(kit::async::Executor loop, kit::net::PacketConnPtr socket, kit::net::Socksaddr peer,
           uint16_t mtu, std::shared_ptr<Handler> handler, kit::async::ClockPtr clock)
    : loop_(std::move(loop)),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      handler_(std::move(handler)),
      clock_(clock),
      ctx_(kit::async::WithCancel(kit::async::Context::Background(clock))),
      engine_(mtu,
              Engine::Hooks{
                  .send = [this](std::span<const uint8_t> head,
                                 std::span<const uint8_t> body) { Queue(head, body); },
                  .handle = [this](std::span<const uint8_t> m) -> Result<bool> {
                    return handler_ ? handler_->Handle(*this, m) : Result<bool>(false);
                  },
                  .deliver = [this](Bytes& m) { return Deliver(m); },
              },
              clock->Now()) {}

Conn::~Conn() { ctx_->Cancel(); }

void Conn::Queue(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (ended_ || out_sizes_.size() >= kOutbox) return;
  out_.insert(out_.end(), head.begin(), head.end());
  out_.insert(out_.end(), body.begin(), body.end());
  out_sizes_.push_back(static_cast<uint16_t>(head.size() + body.size()));
  WakeSender();
}

void Conn::WakeSender() {
  if (!sender_waiting_) return;
  sender_waiting_ = false;
  out_ready_.Wake();
}

bool Conn::Deliver(Bytes& msg) {
  if (packets_.Size() >= kAppQueue || queued_bytes_ + msg.size() > kAppBudget) return false;
  const size_t n = msg.size();
  if (!packets_.TryPush(msg)) return false;
  queued_bytes_ += n;
  return true;
}

Status Conn::Receive(std::span<const uint8_t> datagram) {
  if (ended_) return Fail(kit::ErrClosed);
  Status st = engine_.Receive(datagram, Now());
  Stir();
  return st;
}

Status Conn::Write(std::span<const uint8_t> msg) { return Send(msg, kReliableOrdered); }

Status Conn::Write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (ended_) return Fail(kit::ErrClosed);
  engine_.Send(head, body, kReliableOrdered, Now());
  Stir();
  return Ok();
}

Status Conn::Send(std::span<const uint8_t> msg, Reliability r) {
  if (ended_) return Fail(kit::ErrClosed);
  engine_.Send(msg, r, Now());
  Stir();
  return Ok();
}

Task<Result<Bytes>> Conn::ReadPacket() {
  auto self = shared_from_this();
  auto m = co_await packets_.Pop();
  if (!m) co_return Fail(kit::ErrClosed);
  queued_bytes_ -= std::min(queued_bytes_, m->size());
  if (!ended_) (void)engine_.Drain();
  co_return std::move(*m);
}

void Conn::Close() {
  std::weak_ptr<Conn> weak = weak_from_this();
  boost::asio::post(loop_, [weak] {
    if (auto self = weak.lock(); self && !self->ended_) {
      self->engine_.BeginClose(self->Now());
      self->Stir();
    }
  });
}

void Conn::CloseNow() {
  if (ended_) return;
  const uint8_t bye = kDisconnectNotification;
  engine_.Send(std::span(&bye, 1), kReliableOrdered, Now());
  ended_ = true;
  WakeSender();  // it sends what is queued, then releases the socket
  packets_.Close();
  ctx_->Cancel();
}

void Conn::Stir() {
  if (!resting_) return;
  resting_ = false;
  stir_.Wake();
}

Task<void> Conn::Ticker(std::shared_ptr<Conn> self) {
  for (;;) {
    const TimePoint due = self->engine_.NextTick();
    if (due - self->Now() <= kTick) {
      if (!co_await kit::async::SleepUntil(self->ctx_, due)) co_return;
    } else {
      // Nothing in flight: rest until the next ping, or until a send or a datagram stirs.
      self->resting_ = true;
      std::vector<Task<void>> waits;
      waits.push_back([](std::shared_ptr<Conn> c, TimePoint at) -> Task<void> {
        (void)co_await kit::async::SleepUntil(c->ctx_, at);
      }(self, due));
      waits.push_back(
          [](std::shared_ptr<Conn> c) -> Task<void> { (void)co_await c->stir_.Wait(); }(self));
      const size_t first = co_await kit::async::FirstOf(std::move(waits));
      self->resting_ = false;
      if (self->ctx_->Done()) co_return;
      // Stirred: look again at what is due now.
      if (first == 1) continue;
    }
    if (self->ended_) co_return;
    if (self->engine_.Tick(self->Now())) self->CloseNow();
  }
}

Task<void> Conn::Sender(std::shared_ptr<Conn> self) {
  kit::net::PacketBatch* const batch = self->socket_->Caps().batch;
  Bytes run;
  std::vector<uint16_t> sizes;
  bool closed = false;
  while (!closed) {
    if (self->out_sizes_.empty()) {
      if (self->ended_) break;
      self->sender_waiting_ = true;
      (void)co_await self->out_ready_.Wait();
      self->sender_waiting_ = false;
      continue;
    }
    // Takes all that is queued; the engine queues into the other buffer meanwhile.
    run.clear();
    sizes.clear();
    std::swap(run, self->out_);
    std::swap(sizes, self->out_sizes_);
    const auto all = std::as_bytes(std::span(run));
    size_t off = 0;
    for (size_t i = 0; i < sizes.size() && !closed;) {
      // Send errors other than a closed socket are left to retransmission.
      kit::Status st = Ok();
      if (batch == nullptr) {
        st = co_await self->socket_->WriteTo(all.subspan(off, sizes[i]), self->peer_);
        off += sizes[i++];
      } else {
        // The datagrams behind the first go out in the same system call while they have its
        // size (a shorter one ends the run): a full-speed flow is a run of full-size ones.
        const size_t segment = sizes[i];
        size_t n = 0;
        for (size_t count = 0; i < sizes.size() && count < kSendRun && sizes[i] <= segment;
             ++count) {
          const size_t size = sizes[i++];
          n += size;
          if (size < segment) break;
        }
        st = co_await batch->WriteBatch(all.subspan(off, n), segment, self->peer_);
        off += n;
      }
      closed = !st && kit::Is(st.error(), kit::ErrClosed);
    }
    if (run.capacity() > kKeptOutbox) Bytes().swap(run);
  }
  self->ended_ = true;
  self->packets_.Close();
  self->ctx_->Cancel();
  if (self->handler_) self->handler_->CloseSocket();
}

}  // namespace qrvn::raknet
