#include "kit/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "kit/net/buffer.h"

namespace kit::net {

namespace {

Error Errno(int e, const char* what) {
  return FromCode(std::error_code(e, std::system_category()), what);
}

// A pipe for splice(2); created when bytes first flow.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  Status Open() {
    if (fd[0] >= 0) return Ok();
    if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(Errno(errno, "pipe"));
    // A larger pipe moves more per system call; failing here only costs speed.
    ::fcntl(fd[1], F_SETPIPE_SZ, 256 * 1024);
    return Ok();
  }
};

constexpr size_t kSpliceChunk = 1 << 20;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Moves what the pipe holds to `out`, under its writer lock.
Task<Status> Drain(NativeStream& out, int pipe_fd, size_t& in_pipe, uint64_t& total,
                   const RelayOptions& o, bool a_to_b) {
  if (!out.TryLockWriter()) KIT_CO_TRY(co_await out.LockWriter());
  struct Unlock {
    NativeStream& s;
    ~Unlock() { s.UnlockWriter(); }
  } unlock{out};
  while (in_pipe > 0) {
    int dfd = out.NativeHandle();
    if (dfd < 0) co_return Fail(Error::Wrap("write", ErrClosed));
    ssize_t m = ::splice(pipe_fd, nullptr, dfd, nullptr, in_pipe, kSpliceFlags);
    if (m < 0) {
      if (errno == EAGAIN) {
        KIT_CO_TRY(co_await out.WaitWritable());
        continue;
      }
      if (errno == EINTR) continue;
      co_return Fail(Errno(errno, "write"));
    }
    in_pipe -= static_cast<size_t>(m);
    total += static_cast<uint64_t>(m);
    if (o.on_bytes && m > 0) o.on_bytes(a_to_b, static_cast<size_t>(m));
  }
  co_return Ok();
}

Task<Result<uint64_t>> SpliceCopy(NativeStream& out, NativeStream& in, RelayOptions o,
                                  bool a_to_b) {
  Pipe pipe;
  uint64_t total = 0;
  size_t in_pipe = 0;
  for (;;) {
    // Deadline and Close still apply while data keeps flowing.
    KIT_CO_TRY(in.TryRead({}));
    int sfd = in.NativeHandle();
    if (pipe.fd[0] < 0) {
      // Wait for the first bytes before creating the pipe, so idle connections hold none.
      KIT_CO_TRY(co_await in.WaitReadable());
      KIT_CO_TRY(pipe.Open());
    }
    ssize_t n = ::splice(sfd, nullptr, pipe.fd[1], nullptr, kSpliceChunk, kSpliceFlags);
    if (n == 0) co_return total;  // end of stream
    if (n < 0) {
      if (errno == EAGAIN) {
        KIT_CO_TRY(co_await in.WaitReadable());
        continue;
      }
      if (errno == EINTR) continue;
      co_return Fail(Errno(errno, "read"));
    }
    in_pipe = static_cast<size_t>(n);
    KIT_CO_TRY(co_await Drain(out, pipe.fd[0], in_pipe, total, o, a_to_b));
  }
}

Task<Result<uint64_t>> BufferCopy(Conn& dst, Conn& src, RelayOptions o, bool a_to_b) {
  NativeStream* native = src.Caps().native;
  const size_t size = std::max<size_t>(o.buffer_size, 512);
  const size_t headroom = dst.Caps().front_headroom;
  uint64_t total = 0;
  Buffer buf;
  for (;;) {
    if (!buf) {
      // A kernel socket tells when it is readable, so an idle direction holds no buffer.
      if (native) KIT_CO_TRY(co_await native->WaitReadable());
      buf = Buffer::Get(size, headroom);
    }
    buf.Reset(headroom);
    auto space = buf.FreeSpace().first(size);
    Result<size_t> n;
    if (native) {
      // Read straight from the socket while data keeps coming; wait (without a buffer) when
      // it runs dry.
      n = native->TryRead(space);
      if (n && *n == 0) {
        buf.Release();
        continue;
      }
    } else {
      n = co_await src.Read(space);
    }
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return total;
      co_return Fail(n.error());
    }
    KIT_CO_TRY(co_await dst.Write(space.first(*n)));
    total += *n;
    if (o.on_bytes) o.on_bytes(a_to_b, *n);
  }
}

}  // namespace

Task<Result<uint64_t>> Copy(Conn& dst, Conn& src, RelayOptions o, bool a_to_b) {
  NativeStream* in = src.Caps().native;
  NativeStream* out = dst.Caps().native;
  if (o.allow_splice && in && out) return SpliceCopy(*out, *in, std::move(o), a_to_b);
  return BufferCopy(dst, src, std::move(o), a_to_b);
}

namespace {

// One direction of a relay: copy, then half-close dst on end of stream, or close both on error.
// The outcome goes to `*out` (awaiting two void tasks keeps the join simple).
Task<void> Direction(ConnPtr dst, ConnPtr src, RelayOptions o, bool a_to_b, Status* out) {
  auto r = co_await Copy(*dst, *src, std::move(o), a_to_b);
  if (r) {
    if (auto st = dst->CloseWrite(); !st) {
      // The peer cannot be told about the end; the other direction must not wait forever.
      dst->Close();
      src->Close();
    }
    co_return;
  }
  dst->Close();
  src->Close();
  *out = Fail(r.error());
}

}  // namespace

Task<Status> Relay(ConnPtr a, ConnPtr b, RelayOptions o) {
  using namespace boost::asio::experimental::awaitable_operators;
  Status up, down;
  async::AfterFuncHandle stop;
  if (o.ctx) {
    // Close() may be called from any thread; it hops to the connection's loop.
    stop = o.ctx->AfterFunc([a, b] {
      a->Close();
      b->Close();
    });
  }
  co_await (Direction(b, a, o, true, &up) && Direction(a, b, o, false, &down));
  stop.Stop();
  a->Close();
  b->Close();
  std::vector<Error> errors;
  if (!up && !IsOrdinaryEnding(up.error())) errors.push_back(Wrapf(up.error(), "upload"));
  if (!down && !IsOrdinaryEnding(down.error())) errors.push_back(Wrapf(down.error(), "download"));
  co_return JoinStatus(std::move(errors));
}

}  // namespace kit::net
