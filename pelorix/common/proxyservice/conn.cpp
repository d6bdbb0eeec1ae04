/*
 * Provides a connection wrapper that lets a handshake parser look at incoming bytes before taking
 * them, and an in-memory pipe of two connected ends. In the wrapper, Fill appends to the buffer,
 * Buffered shows it, Consume drops its front, and Read hands out what remains before turning to
 * the inner connection, so bytes read past a handshake are not lost. In the pipe, each direction
 * is a queue of chunks bounded by credits, and closing either end closes both.
 */
#include "pelorix/common/proxyservice/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/semaphore.h"

namespace pelorix::common::proxyservice {

namespace {
// Allocated once and never freed, so the reference stays valid even while other static objects are
// destroyed at exit.
const kit::Error& MakeUnexpectedEOF() {
  static const kit::Error* e = new kit::Error(kit::Error::Wrap(kit::ErrEOF, "unexpected"));
  return *e;
}
}  // namespace

const kit::Error& ErrUnexpectedEOF = MakeUnexpectedEOF();
const kit::Error& ErrRequestTooLarge = *new kit::Error("request too large");

// Reuses an existing wrapper only if its buffer size is large enough. Otherwise a second layer
// goes on top, and bytes held by the first still arrive through its Read.
std::shared_ptr<BufferedConn> BufferedConn::Wrap(ConnPtr conn, size_t size) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn); b && b->size_ >= size) return b;
  return std::make_shared<BufferedConn>(std::move(conn), size);
}

BufferedConn::BufferedConn(ConnPtr conn, size_t size) : inner_(std::move(conn)), size_(size) {}

// The view points into the buffer, so the next Consume, Fill or Read may invalidate it.
std::span<const std::byte> BufferedConn::Buffered() const {
  if (!buf_) return {};
  return buf_.Bytes();
}

// Asking for more than is held drops just what is there. An emptied buffer is released, so a
// connection past its handshake holds no buffer memory.
void BufferedConn::Consume(size_t n) {
  if (!buf_) return;
  buf_.Advance(std::min(n, buf_.Len()));
  if (buf_.Empty()) buf_.Release();
}

// Makes room only when the free space is used up. With a limit of 10000 and a full buffer of 4096,
// successive calls ask for 8192, then 10000, and then fail with ErrRequestTooLarge. If the front
// was already consumed, the rest is copied to a fresh buffer of at least the same capacity, which
// works even at the limit.
kit::net::Task<kit::Status> BufferedConn::Fill(size_t limit) {
  if (!buf_) buf_ = kit::net::Buffer::Get(size_);
  if (buf_.FreeSpace().empty()) {
    // Move what is left to the front, or grow up to the limit.
    if (buf_.Headroom() > 0) {
      kit::net::Buffer next = kit::net::Buffer::Get(std::max(buf_.Cap(), size_));
      next.Append(buf_.Bytes());
      buf_ = std::move(next);
    } else if (buf_.Cap() < limit) {
      kit::net::Buffer next = kit::net::Buffer::Get(std::min(limit, buf_.Cap() * 2));
      next.Append(buf_.Bytes());
      buf_ = std::move(next);
    } else {
      co_return kit::Fail(ErrRequestTooLarge);
    }
  }
  auto n = co_await inner_->Read(buf_.FreeSpace());
  if (!n) {
    // Bytes from earlier reads survive a failed one; only an empty buffer is given back.
    if (buf_.Empty()) buf_.Release();
    co_return kit::Fail(n.error());
  }
  buf_.Commit(*n);
  co_return kit::Ok();
}

