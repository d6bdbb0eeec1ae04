#include "kit/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/after_func.h"
#include "kit/async/loop_work.h"
#include "kit/net/buffer.h"
#include "kit/net/layers.h"

namespace kit::net {

namespace {

Error Errno(int e, const char* what) {
  return FromCode(std::error_code(e, std::system_category()), what);
}

// Empty pipes kept per thread for the next connection that has data to move, so that a
// connection holds a pipe only while bytes flow and busy loops do not create one per burst.
class PipePool {
 public:
  static constexpr size_t kKeep = 16;
  ~PipePool() {
    for (auto& p : free_) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
  // False when no pipe can be had (the descriptor limit, say).
  bool Take(std::array<int, 2>& out) {
    if (!free_.empty()) {
      out = free_.back();
      free_.pop_back();
      return true;
    }
    int fd[2];
    if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // A larger pipe moves more per system call; failing here only costs speed.
    ::fcntl(fd[1], F_SETPIPE_SZ, 256 * 1024);
    out = {fd[0], fd[1]};
    return true;
  }
  // `p` must be empty.
  void Give(const std::array<int, 2>& p) {
    if (free_.size() < kKeep) {
      free_.push_back(p);
      return;
    }
    ::close(p[0]);
    ::close(p[1]);
  }
  static PipePool& ThisThread() {
    thread_local PipePool pool;
    return pool;
  }

 private:
  std::vector<std::array<int, 2>> free_;
};

// A pipe borrowed from the pool while bytes move. One that may still hold bytes is closed
// instead of going back.
struct Pipe {
  std::array<int, 2> fd{-1, -1};
  size_t held = 0;  // bytes in the pipe
  ~Pipe() { Release(); }
  bool Held() const { return fd[0] >= 0; }
  bool Take() { return PipePool::ThisThread().Take(fd); }
  void Release() {
    if (!Held()) return;
    if (held == 0) {
      PipePool::ThisThread().Give(fd);
    } else {
      ::close(fd[0]);
      ::close(fd[1]);
    }
    fd = {-1, -1};
    held = 0;
  }
};

constexpr size_t kSpliceChunk = 1 << 20;
// A splice that moved less than this found the source drained: the burst ends without another
// splice to see it fail. Wrong guesses cost no bytes, only a turn: the wait that follows asks
// the kernel afresh and returns at once while the source is still readable.
constexpr size_t kSpliceDrainedBelow = 16 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// A burst that finds its source never running dry (a download on loopback or a fast link)
// would keep its loop for the whole transfer. Every kSetupTurn bytes it asks whether other work
// of the loop waits (a connection being set up, a listener with new connections: loop_work.h)
// and lets it run at once, so that late streams start without waiting behind the early ones.
// Other bursts of the loop do not show there: they get their turn when this one has held the
// loop for kBurstSlice, looked at every kBurstTurn bytes. Switching between bulk streams more
// often costs more CPU than it gains (each switch brings another stream's buffers into the
// caches, and the streams' peers wake more often), and a bulk stream's latency is its own slice
// times the streams of its loop.
// A connection being set up mostly waits for its peer (its client's next message, its dial), so
// a turn handed over for it mostly goes to the other bulk streams of the loop: while 64 streams
// started on 8 loops, asking every 256 KiB handed the loop over as often as once per MiB. Asked
// every kSetupTurn (a few hundred microseconds of splicing on loopback), a step of a handshake
// still waits far less than a slice.
constexpr size_t kBurstTurn = 256 * 1024;
constexpr size_t kSetupTurn = 2 * 1024 * 1024;
constexpr auto kBurstSlice = std::chrono::milliseconds(5);

// When a burst lets the other tasks of its loop run.
class Turn {
 public:
  Turn(uint64_t total, async::Executor loop)
      : checked_(total), asked_(total), loop_(std::move(loop)) {}
  bool Due(uint64_t total) {
    if (total - checked_ < kBurstTurn) return false;
    checked_ = total;
    if (Clock::now() - began_ >= kBurstSlice) return true;
    if (total - asked_ < kSetupTurn) return false;
    asked_ = total;
    return async::OthersWaiting(loop_);
  }
  void Restart() { began_ = Clock::now(); }

