// Layers a copy may look through: counting wrappers (the copy adds their counts itself, so it can
// reach the kernel sockets below and splice), connections holding bytes read ahead (sniffing),
// and the handshake reports an inbound protocol offers on its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/net/buffer.h"
#include "kit/net/conn.h"

namespace kit::net {

using ByteCounter = std::shared_ptr<std::atomic<int64_t>>;

// Adds n to every counter.
void AddCount(std::span<const ByteCounter> counters, size_t n);

// A layer that only counts: reads and writes pass to Inner() unchanged and are added to the
// read and write counters.
class CountingLayer {
 public:
  virtual ~CountingLayer() = default;
  virtual Conn& Inner() const = 0;
  virtual std::span<const ByteCounter> ReadCounters() const = 0;
  virtual std::span<const ByteCounter> WriteCounters() const = 0;
};

// Counts every byte read from and written to `inner`.
ConnPtr NewCountingConn(ConnPtr inner, std::vector<ByteCounter> read_counters,
                        std::vector<ByteCounter> write_counters);

// A connection that returns bytes it read ahead before reading on.
class ReadAheadLayer {
 public:
  virtual ~ReadAheadLayer() = default;
  // Hands over the bytes still held (an empty Buffer when none); later reads go on from there.
  virtual Buffer TakeReadAhead() = 0;
};

// Returns `cached` first, then reads `inner`.
ConnPtr NewCachedConn(ConnPtr inner, Buffer cached);

// Goes down from `conn` through counting layers (collecting their read counters) and layers
// whose reader may be bypassed; stops at the first other layer, which may be a read-ahead one,
// or at a read-waiter.
Conn* StripReader(Conn* conn, std::vector<ByteCounter>* counters);
// The same for writing, collecting write counters.
Conn* StripWriter(Conn* conn, std::vector<ByteCounter>* counters);

// The first layer of `conn` or below it (through Caps().upstream) that is a T, or null.
template <class T>
T* FindLayer(Conn* conn) {
  for (Conn* c = conn; c; c = c->Caps().upstream) {
    if (auto* t = dynamic_cast<T*>(c)) return t;
  }
  return nullptr;
}

// The first layer of a packet connection, or below it (through Caps().packet_upstream), that is
// a T, or null.
template <class T>
T* FindPacketLayer(PacketConn* conn) {
  for (PacketConn* c = conn; c; c = c->Caps().packet_upstream) {
    if (auto* t = dynamic_cast<T*>(c)) return t;
  }
  return nullptr;
}

// Handshake reports of an inbound protocol (answering its client once the outbound side is open
// or has failed). Offered by the inbound's connection or a layer below it.
class HandshakeSuccessReporter {
 public:
  virtual ~HandshakeSuccessReporter() = default;
  // `outbound_local`: the local address of the outbound connection that was opened.
  virtual Task<Status> HandshakeSuccess(Socksaddr outbound_local) = 0;
  // False when HandshakeSuccess would not use the address (its answer has gone already): the
  // caller may pass an empty one instead of asking the kernel for it.
  virtual bool WantsOutboundLocal() const { return true; }
};
class HandshakeFailureReporter {
 public:
  virtual ~HandshakeFailureReporter() = default;
  virtual Task<Status> HandshakeFailure(Error err) = 0;
};

// Ends an inbound connection whose handshake failed (no outbound side, a refused route, a failed
// report): the protocol answers its client through its failure report when it offers one; when
// it offers none, or cannot deliver it (a reply already went out), the socket is reset. Then the
// connection is closed. Returns `err` with the report's error joined ("write handshake
// failure").
Task<Error> FailHandshake(ConnPtr conn, Error err);
// The same for a packet flow; a flow has no socket of its own to reset.
Task<Error> FailHandshake(PacketConnPtr conn, Error err);

// The loop of the kernel socket under `conn`; an empty executor when there is none.
async::Executor LoopOf(Conn* conn);

// Sets SO_LINGER to zero on the kernel socket under `conn`, so that closing resets it. False
// when there is no kernel socket.
bool SetLingerZero(Conn* conn);

// The descriptor of the kernel socket under `conn`, or -1 when there is none. On its loop.
int SocketOf(Conn* conn);

// True when the kernel socket `fd` already holds the peer's end of the stream (its FIN, a reset
// or an error), whether or not a reader has come to it yet: nothing more from the peer can
// follow. False when it does not, or for -1. Any thread.
bool PeerEnded(int fd);

}  // namespace kit::net
