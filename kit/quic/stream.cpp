// A stream as a byte connection: its calls go to the core, and its readers and writers wait on
// the stream's waiters until the core says the stream may go on.
#include "kit/quic/driver.h"

namespace kit::quic {

// Presents one core stream as awaitable reads and writes. Read and Write ask the core first and,
// when it takes or gives zero bytes, sleep on the stream's shared waiters and ask again, so a
// wakeup is only a hint to retry. Deadlines sit in the same waiters, as does the flag by which
// writers take turns. Close moves itself to the connection's loop when called from elsewhere.
Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)),
      s_(std::move(state)),
      w_(Internal::Of(*conn_).WaitersOf(Core::StreamId(*s_))) {}

Stream::~Stream() {
  if (!Core::StreamClosed(*s_)) Close();
}

uint64_t Stream::id() const { return Core::StreamId(*s_); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  auto& m = Internal::Of(*conn_);
  // These copies live in the coroutine frame, so the connection, state and waiters outlast the
  // Stream if it is destroyed during a wait.
  auto keep = conn_;
  auto s = s_;
  auto w = w_;
  // The core also answers zero for an empty buffer, which the loop below would take for "nothing
  // yet" and wait on.
  if (buf.empty()) co_return size_t{0};
  const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(const size_t n, m.core.StreamRead(s, out, m.NowNs()));
    if (n > 0) co_return n;
    // Checked after the read, so bytes already buffered are delivered even when the deadline has
    // passed.
    if (m.Passed(w->read_deadline)) co_return Fail(ErrTimeout);
    co_await m.WaitUntil(w->readable, w->read_deadline);
  }
}

Task<Status> Stream::Write(std::span<const std::byte> buf) {
  auto& m = Internal::Of(*conn_);
  auto keep = conn_;
  auto s = s_;
  auto w = w_;
  auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  // One writer at a time holds the stream, so a write split over several waits is not interleaved
  // with another. The core is not asked while queueing, hence the separate checks for a closed
  // stream and an ended connection.
  while (w->writing) {
    if (Core::StreamClosed(*s)) co_return Fail(ErrClosed);
    if (m.core.Ended()) co_return Fail(EndedError(m.core.Closed()));
    if (m.Passed(w->write_deadline)) co_return Fail(ErrTimeout);
    co_await m.WaitUntil(w->writable, w->write_deadline);
  }
  w->writing = true;
  // Gives up the turn on every way out, errors included, and wakes the writers queued above.
  struct Release {
    StreamWaiters& w;
    ~Release() {
      w.writing = false;
      w.writable.Wake();
    }
  } release{*w};
  while (!data.empty()) {
    // May take only part of the data. If a later round fails, what earlier rounds handed over
    // stays with the core and the caller gets just the error.
    KIT_CO_ASSIGN_OR_RETURN(const size_t n, m.core.StreamWrite(*s, data));
    if (n > 0) {
      data = data.subspan(n);
      continue;
    }
    if (m.Passed(w->write_deadline)) co_return Fail(ErrTimeout);
    co_await m.WaitUntil(w->writable, w->write_deadline);
  }
  co_return Ok();
}

Status Stream::CloseWrite() { return Internal::Of(*conn_).core.StreamCloseWrite(*s_); }

void Stream::Reset(uint64_t code) {
  Internal::Of(*conn_).core.StreamReset(*s_, code);
  w_->WakeAll();
}

void Stream::Close() {
  auto& m = Internal::Of(*conn_);
  // Owns copies of all it needs, since a posted run may start after the Stream is gone.
  auto run = [conn = conn_, s = s_, w = w_] {
    auto& m = Internal::Of(*conn);
    // False means an earlier close already did this work, so the waiters are woken and dropped
    // once.
    if (!m.core.StreamClose(s)) return;
    w->WakeAll();
    m.stream_waiters.erase(Core::StreamId(*s));
  };
  if (m.ex && !async::OnLoop(m.ex)) {
    asio::post(m.ex, run);
  } else {
    run();
  }
}

net::Socksaddr Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::Socksaddr Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

void Stream::SetReadDeadline(net::TimePoint t) {
  w_->read_deadline = t;
  // A waiting reader still sleeps towards the old deadline; waking it makes it loop and wait with
  // the new one.
  w_->readable.Wake();
}

void Stream::SetWriteDeadline(net::TimePoint t) {
  w_->write_deadline = t;
  w_->writable.Wake();
}

}  // namespace kit::quic
