// Stream and datagram connections: the interfaces every transport, wrapper and protocol layer
// implements.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "kit/net/buffer.h"

namespace kit::net {

using async::Task;

using Clock = std::chrono::steady_clock;
// A deadline; the default value (the clock's epoch) means none.
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline{};

class Conn;
class PacketConn;
class PacketBatch;

// A plain kernel socket under a connection: lets a relay move bytes with splice(2) while still
// honouring the connection's deadlines and Close.
class NativeStream {
 public:
  virtual ~NativeStream() = default;
  // The descriptor, or -1 once closed. Never close it yourself.
  virtual int NativeHandle() const = 0;
  // A close-on-exec duplicate of the descriptor, which the caller owns and closes; -1 with errno
  // set on failure. From then on closing the socket also takes it out of its loop's wait set
  // explicitly, since the duplicate keeps the kernel's socket open. Call it before the socket
  // carries anything, from any thread.
  virtual int Duplicate() = 0;
  // The loop the socket belongs to: every task that reads or writes it runs there.
  virtual async::Executor Loop() const = 0;
  // Waits until the socket is readable (or has an error or end of stream pending), as the kernel
  // sees it when called: a caller need not have read the socket dry before it waits.
  virtual Task<Status> WaitReadable() = 0;
  virtual Task<Status> WaitWritable() = 0;
  // Reads what has arrived without waiting: n > 0 bytes, or 0 when nothing is there yet; the end
  // of the stream is kit::ErrEOF. Honours the read deadline and Close like Conn::Read; with an
  // empty buffer it only checks them.
  virtual Result<size_t> TryRead(std::span<std::byte> buf) = 0;
  // The connection's writer lock, for bytes that go out around Write (by splice): concurrent
  // Write calls stay whole. TryLockWriter never waits; LockWriter waits in call order and fails
  // on the write deadline or Close. Every successful lock needs one UnlockWriter.
  virtual bool TryLockWriter() = 0;
  virtual Task<Status> LockWriter() = 0;
  virtual void UnlockWriter() = 0;
  // The connection's set-up is over: from now on it copies in bulk, and no longer counts among
  // the work of its loop that should not wait behind a copy (async/loop_work.h). Idempotent.
  virtual void SetupDone() {}
};

// What a copier asks of a read-waiter: room to keep free in front of and behind the data (for
// the destination's headers), the largest packet it sends (0: none), larger buffers, and how
// many buffers it takes at a time.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;
  bool increase_buffer = false;
  int batch_size = 0;
};

// A source that hands its next bytes over in a pooled buffer of its own, so that the copier
// supplies no buffer and no extra copy is made.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Stores the copier's options; false: the copier needs no copy of its own.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // The next bytes (at least one); the end of the stream is kit::ErrEOF.
  virtual Task<Result<Buffer>> WaitReadBuffer() = 0;
};

// Optional abilities of a connection. Ask the connection; never guess from its type.
struct Capabilities {
  // Bytes a writer may reserve in front of a Buffer for this connection's own headers.
  size_t front_headroom = 0;
  // The connection this one wraps, if any.
  Conn* upstream = nullptr;
  // Reads (writes) may go straight to `upstream`, bypassing this layer.
  bool reader_replaceable = false;
  bool writer_replaceable = false;
  // The connection cannot read before the client's first write has gone out.
  bool needs_client_first_write = false;
  // Set for plain kernel sockets.
  NativeStream* native = nullptr;
  // The packet connection a packet wrapper wraps, if any.
  PacketConn* packet_upstream = nullptr;
  // Set when reads are better taken as pooled buffers from this object (copiers use it and
  // stop looking through replaceable readers here).
  ReadWaiter* read_waiter = nullptr;
  // Set by packet connections that move several datagrams per system call. Only the
  // connection's own: a wrapper that changes the datagrams never passes its inner one's on.
  PacketBatch* batch = nullptr;
};

// An asynchronous byte stream. All methods run on the connection's own loop, except Close
// (below), which may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte. The end of the stream is the error kit::ErrEOF, never 0 bytes
  // (0 is only returned for an empty buffer).
  virtual Task<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all bytes. Concurrent callers are served whole and in call order.
  virtual Task<Status> Write(std::span<const std::byte> buf) = 0;
  // Half-close: no more writes; the peer reads end of stream.
  virtual Status CloseWrite() { return Fail(Error("half-close not supported")); }
  // What every connection guarantees of Close:
  //  - Idempotent; it never blocks and never throws.
  //  - Safe from any thread, and from inside the connection's own operations and callbacks.
  //  - On the connection's own loop it takes effect before it returns: pending Read and Write
  //    are woken (they resume later, never inside Close) and fail with kit::ErrClosed, as does
  //    every later operation. From another thread it may instead be posted to that loop and
  //    take effect there shortly after: the caller must not count on it having happened yet.
  //  - A posted close holds the connection (a shared reference), so the caller may drop its
  //    own reference at once.
  //  - What it sends the peer (FIN, reset, a stream's close frame) may complete later on the
  //    connection's loop; a wrapper closes what it wraps.
  virtual void Close() = 0;

  virtual Socksaddr LocalAddr() const = 0;
  virtual Socksaddr RemoteAddr() const = 0;

  // Deadlines act on operations already in progress: a passed deadline fails them (and any new
  // one) at once with kit::ErrTimeout, a moved one reschedules them, kNoDeadline clears.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual const Capabilities& Caps() const {
    static const Capabilities kNone;
    return kNone;
  }
};
using ConnPtr = std::shared_ptr<Conn>;

struct Packet {
  size_t size = 0;
  Socksaddr from;
};

// Datagrams with addresses. Same deadline and close rules as Conn (Conn::Close says them).
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram; a datagram longer than `buf` is truncated.
  virtual Task<Result<Packet>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) = 0;
  virtual void Close() = 0;
  virtual Socksaddr LocalAddr() const = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual const Capabilities& Caps() const {
    static const Capabilities kNone;
    return kNone;
  }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Several datagrams per call, for a packet connection over a kernel socket (found through
// Caps().batch; the same object as the connection, with its deadline and close rules). Each
// datagram stays whole, exactly as through WriteTo and ReadFrom.
class PacketBatch {
 public:
  virtual ~PacketBatch() = default;
  // Sends the datagrams in `data`: back to back, each `segment` bytes but the last, which may be
  // shorter (segment 0: `data` is one datagram). They go out in order, in as few system calls
  // as the kernel allows (one segmented send per up to 64 when it offers UDP segmentation).
  // Fails like WriteTo; datagrams before a failure may have gone out.
  virtual Task<Status> WriteBatch(std::span<const std::byte> data, size_t segment,
                                  const Socksaddr& to) = 0;
  // Waits for at least one datagram, then takes what has arrived, up to out.size() datagrams:
  // the i-th is stored at buf.subspan(i * slot) and described by out[i] (a datagram longer
  // than `slot` is truncated, as by ReadFrom). Returns how many; `buf` holds at least one slot.
  // The socket may from then on take datagrams that arrived together from the kernel as one
  // (UDP GRO) and hand them out one by one, here and through ReadFrom.
  virtual Task<Result<size_t>> ReadBatch(std::span<std::byte> buf, size_t slot,
                                         std::span<Packet> out) = 0;
};

}  // namespace kit::net
