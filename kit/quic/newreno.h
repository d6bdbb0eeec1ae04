// The default congestion controller: NewReno as RFC 9002 7 describes it (slow start, recovery
// periods, halving on loss), with a pacer that spreads a window over the smoothed round trip at
// 1.25 times the window's rate and allows a burst of ten datagrams.
#pragma once

#include <memory>

#include "kit/quic/congestion.h"

namespace kit::quic {

std::unique_ptr<CongestionController> NewNewReno();

}  // namespace kit::quic
