// The UDP relay of one flow in datagram mode: the sidecar's VLESS request (command 2 or 3) and
// its first record open a control stream; every later record goes out as datagram fragments
// tagged with that stream's number, and the server's records come back the same way through
// the packet router.
#pragma once

#include <functional>

#include "kit/async/context.h"
#include "kit/net/conn.h"
#include "kit/net/io.h"
#include "qrvn/quic/udp/router.h"
#include "qrvn/quic/udp/vless.h"

namespace qrvn::quic {

// One bidirectional QUIC stream as a connection: reads, writes and deadlines are the
// stream's, CloseWrite closes its sending side; plus its number and a cancel of its reading
// side with an application error code.
class QuicStream : public kit::net::Conn {
 public:
  virtual uint64_t StreamID() const = 0;
  virtual void CancelRead(uint64_t code) = 0;
};
using QuicStreamPtr = std::shared_ptr<QuicStream>;

// Opens a bidirectional stream within the context (waiting for the peer's stream credit).
using OpenStreamFunc =
    std::function<kit::async::Task<kit::Result<QuicStreamPtr>>(kit::async::ContextPtr)>;

struct UdpRelay {
  std::shared_ptr<PacketRouter> router;
  OpenStreamFunc open_stream;
  // Ends when the QUIC connection does.
  kit::async::ContextPtr connection;

  static constexpr auto kResponseWait = std::chrono::seconds(30);
  static constexpr auto kIdleCheck = std::chrono::seconds(10);
  static constexpr auto kIdleLimit = std::chrono::seconds(120);
  static constexpr auto kLocalWriteWait = std::chrono::seconds(5);

  // Carries one flow until local input ends or turns invalid, the server refuses or closes
  // the control stream, 120 s pass without a record either way, the connection ends, or a
  // local write fails; then closes `local`. `setup` is the forwarder's set-up context (its
  // deadline bounds the opening; it is cancelled once the server accepts). `reader` buffers
  // `local` and holds what was read after the first record.
  kit::async::Task<void> Run(kit::async::ContextPtr setup, kit::net::ConnPtr local,
                             std::shared_ptr<kit::net::BufferedReader> reader, VlessRequest request,
                             Bytes first_record) const;
};

}  // namespace qrvn::quic
