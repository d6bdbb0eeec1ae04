// Frame metadata of Mux.Cool, which XUDP frames use as well.
#pragma once

#include <cstdint>

namespace pelorix::common::vmess {

// Session status: a new session, data of a kept one, its end, a keep-alive.
inline constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
// Option bit: the frame carries data.
inline constexpr uint8_t kOptionData = 1;

}  // namespace pelorix::common::vmess
