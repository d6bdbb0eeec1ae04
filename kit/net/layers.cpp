/*
 * Wraps connections to count their bytes or to replay bytes read ahead, and walks stacks of such
 * wrappers. StripReader and StripWriter pass the layers that one direction can do without,
 * gathering the counters of those they skip, so that bytes moved beneath them can still be counted
 * through AddCount. The other helpers follow Caps().upstream to the first native socket, or report
 * a failed handshake and close the connection.
 */
#include "kit/net/layers.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "kit/net/wrapper.h"

namespace kit::net {

void AddCount(std::span<const ByteCounter> counters, size_t n) {
  for (const auto& c : counters) c->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

namespace {

class CountingConn final : public WrapperConn, public CountingLayer {
 public:
  CountingConn(ConnPtr inner, std::vector<ByteCounter> read, std::vector<ByteCounter> write)
      : WrapperConn(std::move(inner)), read_(std::move(read)), write_(std::move(write)) {
    // Counting adds no bytes of its own, so the inner connection's needs are passed on unchanged.
    caps_.front_headroom = inner_->Caps().front_headroom;
    caps_.needs_client_first_write = inner_->Caps().needs_client_first_write;
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await inner_->Read(b);
    if (n && *n > 0) AddCount(read_, *n);
    co_return n;
  }
  Task<Status> Write(std::span<const std::byte> b) override {
    auto st = co_await inner_->Write(b);
    // A failed write counts nothing, since Status does not tell how much went out.
    if (st && !b.empty()) AddCount(write_, b.size());
    co_return st;
  }

  Conn& Inner() const override { return *inner_; }
  std::span<const ByteCounter> ReadCounters() const override { return read_; }
  std::span<const ByteCounter> WriteCounters() const override { return write_; }

 private:
  std::vector<ByteCounter> read_, write_;
};

// Runs on the connection's loop like the connection it wraps, so the cache needs no lock.
class CachedConn final : public WrapperConn, public ReadAheadLayer {
 public:
  CachedConn(ConnPtr inner, Buffer cached)
      : WrapperConn(std::move(inner)), cached_(std::move(cached)) {
    caps_.front_headroom = inner_->Caps().front_headroom;
    caps_.writer_replaceable = true;
    // While cached bytes remain, StripReader must not pass this layer, or they would be skipped;
    // Drop lifts the bar.
    caps_.reader_replaceable = cached_.Empty();
    if (cached_.Empty()) cached_.Release();
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (cached_ && !cached_.Empty()) {
      // Cached and fresh bytes are not mixed in one read: with 10 cached and a 4-byte buffer,
      // reads give 4, 4 and 2, and the next goes to the inner connection.
      size_t n = std::min(b.size(), cached_.Len());
      std::memcpy(b.data(), cached_.Data(), n);
      cached_.Advance(n);
      if (cached_.Empty()) Drop();
      co_return n;
    }
    co_return co_await inner_->Read(b);
  }
  Task<Status> Write(std::span<const std::byte> b) override { return inner_->Write(b); }

  // Hands the unread rest to the caller, who must use it before anything read from the inner
  // connection.
  Buffer TakeReadAhead() override {
    Buffer out = std::move(cached_);
    Drop();
    return out;
  }

 private:
  void Drop() {
    cached_.Release();
    caps_.reader_replaceable = true;
  }
  Buffer cached_;
};

}  // namespace

ConnPtr NewCountingConn(ConnPtr inner, std::vector<ByteCounter> read_counters,
                        std::vector<ByteCounter> write_counters) {
  return std::make_shared<CountingConn>(std::move(inner), std::move(read_counters),
                                        std::move(write_counters));
}

ConnPtr NewCachedConn(ConnPtr inner, Buffer cached) {
  return std::make_shared<CachedConn>(std::move(inner), std::move(cached));
}

Conn* StripReader(Conn* conn, std::vector<ByteCounter>* counters) {
  while (conn) {
    // Counting layers are passed whatever their capabilities say; their counters are appended from
    // the outermost inwards.
    if (auto* counting = dynamic_cast<CountingLayer*>(conn)) {
      if (counters) {
        auto c = counting->ReadCounters();
        counters->insert(counters->end(), c.begin(), c.end());
      }
      conn = &counting->Inner();
      continue;
    }
    const Capabilities& caps = conn->Caps();
    // A layer with a read_waiter is kept even when its reader is replaceable.
    if (caps.reader_replaceable && caps.upstream && !caps.read_waiter) {
      conn = caps.upstream;
      continue;
    }
    break;
  }
  return conn;
}

// Unlike StripReader, this passes a CachedConn that still holds bytes, because its writes go
// straight through.
Conn* StripWriter(Conn* conn, std::vector<ByteCounter>* counters) {
  while (conn) {
    if (auto* counting = dynamic_cast<CountingLayer*>(conn)) {
      if (counters) {
        auto c = counting->WriteCounters();
        counters->insert(counters->end(), c.begin(), c.end());
      }
      conn = &counting->Inner();
      continue;
    }
    const Capabilities& caps = conn->Caps();
    if (caps.writer_replaceable && caps.upstream) {
      conn = caps.upstream;
      continue;
    }
    break;
  }
  return conn;
}

async::Executor LoopOf(Conn* conn) {
  for (Conn* c = conn; c; c = c->Caps().upstream) {
    if (NativeStream* native = c->Caps().native) return native->Loop();
  }
  return {};
}

bool SetLingerZero(Conn* conn) {
  for (Conn* c = conn; c; c = c->Caps().upstream) {
    if (NativeStream* native = c->Caps().native) {
      int fd = native->NativeHandle();
      if (fd < 0) return false;
      // Linger on with a zero timeout makes close drop unsent data and reset a TCP connection.
      struct linger l {};
      l.l_onoff = 1;
      l.l_linger = 0;
      return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
    }
  }
  return false;
}

// The -1 for a stack without a native socket is accepted by PeerEnded, which answers false.
int SocketOf(Conn* conn) {
  for (Conn* c = conn; c; c = c->Caps().upstream) {
    if (NativeStream* native = c->Caps().native) return native->NativeHandle();
  }
  return -1;
}

bool PeerEnded(int fd) {
  if (fd < 0) return false;
  pollfd p{};
  p.fd = fd;
  // POLLHUP and POLLERR are reported without being requested. The zero timeout below makes this a
  // check that does not wait.
  p.events = POLLRDHUP;
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Task<Error> FailHandshake(ConnPtr conn, Error err) {
  std::vector<Error> errs{err};
  // Cleared only when a reporter has delivered the failure, as a reset could destroy that reply
  // before the client reads it.
  bool reset = true;
  if (auto* r = FindLayer<HandshakeFailureReporter>(conn.get())) {
    auto st = co_await r->HandshakeFailure(err);
    if (st) {
      reset = false;
    } else {
      errs.push_back(Error::Wrap(st.error(), "write handshake failure"));
    }
  }
  // Must precede Close, because the option takes effect when the socket is closed.
  if (reset) SetLingerZero(conn.get());
  conn->Close();
  co_return Join(std::move(errs));
}

// The packet form sends no reset; a failed report is joined after the original error, as above.
Task<Error> FailHandshake(PacketConnPtr conn, Error err) {
  std::vector<Error> errs{err};
  if (auto* r = FindPacketLayer<HandshakeFailureReporter>(conn.get())) {
    auto st = co_await r->HandshakeFailure(err);
    if (!st) errs.push_back(Error::Wrap(st.error(), "write handshake failure"));
  }
  conn->Close();
  co_return Join(std::move(errs));
}

}  // namespace kit::net
