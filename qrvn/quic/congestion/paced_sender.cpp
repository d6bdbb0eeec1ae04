/*
 * Sets up the pacer to ask the derived sender for its rate, and keeps the sender's and the pacer's
 * datagram sizes in step after construction.
 */
#include "qrvn/quic/congestion/paced_sender.h"

#include <fmt/format.h>

namespace qrvn::quic {

// The callback reaches a pure virtual, so it must not run until the derived sender is built; the
// Pacer constructor only stores it.
PacedSender::PacedSender(int64_t max_datagram_size, int64_t pacer_datagram_size,
                         int64_t pacer_budget, int64_t burst_interval, CongestionLog log)
    : log_(std::move(log)),
      pacer_([this] { return PacerBandwidth(); }, pacer_datagram_size, pacer_budget,
             burst_interval),
      max_datagram_size_(max_datagram_size) {}

void PacedSender::ResetMaxDatagramSize(int64_t bytes) {
  max_datagram_size_ = bytes;
  pacer_.SetMaxDatagramSize(bytes);
}

void PacedSender::SetMaxDatagramSize(int64_t bytes) {
  if (bytes < max_datagram_size_) {
    if (log_) {
      log_(fmt::format("congestion BUG: decreased max datagram size from {} to {}",
                       max_datagram_size_, bytes));
    }
    return;
  }
  ResetMaxDatagramSize(bytes);
}

}  // namespace qrvn::quic
