// What a QUIC connection is configured with and what it reports: plain types, shared by the
// core (core.h) and the connection that drives it (connection.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/quic/congestion.h"

namespace kit::tls {
struct ClientConfig;
struct ServerConfig;
}  // namespace kit::tls

namespace kit::async {
class Clock;
using ClockPtr = std::shared_ptr<Clock>;
}  // namespace kit::async

namespace kit::quic {

struct Config {
  // The client's TLS settings (ALPN required) or the server's.
  std::shared_ptr<const tls::ClientConfig> tls_client;
  std::shared_ptr<const tls::ServerConfig> tls_server;

  // Closed silently after this long without a packet from the peer (the smaller of both
  // sides' values counts); zero: no time-out from this side.
  std::chrono::milliseconds idle_timeout{30000};
  // Until the handshake is done, closed after this long without a packet from the peer (in
  // place of idle_timeout); zero: idle_timeout applies from the start.
  std::chrono::milliseconds handshake_idle_timeout{0};
  // A PING after this long without sending anything ack-eliciting; zero: none.
  std::chrono::milliseconds keep_alive{0};
  // The largest UDP payload sent: never above this, nor above what the peer accepts. At least
  // 1200 (what every QUIC path carries), at most 65527. Packets start at 1200 bytes; after the
  // handshake, padded probes find the largest size the path carries, trying this one first.
  size_t max_udp_payload = 1452;

  // Flow control: the first windows, and how far they may grow while the reader keeps up.
  uint64_t initial_stream_window = 512 * 1024;
  uint64_t max_stream_window = 16 * 1024 * 1024;
  uint64_t initial_connection_window = 1024 * 1024;
  uint64_t max_connection_window = 24 * 1024 * 1024;
  // Streams the peer may open at once, per direction kind.
  uint64_t max_incoming_bidi_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  // Bytes one stream buffers from writers beyond what the peer acknowledged.
  size_t stream_send_buffer = 4 * 1024 * 1024;

  // DATAGRAM frames (RFC 9221): accepted when non-zero, up to this many bytes per frame.
  uint64_t max_datagram_frame_size = 65535;
  // Datagrams kept for ReceiveDatagram and for sending; beyond, the oldest is dropped.
  size_t datagram_queue = 1024;

  // Packets sent under one key before a key update is started (the AEAD limits of RFC 9001
  // 6.6 are 2^23 packets for AES-GCM; tests lower this).
  uint64_t key_update_packets = uint64_t{1} << 22;

  // Receives one NSS key-log line per traffic secret ("CLIENT_TRAFFIC_SECRET_0 <random>
  // <secret>" and the like), for decoding captures in tests. Never set in production.
  std::function<void(const std::string& line)> key_log;

  // The clock every timer of the connection reads (loss detection, probe time-outs, pacing,
  // acknowledgement delay, idle time-out, keep-alive, window growth); the system clock when
  // empty. Its time is the one the congestion controller is given.
  async::ClockPtr clock;

  // Makes the default controller; NewReno when empty.
  std::function<std::unique_ptr<CongestionController>()> congestion;
};

// How a connection ended.
struct CloseInfo {
  bool closed = false;
  bool remote = false;       // the peer closed it
  bool application = false;  // an application close (else a transport error or time-out)
  bool idle_timeout = false;
  uint64_t code = 0;
  std::string reason;
};

// Carried by the error of a stream operation that failed because a side ended the stream
// abruptly (`kit::As<StreamError>(err)`): the application code travels as a value.
struct StreamError {
  enum class Kind {
    kPeerReset,    // the peer reset its sending side (RESET_STREAM)
    kPeerStopped,  // the peer asked this side to stop sending (STOP_SENDING)
    kLocalReset,   // this side reset the stream (Stream::Reset or Close)
  };
  Kind kind = Kind::kPeerReset;
  uint64_t code = 0;
};

// Carried by the error of an operation that failed because the connection has ended
// (`kit::As<ConnectionError>(err)`), with how it ended. The error is also kit::ErrClosed, or
// kit::ErrTimeout after an idle time-out.
struct ConnectionError {
  CloseInfo info;
};

struct ConnectionStats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t packets_lost = 0;
  uint64_t spurious_losses = 0;  // declared lost, then acknowledged
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t key_updates = 0;
  bool retried = false;  // the server answered with a Retry
  int64_t smoothed_rtt_ns = 0;
  int64_t congestion_window = 0;
  int64_t bytes_in_flight = 0;
  size_t max_datagram_size = 0;
};

}  // namespace kit::quic
