// Datagrams framed on a byte stream: reading one whose length the frame gave.
#pragma once

#include <cstddef>
#include <span>

#include "kit/net/io.h"

namespace kit::net {

// Reads a datagram of `length` bytes into `buf`. One longer than `buf` is cut to it, and the
// rest of it is consumed, so that the stream stays at the next frame. Returns the bytes kept.
Task<Result<size_t>> ReadDatagram(BufferedReader& reader, size_t length, std::span<std::byte> buf);

}  // namespace kit::net
