// The multiplex client of the outbounds: streams and packet flows inside a few sessions, each
// session one connection of the outbound's own protocol to the reserved multiplex destination
// (mux_destination.h). The multiplexers themselves are kit/mux's (smux, yamux) and kit/http's
// HTTP/2 client (h2mux). A session starts with the protocol preface (version 0, or 1 when padded,
// then the multiplexer: 0 smux, 1 yamux, 2 h2mux; version 1 adds the padding flag, then a
// 2-byte length and that much filler). A padded session frames its first 16 writes and reads
// with padding (data length, padding length, data, padding). Then come smux version 1 frames
// (version, command, length and stream id little-endian), yamux frames (version, type, flags,
// stream id and length big-endian, with a 256 KiB window per stream) or HTTP/2, each stream one
// CONNECT request. Each stream starts with its request (flags: 1 UDP, 2 every packet names its
// address; then the destination in the SOCKS form) and the server's status (0, or 1 with a
// message); packets on a UDP stream are a 2-byte length and the payload, behind the address
// when the flag asks for it. Sessions are dialed with a copy of the routing metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pelorix/adapter/adapter.h"
#include "pelorix/common/mux/mux_destination.h"
#include "pelorix/log/log.h"
#include "pelorix/option/transport.h"

namespace pelorix::common::mux {

// Bytes per second per Mbps, and the least Brutal speed.
inline constexpr int64_t kBytesPerMbps = 125000;
inline constexpr int64_t kBrutalMinSpeed = 65536;

class MultiplexClient {
 public:
  virtual ~MultiplexClient() = default;
  // A stream to `destination`.
  virtual adapter::Task<kit::Result<kit::net::ConnPtr>> DialContext(
      adapter::ContextPtr ctx, adapter::Socksaddr destination) = 0;
  // A UDP flow: `addressed`, every datagram names its address; otherwise the flow talks to
  // `destination` alone.
  virtual adapter::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(
      adapter::ContextPtr ctx, adapter::Socksaddr destination, bool addressed) = 0;
  // Drops every session; the next stream opens a new one.
  virtual void Reset() = 0;
  virtual kit::Status Close() = 0;
};

// Null without error when "enabled" is false. Checks the settings ("brutal: invalid upload
// speed", "brutal: invalid download speed", "unknown protocol: ..."). Sessions are dialed through
// `dialer` (5 s at most each). Brutal is refused with "multiplex: brutal is not supported by this
// build": its congestion control needs a kernel module that stock kernels lack.
kit::Result<std::shared_ptr<MultiplexClient>> NewMultiplexClientWithOptions(
    adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
    const option::OutboundMultiplexOptions& options);

}  // namespace pelorix::common::mux