// The parser returns the message length, or 0 to ask for more, and is run from the first byte
// again after each read, so it must not keep state or the span. For a 10-byte message arriving as
// 4 and then 8 bytes, it sees 4 and returns 0, sees 12 and returns 10, and the last 2 stay
// buffered for Read. A parser error consumes nothing.
kit::net::Task<kit::Result<size_t>> BufferedConn::ReadMessageImpl(Parser parse, size_t limit) {
  for (;;) {
    auto buffered = Buffered();
    if (!buffered.empty()) {
      KIT_CO_ASSIGN_OR_RETURN(size_t n, parse(buffered));
      if (n > 0) {
        Consume(n);
        co_return n;
      }
    }
    const bool had = !buffered.empty();
    auto st = co_await Fill(limit);
    if (!st) {
      // The end of the stream in the middle of a message is told apart from one before its first
      // byte, which stays a plain EOF.
      if (had && kit::Is(st.error(), kit::ErrEOF)) co_return kit::Fail(ErrUnexpectedEOF);
      co_return kit::Fail(st.error());
    }
  }
}

kit::net::Task<kit::Result<size_t>> BufferedConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  // Returns the buffered bytes alone, even if `buf` has room for more, so a caller never waits
  // while data is at hand.
  if (buf_ && !buf_.Empty()) {
    size_t n = std::min(buf.size(), buf_.Len());
    std::memcpy(buf.data(), buf_.Data(), n);
    Consume(n);
    co_return n;
  }
  co_return co_await inner_->Read(buf);
}

kit::net::Task<kit::Status> BufferedConn::Write(std::span<const std::byte> buf) {
  return inner_->Write(buf);
}

// Rebuilt on each call because the answer depends on the buffer. While bytes are held, the reader
// is not replaceable and no native handle is shown; a relay that went straight to the inner
// connection would skip those bytes.
const kit::net::Capabilities& BufferedConn::Caps() const {
  const auto& in = inner_->Caps();
  caps_ = kit::net::Capabilities{};
  caps_.front_headroom = in.front_headroom;
  caps_.upstream = inner_.get();
  const bool empty = !buf_ || buf_.Empty();
  caps_.reader_replaceable = empty;
  caps_.writer_replaceable = true;
  caps_.native = empty ? in.native : nullptr;
  return caps_;
}

// ---- Pipe ----

namespace {

using Chunk = std::vector<std::byte>;
constexpr size_t kPipeChunks = 8;

// One direction: chunks with a credit per chunk, so that a writer waits while the reader is
// behind.
struct Direction {
  // The one slot beyond the credits is for the half-close marker: with 8 data chunks queued and
  // all credits spent, the marker still fits as the ninth.
  Direction() : chunks(kPipeChunks + 1), credits(kPipeChunks) {}
  kit::async::Channel<Chunk> chunks;
  kit::async::Semaphore credits;
  std::atomic<bool> write_closed{false};
};

struct PipeShared {
  Direction ab, ba;
  std::atomic<bool> closed{false};
  kit::async::ContextPtr life = kit::async::WithCancel(kit::async::Context::Background());
  // The flag is set before anything is woken, so a waiting Read or Write that then fails finds it
  // and reports ErrClosed. The exchange lets only the first caller do the work.
  void CloseAll() {
    if (closed.exchange(true)) return;
    ab.chunks.Close();
    ba.chunks.Close();
    life->Cancel();
  }
};

class PipeEnd final : public kit::net::Conn {
 public:
  PipeEnd(std::shared_ptr<PipeShared> s, bool is_a, kit::net::Socksaddr local,
          kit::net::Socksaddr remote)
      : s_(std::move(s)), is_a_(is_a), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeEnd() override { Close(); }

  kit::net::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    // A chunk larger than `buf` is handed out over several calls: 100 bytes read 40 at a time come
    // as 40, 40 and 20. Only Read touches the pending chunk, and without the lock, so an end
    // allows one read at a time.
    if (pending_off_ >= pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
      Direction& in = is_a_ ? s_->ba : s_->ab;
      auto ctx = ReadContext();
      auto chunk = co_await in.chunks.Pop(ctx);
      if (!chunk) {
        if (s_->closed.load()) co_return kit::Fail(kit::ErrClosed);
        if (kit::Is(chunk.error(), kit::ErrClosed)) co_return kit::Fail(kit::ErrEOF);
        if (kit::Is(chunk.error(), kit::ErrDeadlineExceeded)) co_return kit::Fail(kit::ErrTimeout);
        co_return kit::Fail(chunk.error());
      }
      // Given back after the pop, so a writer that obtains the credit finds a free slot.
      in.credits.Release();
      // Write never queues an empty chunk, so emptiness can only mean the end, and it arrives
      // after all data queued before it.
      if (chunk->empty()) co_return kit::Fail(kit::ErrEOF);  // half-close marker
      pending_ = std::move(*chunk);
    }
    size_t n = std::min(buf.size(), pending_.size() - pending_off_);
    std::memcpy(buf.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    co_return n;
  }

