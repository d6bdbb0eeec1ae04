/*
 * Turns a message link into a byte stream with credit-based flow control. Pump receives messages
 * and OnMessage sorts them: data is queued for Read, credits are queued for Write, and a grant
 * raises the write size. Write spends a credit on each data message, and Read returns one when a
 * message is used up. Errors, timeouts and Close all end in Fail, which keeps the first error and
 * closes both queues.
 */
#include "tests/qrvn-server/v2_stream.h"

#include <boost/asio/dispatch.hpp>
#include <cstring>

namespace qv::qrvnserver {

using kit::Result;
using kit::Status;
using kit::async::Task;

std::shared_ptr<MessageStream> MessageStream::Start(std::shared_ptr<rak::Link> link) {
  auto s = std::make_shared<MessageStream>(std::move(link));
  // Started here and not in the constructor, because Pump needs a shared pointer to a finished
  // object. It holds that pointer until receiving or handling a message fails.
  kit::async::Spawn(s->link_->Loop(), Pump(s));
  return s;
}

MessageStream::MessageStream(std::shared_ptr<rak::Link> link) : link_(std::move(link)) {
  // Lets the first kFirstCredits messages go out before the peer has returned any credit.
  for (size_t i = 0; i < kFirstCredits; ++i) credits_.TryPush('c');
}

MessageStream::~MessageStream() { link_->Close(); }

Task<void> MessageStream::Pump(std::shared_ptr<MessageStream> self) {
  for (;;) {
    auto m = co_await self->link_->Receive();
    if (!m) {
      self->Fail(m.error());
      co_return;
    }
    if (auto st = self->OnMessage(*m); !st) {
      self->Fail(st.error());
      co_return;
    }
  }
}

Status MessageStream::OnMessage(const rak::Bytes& m) {
  switch (m[0]) {
    case kMsgData:
      // The type byte must be followed by 1 to receive_size_ bytes of payload.
      if (m.size() < 2 || m.size() > receive_size_ + 1) break;
      // A full queue means the peer sent more than its credits allow, which ends the stream.
      if (!incoming_.TryPush(rak::Bytes(m.begin() + 1, m.end()))) {
        return kit::Fail("qrvn-v2: receive window exceeded");
      }
      return kit::Ok();
    case kMsgCredit:
      if (m.size() != 1) break;
      if (!credits_.TryPush('c')) return kit::Fail("qrvn-v2: excess credit");
      return kit::Ok();
    case kMsgGrant:
      if (m.size() != 1) break;
      // Accepted once, and only after the window was negotiated.
      if (!upgrade_allowed_ || peer_granted_)
        return kit::Fail("qrvn-v2: unnegotiated window grant");
      peer_granted_ = true;
      write_size_ = kLargeWindow;
      for (size_t i = 0; i < kGrantCredits; ++i) {
        if (!credits_.TryPush('c')) return kit::Fail("qrvn-v2: excess window grant");
      }
      return kit::Ok();
    default:
      break;
  }
  return kit::Fail("qrvn-v2: invalid message");
}

Status MessageStream::GrantLargeWindow() {
  if (!upgrade_allowed_ || granted_) return kit::Ok();
  granted_ = true;
  // Raised before the grant is sent, since the peer may answer it with large messages at once.
  receive_size_ = kLargeWindow;
  const uint8_t grant = kMsgGrant;
  if (auto st = link_->Send(std::span(&grant, 1)); !st) {
    Fail(st.error());
    return st;
  }
  return kit::Ok();
}

Task<Result<size_t>> MessageStream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  {
    std::lock_guard lock(mu_);
    // After a failure, bytes left over in rest_ are no longer delivered.
    if (failed_) co_return kit::Fail(err_);
  }
  if (rest_pos_ == rest_.size()) {
    auto m = co_await incoming_.Pop();
    if (!m) co_return kit::Fail(Err());
    rest_ = std::move(*m);
    rest_pos_ = 0;
  }
  // A 100-byte message read into a 60-byte buffer gives 60, then 40 on the next call; the credit
  // goes out with the second.
  const size_t n = std::min(buf.size(), rest_.size() - rest_pos_);
  std::memcpy(buf.data(), rest_.data() + rest_pos_, n);
  rest_pos_ += n;
  if (rest_pos_ == rest_.size()) {
    // The whole message has been read: the peer may send another.
    const uint8_t credit = kMsgCredit;
    if (auto st = link_->Send(std::span(&credit, 1)); !st) {
      Fail(st.error());
      co_return kit::Fail(Err());
    }
  }
  co_return n;
}

Task<Status> MessageStream::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return kit::Ok();
  // Held until the whole buffer is sent, and given back by Release on every return path.
  if (auto st = co_await writers_.Acquire(); !st) co_return kit::Fail(Err());
  struct Release {
    kit::async::Semaphore& s;
    ~Release() { s.Release(); }
  } release{writers_};
  while (!buf.empty()) {
    // A credit pays for one message of any size, so filling messages up to write_size_ makes the
    // best use of it.
    auto credit = co_await credits_.Pop();
    if (!credit) co_return kit::Fail(Err());
    const size_t n = std::min(buf.size(), write_size_);
    rak::Bytes m(n + 1);
    m[0] = kMsgData;
    std::memcpy(m.data() + 1, buf.data(), n);
    if (auto st = link_->Send(m); !st) {
      Fail(st.error());
      co_return kit::Fail(Err());
    }
    buf = buf.subspan(n);
  }
  co_return kit::Ok();
}

void MessageStream::Close() { Fail(kit::ErrClosed); }

kit::Error MessageStream::Err() {
  std::lock_guard lock(mu_);
  return failed_ ? err_ : kit::ErrClosed;
}

void MessageStream::Fail(kit::Error err) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
    // Stored before the queues close, so that a reader or writer woken by the close finds the
    // error in Err.
    err_ = std::move(err);
  }
  incoming_.Close();
  credits_.Close();
  // The timers and the link are torn down on the link's loop; the captured pointer keeps the
  // stream alive until then.
  boost::asio::dispatch(link_->Loop(), [self = shared_from_this()] {
    self->read_timer_.reset();
    self->write_timer_.reset();
    self->link_->Close();
  });
}

void MessageStream::Arm(std::unique_ptr<boost::asio::steady_timer>& timer, kit::net::TimePoint t) {
  timer.reset();  // cancels a pending wait
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
  }
  if (t == kit::net::kNoDeadline) return;
  timer = std::make_unique<boost::asio::steady_timer>(link_->Loop(), t);
  // A weak pointer, so a pending deadline does not keep the stream alive. Expiry of either timer
  // fails both directions.
  timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Fail(kit::ErrTimeout);
  });
}

void MessageStream::SetReadDeadline(kit::net::TimePoint t) { Arm(read_timer_, t); }
void MessageStream::SetWriteDeadline(kit::net::TimePoint t) { Arm(write_timer_, t); }

}  // namespace qv::qrvnserver
