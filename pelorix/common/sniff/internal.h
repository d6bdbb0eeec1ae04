// Pieces the sniffers share: the failure for bytes of another protocol and big-endian reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/base/error.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/sniff/sniff.h"

namespace pelorix::common::sniff::internal {

// The bytes are not the sniffer's protocol.
inline auto NotThis() { return kit::Fail(adapter::ErrInvalidArgument); }

inline uint8_t At(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }
inline uint16_t Be16(Bytes b, size_t i) {
  return static_cast<uint16_t>(At(b, i) << 8 | At(b, i + 1));
}

}  // namespace pelorix::common::sniff::internal