  kit::net::Task<kit::Status> Write(std::span<const std::byte> buf) override {
    Direction& out = is_a_ ? s_->ab : s_->ba;
    if (s_->closed.load()) co_return kit::Fail(kit::ErrClosed);
    if (out.write_closed.load()) co_return kit::Fail(kit::Errorf("write after half-close"));
    constexpr size_t kMaxChunk = 64 * 1024;
    // Each piece costs one credit: 200 KiB goes out as three chunks of 64 KiB and one of 8 KiB. If
    // a later piece fails, the earlier ones are already queued for the reader.
    while (!buf.empty()) {
      auto ctx = WriteContext();
      auto st = co_await out.credits.Acquire(ctx);
      if (!st) {
        if (s_->closed.load()) co_return kit::Fail(kit::ErrClosed);
        if (kit::Is(st.error(), kit::ErrDeadlineExceeded)) co_return kit::Fail(kit::ErrTimeout);
        co_return kit::Fail(st.error());
      }
      size_t n = std::min(buf.size(), kMaxChunk);
      Chunk c(buf.begin(), buf.begin() + n);
      // The credit guarantees room, so a refused push is taken to mean that the pipe was closed.
      if (!out.chunks.TryPush(std::move(c))) co_return kit::Fail(kit::ErrClosed);
      buf = buf.subspan(n);
    }
    co_return kit::Ok();
  }

  kit::Status CloseWrite() override {
    Direction& out = is_a_ ? s_->ab : s_->ba;
    if (out.write_closed.exchange(true)) return kit::Ok();
    // The empty chunk tells the reader the stream ended; it needs no credit.
    out.chunks.TryPush(Chunk{});
    return kit::Ok();
  }
  void Close() override { s_->CloseAll(); }
  kit::net::Socksaddr LocalAddr() const override { return local_; }
  kit::net::Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(kit::net::TimePoint t) override {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
  }
  void SetWriteDeadline(kit::net::TimePoint t) override {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
  }

 private:
  // Callers hold mu_, which guards the deadlines. A deadline already past becomes a zero timeout,
  // not a negative one, and each context derives from `life`, so closing the pipe also ends the
  // wait.
  kit::async::ContextPtr WithDeadlineOf(kit::net::TimePoint t) {
    if (t == kit::net::kNoDeadline) return s_->life;
    auto now = kit::net::Clock::now();
    return kit::async::WithTimeout(s_->life, t > now ? t - now : kit::net::Clock::duration(0));
  }
  kit::async::ContextPtr ReadContext() {
    std::lock_guard lock(mu_);
    return WithDeadlineOf(read_deadline_);
  }
  kit::async::ContextPtr WriteContext() {
    std::lock_guard lock(mu_);
    return WithDeadlineOf(write_deadline_);
  }

  std::shared_ptr<PipeShared> s_;
  bool is_a_;
  kit::net::Socksaddr local_, remote_;
  Chunk pending_;
  size_t pending_off_ = 0;
  std::mutex mu_;
  kit::net::TimePoint read_deadline_{}, write_deadline_{};
};

}  // namespace

// The addresses are swapped for the second end, so each end's remote address is the other's local
// one.
PipePair Pipe(kit::net::Socksaddr a_addr, kit::net::Socksaddr b_addr) {
  auto s = std::make_shared<PipeShared>();
  return {std::make_shared<PipeEnd>(s, true, a_addr, b_addr),
          std::make_shared<PipeEnd>(s, false, b_addr, a_addr)};
}

}  // namespace pelorix::common::proxyservice