 private:
  uint64_t checked_;  // when the slice was last looked at
  uint64_t asked_;    // when the loop was last asked for other work
  Clock::time_point began_ = Clock::now();
  const async::Executor loop_;
};

// Lets the tasks already waiting on this loop run before the caller goes on.
Task<void> LetOthersRun() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable_t<async::Executor>());
}

// Moves what the pipe holds to `out`, under its writer lock.
Task<Status> Drain(NativeStream& out, Pipe& pipe, uint64_t& total, const RelayOptions& o,
                   bool a_to_b) {
  if (!out.TryLockWriter()) KIT_CO_TRY(co_await out.LockWriter());
  struct Unlock {
    NativeStream& s;
    ~Unlock() { s.UnlockWriter(); }
  } unlock{out};
  while (pipe.held > 0) {
    int dfd = out.NativeHandle();
    if (dfd < 0) co_return Fail(Error::Wrap(ErrClosed, "write"));
    ssize_t m = ::splice(pipe.fd[0], nullptr, dfd, nullptr, pipe.held, kSpliceFlags);
    if (m < 0) {
      if (errno == EAGAIN) {
        KIT_CO_TRY(co_await out.WaitWritable());
        continue;
      }
      if (errno == EINTR) continue;
      co_return Fail(Errno(errno, "write"));
    }
    pipe.held -= static_cast<size_t>(m);
    total += static_cast<uint64_t>(m);
    if (o.on_bytes && m > 0) o.on_bytes(a_to_b, static_cast<size_t>(m));
  }
  co_return Ok();
}

// Without a pipe: what has arrived goes through a pooled buffer. Returns false at end of stream.
Task<Result<bool>> CopyThroughBuffer(Conn& dst, NativeStream& in, uint64_t& total,
                                     const RelayOptions& o, bool a_to_b) {
  const size_t size = std::max<size_t>(o.buffer_size, 512);
  Buffer buf = Buffer::Get(size);
  auto space = buf.FreeSpace().first(size);
  auto n = in.TryRead(space);
  if (!n) {
    if (Is(n.error(), ErrEOF)) co_return false;
    co_return Fail(n.error());
  }
  if (*n == 0) co_return true;
  KIT_CO_TRY(co_await dst.Write(space.first(*n)));
  total += *n;
  if (o.on_bytes) o.on_bytes(a_to_b, *n);
  co_return true;
}

// A burst: what the source has once it is readable, moved until it runs dry. Returns false at
// end of stream. The pipe or buffer is held only for the burst, so that a direction waiting
// for its source holds neither, nor the burst's frame.
Task<Result<bool>> SpliceBurst(Conn& dst, NativeStream& out, NativeStream& in, uint64_t& total,
                               const RelayOptions& o, bool a_to_b) {
  Pipe pipe;
  if (!pipe.Take()) co_return co_await CopyThroughBuffer(dst, in, total, o, a_to_b);
  for (Turn turn(total, co_await boost::asio::this_coro::executor);;) {
    if (turn.Due(total)) {
      co_await LetOthersRun();
      turn.Restart();
    }
    // Deadline and Close still apply while data keeps flowing.
    KIT_CO_TRY(in.TryRead({}));
    ssize_t n =
        ::splice(in.NativeHandle(), nullptr, pipe.fd[1], nullptr, kSpliceChunk, kSpliceFlags);
    if (n == 0) co_return false;  // end of stream
    if (n < 0) {
      if (errno == EAGAIN) co_return true;  // dry for now: the (empty) pipe goes back
      if (errno == EINTR) continue;
      co_return Fail(Errno(errno, "read"));
    }
    pipe.held = static_cast<size_t>(n);
    KIT_CO_TRY(co_await Drain(out, pipe, total, o, a_to_b));
    if (static_cast<size_t>(n) < kSpliceDrainedBelow) co_return true;
  }
}

// Through a buffer: a kernel socket is read without waiting until it runs dry; any other source
// is read to its end in one burst.
Task<Result<bool>> BufferBurst(Conn& dst, Conn& src, uint64_t& total, const RelayOptions& o,
                               bool a_to_b) {
  NativeStream* native = src.Caps().native;
  const size_t size = std::max<size_t>(o.buffer_size, 512);
  const size_t headroom = dst.Caps().front_headroom;
  Buffer buf = Buffer::Get(size, headroom);
  for (Turn turn(total, co_await boost::asio::this_coro::executor);;) {
    if (native && turn.Due(total)) {
      co_await LetOthersRun();
      turn.Restart();
    }
    buf.Reset(headroom);
    auto space = buf.FreeSpace().first(size);
    Result<size_t> n;
    if (native) {
      n = native->TryRead(space);
      if (n && *n == 0) co_return true;
    } else {
      n = co_await src.Read(space);
    }
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return false;
      co_return Fail(n.error());
    }
    KIT_CO_TRY(co_await dst.Write(space.first(*n)));
    total += *n;
    if (o.on_bytes) o.on_bytes(a_to_b, *n);
    // A short read drained the socket: the wait before the next burst sees new bytes.
    if (native && *n < space.size()) co_return true;
  }
}

