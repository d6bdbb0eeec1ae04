// V2-QUIC on the wire looks like RakNet traffic: every QUIC packet travels inside one datagram
// with an 8-byte RakNet frame header, and a session may start with a RakNet unconnected ping.
//
// Frame (one datagram, 9 to 1208 bytes):
//   0     0x84, RakNet datagram flags
//   1..3  frame sequence number, little-endian (the low 24 bits of the socket's counter)
//   4     0x00, RakNet reliability (unreliable, not split)
//   5..6  payload length in bits, big-endian: (QUIC packet length + 1) x 8
//   7     0xFE, RakNet game-packet identifier
//   8..   one QUIC packet of 1 to 1200 bytes
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace qrvn::quic {

inline constexpr size_t kWireHeader = 8;
// QUIC packets stay at 1200 bytes: the initial packet size, with path-MTU discovery off.
inline constexpr size_t kMaxWirePacket = 1200;
inline constexpr size_t kMaxWireFrame = kMaxWirePacket + kWireHeader;
// Pooled buffers of this size hold one frame on the way in or out.
inline constexpr size_t kWireBuffer = 2048;

inline constexpr uint8_t kWireFlags = 0x84;
inline constexpr uint8_t kWireReliability = 0x00;
inline constexpr uint8_t kWireGamePacket = 0xFE;

extern const kit::Error& ErrInvalidWireSize;  // "invalid wire datagram size"
extern const kit::Error& ErrUnexpectedPeer;   // "qrvn-quic: unexpected peer"
extern const kit::Error& ErrShortBuffer;      // "short buffer"

// Writes the frame of `packet` with sequence number `seq` (its low 24 bits) to the front of
// `out` and returns it. Refuses an empty packet, one over 1200 bytes, and an `out` shorter
// than the packet plus 8.
kit::Result<std::span<uint8_t>> EncodeWire(std::span<uint8_t> out, std::span<const uint8_t> packet,
                                           uint32_t seq);
// The QUIC packet inside a valid frame; none for anything else (too short or long, other
// marker bytes, or a bit length that disagrees with the datagram's).
std::optional<std::span<const uint8_t>> DecodeWire(std::span<const uint8_t> datagram);

// A connected datagram connection seen as a packet socket: packets read report the peer as
// their source, and packets may only be sent to that peer (by their text form), else
// ErrUnexpectedPeer. It passes the inner connection's batches on (with the same checks) when
// that connection takes them.
class ConnectedPacket final : public kit::net::PacketConn, public kit::net::PacketBatch {
 public:
  ConnectedPacket(kit::net::PacketConnPtr conn, kit::net::Socksaddr peer)
      : conn_(std::move(conn)), peer_(std::move(peer)), peer_text_(peer_.ToString()) {
    if (conn_->Caps().batch) caps_.batch = this;
  }

  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override;
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                        const kit::net::Socksaddr& to) override;
  kit::async::Task<kit::Status> WriteBatch(std::span<const std::byte> data, size_t segment,
                                           const kit::net::Socksaddr& to) override;
  kit::async::Task<kit::Result<size_t>> ReadBatch(std::span<std::byte> buf, size_t slot,
                                                  std::span<kit::net::Packet> out) override;
  void Close() override { conn_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }
  const kit::net::Socksaddr& Peer() const { return peer_; }

 private:
  // Whether `to` is the peer: equal, or the same text (the form it was checked by before).
  bool IsPeer(const kit::net::Socksaddr& to) const {
    return to == peer_ || to.ToString() == peer_text_;
  }

  kit::net::PacketConnPtr conn_;
  kit::net::Socksaddr peer_;
  std::string peer_text_;
  kit::net::Capabilities caps_;
};

// The framed packet socket under the QUIC transport: every packet written goes out as one
// frame with the next sequence number (the first frame carries 1), and reading skips every
// datagram that is not a valid frame. Safe to write from several tasks at once. When the inner
// connection takes batches, so does this one: a batch of packets leaves as one batch of frames
// (numbered in order) and a batch read hands over the valid frames' packets.
class WireConn final : public kit::net::PacketConn, public kit::net::PacketBatch {
 public:
  explicit WireConn(kit::net::PacketConnPtr conn) : conn_(std::move(conn)) {
    if (conn_->Caps().batch) caps_.batch = this;
  }

  // Reads until a valid frame arrives and copies its packet into `buf`. A packet longer than
  // `buf` is dropped and ErrShortBuffer returned; a read error is returned at once.
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override;
  // Sends `buf` (one QUIC packet) framed; ErrInvalidWireSize for an empty or oversized one,
  // and nothing is written then.
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                        const kit::net::Socksaddr& to) override;
  // Sends the packets of `data` (each `segment` bytes but the last; segment 0: one packet)
  // framed, in as few calls to the inner batch as the pooled buffer allows. ErrInvalidWireSize
  // when a packet is empty or over 1200 bytes, and nothing is written then.
  kit::async::Task<kit::Status> WriteBatch(std::span<const std::byte> data, size_t segment,
                                           const kit::net::Socksaddr& to) override;
  // Reads datagrams into the slots and keeps the valid frames: their packets are moved to the
  // front of their slots and packed into the first slots, in order. Waits again when none of
  // what arrived was valid; a frame longer than `slot` arrives cut and is dropped.
  kit::async::Task<kit::Result<size_t>> ReadBatch(std::span<std::byte> buf, size_t slot,
                                                  std::span<kit::net::Packet> out) override;
  void Close() override { conn_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

  // The QUIC layer may size the socket's buffers through these. A datagram connection here
  // gets its 4 MiB buffers when it is dialled (raknet::PlainUdpDial), so they succeed without
  // effect.
  kit::Status SetReadBuffer(int) { return kit::Ok(); }
  kit::Status SetWriteBuffer(int) { return kit::Ok(); }

  uint32_t Sequence() const { return seq_.load(); }

 private:
  kit::net::PacketConnPtr conn_;
  std::atomic<uint32_t> seq_{0};
  kit::net::Capabilities caps_;
};

// How long discovery waits for the pong at most.
inline constexpr auto kDiscoveryWait = std::chrono::seconds(1);

// Sends one RakNet unconnected ping on `conn` (connected to the server) and waits for the pong
// until a second has passed or the context's deadline, whichever is first. A missing pong never
// fails: only a failed send, a failed random source or the end of `ctx` do. The connection's
// deadlines are cleared on return.
kit::async::Task<kit::Status> PrimeDiscovery(kit::async::ContextPtr ctx,
                                             kit::net::PacketConnPtr conn);

}  // namespace qrvn::quic
