/*
 * Builds the two controllers a session can run and picks one by comparing the negotiated protocol
 * name, sizing either to the session's packet size.
 */
#include "qrvn/quic/congestion/install.h"

namespace qrvn::quic {

std::unique_ptr<BbrSender> NewBbrSender(int64_t packet_size, CongestionLog log,
                                        BbrSender::RandomFunc random) {
  return std::make_unique<BbrSender>(packet_size, kBbrInitialPackets * packet_size,
                                     kBbrMaxPackets * packet_size, std::move(random),
                                     std::move(log));
}

std::unique_ptr<RateRamp> NewRamp(int64_t packet_size, kit::async::ClockPtr clock,
                                  CongestionLog log) {
  auto ramp = std::make_unique<RateRamp>(RateRamp::kTarget, std::move(clock), std::move(log));
  // Brutal starts at 1252 bytes, so a 1200-byte session needs the reset: SetMaxDatagramSize would
  // log the decrease and keep 1252, and the pacer would go on waiting for budget for the larger
  // datagram.
  ramp->Brutal().ResetMaxDatagramSize(packet_size);
  return ramp;
}

std::unique_ptr<kit::quic::CongestionController> NewCongestionFor(std::string_view negotiated_alpn,
                                                                  int64_t packet_size,
                                                                  kit::async::ClockPtr clock,
                                                                  CongestionLog log) {
  // The match is exact, so a name that differs at all gets BBR, which takes no clock.
  if (negotiated_alpn == kAlpnLegacy) return NewRamp(packet_size, std::move(clock), std::move(log));
  return NewBbrSender(packet_size, std::move(log));
}

}  // namespace qrvn::quic