// From a read-waiter: its pooled buffers go to the destination as they come, to the end of the
// stream.
Task<Result<bool>> WaiterBurst(Conn& dst, ReadWaiter& waiter, uint64_t& total,
                               const RelayOptions& o, bool a_to_b) {
  ReadWaitOptions options;
  options.front_headroom = dst.Caps().front_headroom;
  waiter.InitializeReadWaiter(options);
  for (;;) {
    auto b = co_await waiter.WaitReadBuffer();
    if (!b) {
      if (Is(b.error(), ErrEOF)) co_return false;
      co_return Fail(b.error());
    }
    const size_t n = b->Len();
    KIT_CO_TRY(co_await dst.Write(b->Bytes()));
    total += n;
    if (o.on_bytes && n) o.on_bytes(a_to_b, n);
  }
}

Task<Result<bool>> Burst(Conn& dst, Conn& src, uint64_t& total, const RelayOptions& o,
                         bool a_to_b) {
  if (ReadWaiter* waiter = src.Caps().read_waiter) {
    return WaiterBurst(dst, *waiter, total, o, a_to_b);
  }
  NativeStream* in = src.Caps().native;
  NativeStream* out = dst.Caps().native;
  if (o.allow_splice && in && out) return SpliceBurst(dst, *out, *in, total, o, a_to_b);
  return BufferBurst(dst, src, total, o, a_to_b);
}

// The layers a direction copies through, and their counters.
struct Ends {
  Conn* src = nullptr;
  Conn* dst = nullptr;
  std::vector<ByteCounter> read, write;
  void Strip(Conn& from, Conn& to) {
    read.clear();
    write.clear();
    src = StripReader(&from, &read);
    dst = StripWriter(&to, &write);
  }
  void Count(size_t n) const {
    AddCount(read, n);
    AddCount(write, n);
  }
};

