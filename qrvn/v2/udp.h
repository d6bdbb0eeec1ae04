// The UDP side of QRVN-V2: the discovery ping sent before dialling, and the datagram guard that
// drops malformed or abusive RakNet datagrams before the connection parses them.
#pragma once

#include <mutex>

#include "kit/net/conn.h"
#include "kit/net/wrapper.h"
#include "qrvn/internal/raknet/dialer.h"
#include "qrvn/internal/raknet/guard.h"

namespace qrvn::v2 {

inline constexpr auto kPingWait = std::chrono::milliseconds(200);

// A packet connection that reads only datagrams the guard accepts (empty ones and ones over
// 1500 bytes are dropped too); writes pass through.
class GuardedUdp final : public kit::net::PacketWrapperConn {
 public:
  explicit GuardedUdp(kit::net::PacketConnPtr inner) : PacketWrapperConn(std::move(inner)) {}
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override;
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                        const kit::net::Socksaddr& to) override {
    return inner_->WriteTo(buf, to);
  }

 private:
  std::mutex mu_;
  raknet::DatagramGuard guard_;
};

// Dials with `dial`, sends one unconnected ping and waits up to 200 ms (or the context's
// deadline) for its pong, whose answer is not used; returns the socket behind the guard. Only
// the dial's error and the context's end fail it.
raknet::UdpDialFunc PingDialer(raknet::UdpDialFunc dial);

}  // namespace qrvn::v2
