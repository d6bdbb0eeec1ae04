// A QUIC version 1 connection (RFC 9000, 9001, 9002, 9221), client or server, on one loop.
//
// The packets travel over a `net::PacketConn` the caller supplies (a UDP socket, or any other
// carrier of datagrams); the handshake is the TLS engine's (kit/tls/quic.h). A connection
// offers bidirectional and unidirectional streams, each a `net::Conn`, and unreliable
// datagrams. Flow-control windows grow while the reader keeps up; losses are found and
// repaired as RFC 9002 says; packets leave paced by the congestion controller, which may be
// replaced after the handshake.
//
// Calls to the controller, per processed ACK frame that acknowledges something new:
// MaybeExitSlowStart once; then for each packet declared lost OnCongestionEvent(pn, bytes,
// prior_in_flight); for each newly acked packet OnPacketAcked(pn, bytes, prior_in_flight, now);
// then OnCongestionEventEx once with both lists. Losses found by the loss timer get the
// OnCongestionEvent calls and OnCongestionEventEx with an empty acked list. OnPacketSent for
// every ack-eliciting packet, with `bytes_in_flight` already counting it (packets that only
// acknowledge are not reported, nor are path MTU probes). Before each packet the connection
// asks CanSend and TimeUntilSend (its pacing); OnRetransmissionTimeout on a probe timeout;
// SetMaxDatagramSize at installation and whenever the datagram size grows. Only packets of the
// application space are reported (so packet numbers never repeat); the handshake's Initial and
// Handshake packets count in `bytes_in_flight` alone.
//
// Threading: every method runs on the connection's loop (the executor of the coroutine that
// made it), except where said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/async/clock.h"
#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"
#include "kit/quic/config.h"
#include "kit/quic/congestion.h"
#include "kit/tls/client.h"
#include "kit/tls/server.h"

namespace kit::quic {

using async::Task;

class Connection;
struct StreamState;
struct StreamWaiters;

// One stream, as a byte connection. Reads end with kit::ErrEOF at the peer's FIN; a reset by
// the peer fails them with "quic: stream reset by the peer (code N)" carrying a StreamError.
// CloseWrite sends FIN; Close resets what was not sent and stops the peer's sending
// (application code 0).
class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
  ~Stream() override;
  uint64_t id() const;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Status> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  void Close() override;
  // Resets the sending side with `code` and asks the peer to stop sending with it.
  void Reset(uint64_t code);
  net::Socksaddr LocalAddr() const override;
  net::Socksaddr RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> s_;
  std::shared_ptr<StreamWaiters> w_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects to `remote` through `packets` (which the connection then reads alone and closes at
  // the end) and completes the handshake. Fails with the handshake's error, the context's, or
  // "quic: handshake timed out" after the idle time-out.
  static Task<Result<std::shared_ptr<Connection>>> Dial(async::ContextPtr ctx,
                                                        net::PacketConnPtr packets,
                                                        net::Socksaddr remote, Config config);

  virtual ~Connection();

  // Opens a stream, waiting while the peer's stream limit is reached, until `ctx` ends (then
  // fails with the context's error; a null context waits for as long as the connection lives).
  Task<Result<StreamPtr>> OpenStream(async::ContextPtr ctx, bool bidirectional = true);
  // The next stream the peer opened, or the context's error when it ends first.
  Task<Result<StreamPtr>> AcceptStream(async::ContextPtr ctx);

  // Queues one datagram; fails when the peer takes none or it does not fit in a packet.
  Status SendDatagram(std::span<const uint8_t> data);
  // The next datagram received, or the context's error when it ends first.
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(async::ContextPtr ctx);
  // The largest datagram SendDatagram takes now.
  size_t MaxDatagramSize() const;

  // Replaces the congestion controller (allowed at any time, usually after the handshake).
  void SetCongestionController(std::unique_ptr<CongestionController> controller);
  // Starts a key update (RFC 9001 6); fails before the handshake is confirmed or while the
  // previous update is not yet acknowledged.
  Status InitiateKeyUpdate();

  // Closes with an application error code; idempotent. Safe from any thread.
  void Close(uint64_t code = 0, std::string reason = {});
  // Waits until the connection has ended (closed by either side, or timed out) and says how,
  // or fails with the context's error when it ends first (a null context waits for as long as
  // the connection lives).
  Task<Result<CloseInfo>> Wait(async::ContextPtr ctx);
  CloseInfo Closed() const;

  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) const;
  const tls::ConnectionState& TlsState() const;
  ConnectionStats Stats() const;
  net::Socksaddr LocalAddr() const;
  net::Socksaddr RemoteAddr() const;
  bool IsClient() const;

  struct Impl;

 protected:
  Connection();

 private:
  friend struct Internal;
  std::unique_ptr<Impl> impl_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A server: reads `packets` (which it then owns), answers new clients and hands out each
// connection once its handshake is done.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> Listen(async::Executor loop, net::PacketConnPtr packets,
                                                  Config config);
  ~Listener();
  // The next connection whose handshake is done, or the context's error when it ends first.
  Task<Result<ConnectionPtr>> Accept(async::ContextPtr ctx);
  // Stops accepting and closes the socket: connections made through it end with it.
  void Close();
  net::Socksaddr LocalAddr() const;

  struct Impl;

 private:
  Listener();
  std::shared_ptr<Impl> impl_;
};

}  // namespace kit::quic