// What the two directions of one relay share. Both run on the relay's loop; the second runs as
// a task of its own, so both hold it.
struct Shared {
  Shared(ConnPtr a_in, ConnPtr b_in, RelayOptions o_in)
      : a(std::move(a_in)), b(std::move(b_in)), o(std::move(o_in)) {
    copy.allow_splice = o.allow_splice;
    copy.buffer_size = o.buffer_size;
    // Counted for the layers looked through, then as the caller asked.
    copy.on_bytes = [this](bool a_to_b, size_t n) {
      ends[a_to_b ? 0 : 1].Count(n);
      moved += n;
      if (o.on_bytes) o.on_bytes(a_to_b, n);
    };
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const ConnPtr a, b;
  const RelayOptions o;
  RelayOptions copy;   // what the copy of either direction is given
  Ends ends[2];        // a to b, b to a
  uint64_t moved = 0;  // bytes in either direction, for the half-open limit
  int ended = 0;
  bool up_ended = false, down_ended = false;
  Status up, down;
  std::optional<boost::asio::steady_timer> half_open;
  // Woken when the second direction ends while the first waits for it.
  std::optional<boost::asio::steady_timer> joined;

  void CloseBoth() const {
    a->Close();
    b->Close();
  }
};
using SharedPtr = std::shared_ptr<Shared>;

// Bytes the source read ahead go out first, to the destination as given.
Task<Status> FlushReadAhead(Shared& s, Ends& e, Conn& src, Conn& dst, bool a_to_b) {
  for (;;) {
    e.Strip(src, dst);
    auto* ra = dynamic_cast<ReadAheadLayer*>(e.src);
    if (!ra) co_return Ok();
    Buffer cached = ra->TakeReadAhead();
    if (!cached || cached.Empty()) co_return Ok();
    auto st = co_await dst.Write(cached.Bytes());
    if (!st) co_return Fail(st.error());
    e.Count(cached.Len());
    s.moved += cached.Len();
    if (s.o.on_bytes) s.o.on_bytes(a_to_b, cached.Len());
  }
}

// What the source sends within the wait (possibly nothing) goes out as the destination's first
// write, so that a destination which needs it can complete its handshake.
Task<Status> CopyEarly(Shared& s, Conn& src, Conn& dst, bool a_to_b) {
  constexpr size_t kEarlySize = 16384;
  Buffer buf = Buffer::Get(kEarlySize);
  auto space = buf.FreeSpace().first(kEarlySize);
  src.SetReadDeadline(Clock::now() + s.o.early_data_wait);
  auto n = co_await src.Read(space);
  src.SetReadDeadline(kNoDeadline);
  size_t got = 0;
  if (n) {
    got = *n;
  } else if (!IsTimeout(n.error()) && !Is(n.error(), ErrEOF)) {
    co_return Fail(Error::Wrap(n.error(), "read payload"));
  }
  auto st = co_await dst.Write(space.first(got));
  if (!st) co_return Fail(Error::Wrap(st.error(), "write payload"));
  s.moved += got;
  if (got > 0 && s.o.on_bytes) s.o.on_bytes(a_to_b, got);
  co_return Ok();
}

// Read-ahead and early data: what goes out before the copy. Leaves `e` on the layers to copy
// through.
Task<Status> Prepare(Shared& s, Ends& e, Conn& src, Conn& dst, bool a_to_b, RelayStep& step) {
  step = RelayStep::kReadAhead;
  KIT_CO_TRY(co_await FlushReadAhead(s, e, src, dst, a_to_b));
  if (e.dst->Caps().needs_client_first_write) {
    step = RelayStep::kEarlyData;
    KIT_CO_TRY(co_await CopyEarly(s, src, dst, a_to_b));
    // The handshake may have replaced layers.
    e.Strip(src, dst);
  }
  step = RelayStep::kCopy;
  co_return Ok();
}

// Closes both sides when the remaining direction moves nothing for the half-open limit; ends
// when that direction ends.
Task<void> WatchHalfOpen(Shared& s) {
  s.half_open.emplace(co_await boost::asio::this_coro::executor);
  uint64_t last = s.moved;
  while (s.ended < 2) {
    s.half_open->expires_after(s.o.half_open_idle);
    auto [ec] = co_await s.half_open->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || s.ended >= 2) break;
    if (s.moved == last) {
      s.CloseBoth();
      break;
    }
    last = s.moved;
  }
  s.half_open.reset();
}

// Ends a direction with `st`: counts it, reports it and wakes whoever waits for it.
void EndDirection(Shared& s, bool a_to_b, RelayStep step, Status st) {
  bool& ended = a_to_b ? s.up_ended : s.down_ended;
  if (ended) return;
  ended = true;
  ++s.ended;
  if (s.o.on_direction_end) s.o.on_direction_end(a_to_b, step, st);
  (a_to_b ? s.up : s.down) = std::move(st);
  if (s.ended == 2) {
    if (s.half_open) s.half_open->cancel();
    if (s.joined) s.joined->cancel();
  }
}

