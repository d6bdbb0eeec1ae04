/*
 * Keeps the part of a datagram that fits and skips the excess: length 1500 into 1000 bytes keeps
 * 1000, discards 500.
 */
#include "kit/net/datagram.h"

#include <algorithm>

namespace kit::net {

Task<Result<size_t>> ReadDatagram(BufferedReader& reader, size_t length,
                                  std::span<std::byte> buf) {
  const size_t keep = std::min(length, buf.size());
  KIT_CO_TRY(co_await reader.ReadFull(buf.first(keep)));
  if (keep < length) KIT_CO_TRY(co_await reader.Discard(length - keep));
  co_return keep;
}

}  // namespace kit::net
