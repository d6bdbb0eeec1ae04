// The reader of rtnetlink dump answers (links, addresses, routes, errors, the end of a dump) on
// arbitrary bytes: it never crashes nor reads past a message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pelorix/route/network/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelorix::route::network::RtnetlinkBatch batch;
  (void)pelorix::route::network::ParseRtnetlink(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size), 0, 0, batch);
  return 0;
}