// One direction: read-ahead, early data and the copy, then half-close dst on end of stream, or
// close both on error. Its frame, the copy's and the socket wait are all an idle direction
// holds.
Task<void> Direction(SharedPtr sp, bool a_to_b) {
  Shared& s = *sp;
  Conn& src = a_to_b ? *s.a : *s.b;
  Conn& dst = a_to_b ? *s.b : *s.a;
  Ends& e = s.ends[a_to_b ? 0 : 1];
  RelayStep step = RelayStep::kReadAhead;
  Status st = co_await Prepare(s, e, src, dst, a_to_b, step);
  if (st) {
    // Set up: from here the connections, and those they wrap, carry this copy.
    for (Conn* c : {&src, &dst}) {
      for (; c != nullptr; c = c->Caps().upstream) {
        if (NativeStream* n = c->Caps().native) n->SetupDone();
      }
    }
    uint64_t total = 0;
    for (;;) {
      // A kernel socket is waited for before each burst; another source's burst reads it to
      // its end. (Copy runs the same loop.)
      if (NativeStream* in = e.src->Caps().native) {
        if (auto w = co_await in->WaitReadable(); !w) {
          st = Fail(w.error());
          break;
        }
      }
      auto more = co_await Burst(*e.dst, *e.src, total, s.copy, a_to_b);
      if (!more) st = Fail(more.error());
      if (!more || !*more) break;
    }
  }
  bool left_open = false;
  if (!st) {
    s.CloseBoth();
  } else if (auto cw = dst.CloseWrite(); !cw) {
    if (IsOrdinaryEnding(cw.error())) {
      st = Fail(cw.error());
      s.CloseBoth();
    } else {
      // The destination cannot half-close: it stays open so the other direction can finish (a
      // client that half-closed after its request still gets the whole response).
      left_open = true;
    }
  }
  EndDirection(s, a_to_b, step, std::move(st));
  if (s.ended < 2 && left_open && s.o.half_open_idle.count() > 0) co_await WatchHalfOpen(s);
}

// The relay's outcome: the directions' failures that are not ordinary endings.
Status Outcome(const Shared& s) {
  std::vector<Error> errors;
  if (!s.up && !IsOrdinaryEnding(s.up.error())) errors.push_back(Wrapf(s.up.error(), "upload"));
  if (!s.down && !IsOrdinaryEnding(s.down.error())) {
    errors.push_back(Wrapf(s.down.error(), "download"));
  }
  return JoinStatus(std::move(errors));
}

// The relay once its shared state is made: its frame holds that alone.
Task<Status> RunRelay(SharedPtr s) {
  const auto ex = co_await boost::asio::this_coro::executor;
  s->joined.emplace(ex, boost::asio::steady_timer::time_point::max());
  // However this coroutine ends (cancelled, say), both connections close, so the other
  // direction ends too.
  struct CloseOnExit {
    const Shared& s;
    ~CloseOnExit() { s.CloseBoth(); }
  } close_on_exit{*s};
  // Withdrawn with this frame, which the loop's end may destroy while the relay runs.
  async::ScopedAfterFunc stop;
  if (s->o.ctx) {
    // Close() may be called from any thread; it hops to the connection's loop.
    stop = async::ScopedAfterFunc(s->o.ctx->AfterFunc([w = std::weak_ptr<Shared>(s)] {
      if (auto p = w.lock()) p->CloseBoth();
    }));
  }
  // b to a as a task of its own on this loop, a to b here. A failure to run it ends it like
  // an error.
  boost::asio::co_spawn(ex, Direction(s, false), [s](std::exception_ptr e) {
    if (e && !s->down_ended) {
      s->CloseBoth();
      EndDirection(*s, false, RelayStep::kCopy, Fail(Error("download task failed")));
    }
  });
  co_await Direction(s, true);
  while (s->ended < 2) {
    (void)co_await s->joined->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  stop.Stop();
  co_return Outcome(*s);
}

}  // namespace

Task<Result<uint64_t>> Copy(Conn& dst, Conn& src, RelayOptions o, bool a_to_b) {
  uint64_t total = 0;
  for (;;) {
    if (NativeStream* in = src.Caps().native) KIT_CO_TRY(co_await in->WaitReadable());
    KIT_CO_ASSIGN_OR_RETURN(bool more, co_await Burst(dst, src, total, o, a_to_b));
    if (!more) co_return total;
  }
}

Task<Status> Relay(ConnPtr a, ConnPtr b, RelayOptions o) {
  return RunRelay(std::make_shared<Shared>(std::move(a), std::move(b), std::move(o)));
}

}  // namespace kit::net
