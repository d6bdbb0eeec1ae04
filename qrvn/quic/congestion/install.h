// The choice of congestion controller for a V2-QUIC session, made once after the device is
// authenticated: the legacy application protocol gets the rate ramp over Brutal, every other
// one (the datagram protocol, a configured one, V3's) gets BBR.
#pragma once

#include <memory>
#include <string_view>

#include "kit/async/clock.h"
#include "kit/quic/congestion.h"
#include "qrvn/quic/congestion/bbr_sender.h"
#include "qrvn/quic/congestion/brutal.h"

namespace qrvn::quic {

inline constexpr std::string_view kAlpnDatagram = "qrvn-v2-quic/2";
inline constexpr std::string_view kAlpnLegacy = "qrvn-v2-quic/1";
// The QUIC packet size of every session (path-MTU discovery is off).
inline constexpr int64_t kInitialPacketSize = 1200;
inline constexpr int64_t kBbrInitialPackets = 32;
inline constexpr int64_t kBbrMaxPackets = 20000;

// The BBR sender of a datagram-mode session.
std::unique_ptr<BbrSender> NewBbrSender(int64_t packet_size, CongestionLog log = {},
                                        BbrSender::RandomFunc random = {});
// The rate ramp of a legacy session: Brutal at the ramp's start rate, with the session's
// packet size as its datagram size.
std::unique_ptr<RateRamp> NewRamp(int64_t packet_size, kit::async::ClockPtr clock,
                                  CongestionLog log = {});
// The controller for the negotiated application protocol.
std::unique_ptr<kit::quic::CongestionController> NewCongestionFor(std::string_view negotiated_alpn,
                                                                  int64_t packet_size,
                                                                  kit::async::ClockPtr clock,
                                                                  CongestionLog log = {});

// Installs the controller on a connection that offers `NegotiatedALPN()` (text) and
// `SetCongestionController(std::unique_ptr<kit::quic::CongestionController>)`, the latter
// handing the controller the connection's RTT statistics before anything else.
template <class Connection>
void InstallCongestion(Connection& conn, kit::async::ClockPtr clock = {}, CongestionLog log = {}) {
  conn.SetCongestionController(NewCongestionFor(conn.NegotiatedALPN(), kInitialPacketSize,
                                                std::move(clock), std::move(log)));
}

}  // namespace qrvn::quic
