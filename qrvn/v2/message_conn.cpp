/*
 * Turns a RakNet connection's messages into a byte stream with credits. Pump takes packets one at
 * a time and OnMessage sorts them: data goes to incoming_ for Read, credits and the grant feed
 * credits_ for Write. Write spends one credit for each data message, and Read sends one back once
 * it has used a message up. Failures, deadlines and Close all end in FailWith, which records the
 * error before cancelling done_, so a task woken by done_ can fetch the reason with Failure().
 */
#include "qrvn/v2/message_conn.h"

#include <cstring>

#include "kit/async/runtime.h"

namespace qrvn::v2 {

using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;
using kit::async::Task;

std::shared_ptr<MessageConn> MessageConn::Adapt(raknet::ConnPtr rc) {
  auto c = std::shared_ptr<MessageConn>(new MessageConn(std::move(rc)));
  // The pump holds its own pointer, so the object lives until the pump returns, even when the
  // caller lets go of it.
  kit::async::Spawn(c->rc_->Loop(), Pump(c));
  return c;
}

MessageConn::MessageConn(raknet::ConnPtr rc)
    : rc_(std::move(rc)),
      done_(kit::async::WithCancel(kit::async::Context::Background())),
      clock_(kit::async::SystemClock::Get()) {}

MessageConn::~MessageConn() { FailWith(kit::ErrClosed); }

void MessageConn::FailWith(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
    err_ = err;
    for (auto* t : {&rt_, &wt_}) {
      if (*t) clock_->Cancel(*t);
      *t = 0;
    }
  }
  // Outside the lock, because the tasks woken here call Failure(), which takes mu_ too. Closing
  // incoming_ keeps its queued messages readable.
  done_->Cancel();
  incoming_.Close();
  rc_->Close();
}

Error MessageConn::Failure() const {
  std::lock_guard lock(mu_);
  return err_;
}

void MessageConn::SetTimer(kit::async::Clock::TimerId& timer, kit::net::TimePoint t) {
  std::lock_guard lock(mu_);
  if (failed_) return;
  if (timer) clock_->Cancel(timer);
  timer = 0;
  if (t == kit::net::kNoDeadline) return;
  // A weak pointer, so a deadline far ahead does not keep the connection alive.
  std::weak_ptr<MessageConn> weak = weak_from_this();
  timer = clock_->Schedule(t, [weak] {
    if (auto self = weak.lock()) {
      self->closed_here_ = true;
      self->FailWith(kit::ErrTimeout);
    }
  });
}

Status MessageConn::SendKind(uint8_t kind) {
  if (auto st = rc_->Write(std::span(&kind, 1)); !st) {
    FailWith(st.error());
    return st;
  }
  return Ok();
}

Status MessageConn::GrantLargeWindow() {
  if (!upgrade_allowed_) return Ok();
  if (granted_.exchange(true)) return Ok();
  // Raised before the grant is sent: the peer may answer with a 32 KiB message at once, and
  // OnMessage would refuse it under the old limit.
  receive_size_ = kLargeMessage;
  return SendKind(kKindGrant);
}

Task<void> MessageConn::Pump(std::shared_ptr<MessageConn> self) {
  for (;;) {
    auto m = co_await self->rc_->ReadPacket();
    if (!m) {
      self->FailWith(m.error());
      co_return;
    }
    if (auto st = self->OnMessage(std::move(*m)); !st) {
      self->FailWith(st.error());
      co_return;
    }
    if (self->done_->Done()) co_return;
  }
}

Status MessageConn::OnMessage(raknet::Bytes msg) {
  const Error invalid("qrvn-v2: invalid message");
  if (msg.empty()) return Fail(invalid);
  switch (msg[0]) {
    case kKindData:
      // One extra byte for the kind: at 16384, messages of 2 to 16385 bytes pass.
      if (msg.size() < 2 || msg.size() > receive_size_ + 1) return Fail(invalid);
      if (incoming_.Size() >= kMaxCredits || !incoming_.TryPush(std::move(msg))) {
        return Fail("qrvn-v2: receive window exceeded");
      }
      return Ok();
    case kKindCredit:
      if (msg.size() != 1) return Fail(invalid);
      if (credits_.Available() >= kMaxCredits) return Fail("qrvn-v2: excess credit");
      credits_.Release();
      return Ok();
    case kKindGrant:
      if (msg.size() != 1) return Fail(invalid);
      if (!upgrade_allowed_ || peer_granted_.exchange(true)) {
        return Fail("qrvn-v2: unnegotiated window grant");
      }
      // 8 unused credits and 56 make exactly 64; an extra credit before the grant makes 65, which
      // fails.
      if (credits_.Available() + kGrantCredits > kMaxCredits) {
        return Fail("qrvn-v2: excess window grant");
      }
      write_size_ = kLargeMessage;
      credits_.Release(kGrantCredits);
      return Ok();
    default:
      return Fail(invalid);
  }
}

Task<Status> MessageConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return Ok();
  // Declared before the unlock guard, so the semaphore still exists when the guard releases it.
  auto self = shared_from_this();
  if (done_->Done()) co_return Fail(Failure());
  // Held for the whole buffer, so the bytes of two writers never mix, even while one waits for
  // credits.
  if (!co_await wmu_.Acquire(done_)) co_return Fail(Failure());
  struct Unlock {
    kit::async::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{wmu_};
  size_t off = 0;
  const uint8_t kind = kKindData;
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  while (off < buf.size()) {
    if (!credits_.TryAcquire()) {
      const Status got = co_await credits_.Acquire(done_);
      if (!got) co_return Fail(Failure());
    }
    if (done_->Done()) co_return Fail(Failure());
    const size_t n = std::min(buf.size() - off, write_size_.load());
    // The kind and the caller's bytes go into the frames as they are, without a copy first.
    if (auto st = rc_->Write(std::span(&kind, 1), bytes.subspan(off, n)); !st) {
      FailWith(st.error());
      co_return st;
    }
    off += n;
  }
  co_return Ok();
}

Task<Result<size_t>> MessageConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  auto self = shared_from_this();
  if (closed_here_) co_return Fail(Failure());
  if (!co_await rmu_.Acquire(done_)) {
    if (closed_here_) co_return Fail(Failure());
    // The connection ended while another read was waiting: that read drains the queue, which
    // is closed now, and lets go soon.
    (void)co_await rmu_.Acquire();
  }
  struct Unlock {
    kit::async::Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{rmu_};
  if (closed_here_) co_return Fail(Failure());
  // Bytes left from the last message come first; a read never joins two messages, so it may return
  // less than asked.
  if (rest_pos_ >= rest_.size()) {
    // Messages queued before the end are still read; the end comes after them.
    auto m = co_await incoming_.Pop();
    if (!m || closed_here_) co_return Fail(Failure());
    rest_ = std::move(*m);
    rest_pos_ = 1;
  }
  const size_t n = std::min(buf.size(), rest_.size() - rest_pos_);
  std::memcpy(buf.data(), rest_.data() + rest_pos_, n);
  rest_pos_ += n;
  // The credit for a whole message; once the connection has ended there is nobody to send it
  // to, and the bytes read are still the caller's.
  if (rest_pos_ >= rest_.size() && !done_->Done()) (void)SendKind(kKindCredit);
  co_return n;
}

}  // namespace qrvn::v2
