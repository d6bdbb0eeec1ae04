// The UDP side of QRVN-V2: the discovery ping sent before dialling, and the datagram guard that
// drops malformed or abusive RakNet datagrams before the connection parses them.
#pragma once

#include "kit/net/conn.h"
#include "kit/net/wrapper.h"
#include "qrvn/internal/raknet/dialer.h"
#include "qrvn/internal/raknet/guard.h"

namespace qrvn::v2 {

inline constexpr auto kPingWait = std::chrono::milliseconds(200);

// A packet connection that reads only datagrams the guard accepts (empty ones and ones over
// 1500 bytes are dropped too); writes pass through.
class GuardedUdp final : public kit::net::PacketWrapperConn, public kit::net::PacketBatch {
 public:
  // Writes pass through unchanged, so the inner socket's segmented sends are offered on (reads
  // are checked one datagram at a time).
  explicit GuardedUdp(kit::net::PacketConnPtr inner) : PacketWrapperConn(std::move(inner)) {
    if (inner_->Caps().batch) caps_.batch = this;
  }
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override;
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                        const kit::net::Socksaddr& to) override {
    return inner_->WriteTo(buf, to);
  }
  kit::async::Task<kit::Status> WriteBatch(std::span<const std::byte> data, size_t segment,
                                           const kit::net::Socksaddr& to) override {
    return inner_->Caps().batch->WriteBatch(data, segment, to);
  }
  kit::async::Task<kit::Result<size_t>> ReadBatch(std::span<std::byte> buf, size_t slot,
                                                  std::span<kit::net::Packet> out) override;

 private:
  const raknet::DatagramGuard guard_{};
};

// Dials with `dial`, sends one unconnected ping and waits up to 200 ms (or the context's
// deadline) for its pong, whose answer is not used; returns the socket behind the guard. Only
// the dial's error and the context's end fail it.
raknet::UdpDialFunc PingDialer(raknet::UdpDialFunc dial);

}  // namespace qrvn::v2
