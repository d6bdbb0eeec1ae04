// One QUIC connection of Debian's ngtcp2 with its GnuTLS back-end, driven by hand: the caller
// feeds received packets, asks for packets to send and runs the timer. It keeps what it sends
// on a stream until the peer acknowledges it, queues datagrams, and hands received stream data
// and datagrams to the class above it. The test server's V2-QUIC connections and the test's
// own QUIC client are both built on it, so the two sides share no code with the client under
// test.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv::qrvnserver {

// Packets never exceed this size: the client sends 1200-byte packets with path-MTU discovery
// off, and the RakNet frame around a packet must stay within 1208 bytes.
inline constexpr size_t kMaxQuicPacket = 1200;

// ngtcp2's clock: nanoseconds of the monotonic clock.
ngtcp2_tstamp QuicNow();

// Fills `buf` from the system's random source.
void QuicRandom(uint8_t* buf, size_t len);

// The connection's address pair as ngtcp2 sees it; the ICMP front gives every tunnel a made-up
// address of its own.
struct QuicPath {
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  ngtcp2_path View() const;
};

class QuicEndpoint {
 public:
  virtual ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  ngtcp2_conn* Conn() const { return conn_; }
  gnutls_session_t Tls() const { return tls_; }
  const QuicPath& Path() const { return path_; }

  // Queues bytes on a stream; `fin` ends its sending side after them. Kept until acknowledged.
  void StreamWrite(int64_t sid, std::span<const uint8_t> data, bool fin);
  // Bytes of the stream queued and not yet acknowledged (what bounds reading from a backend).
  size_t StreamUnacked(int64_t sid) const;
  // Gives back receive credit for `n` bytes the class above has consumed.
  void Consume(int64_t sid, size_t n);
  // Ends both directions of a stream with `code` (RESET_STREAM and STOP_SENDING).
  void StreamAbort(int64_t sid, uint64_t code);
  // Queues one unreliable datagram; at most 1024 wait, the oldest are dropped beyond that.
  void QueueDatagram(std::string datagram);

  using Out = std::function<void(std::span<const uint8_t>)>;
  // Feeds one received QUIC packet. A closing connection answers with its CONNECTION_CLOSE.
  void Read(std::span<const uint8_t> packet, const Out& out);
  // Sends every packet that may leave now through `out` (a connection that has just failed
  // sends its CONNECTION_CLOSE).
  void Write(const Out& out);
  // When the timer must next run (UINT64_MAX: never), and running it.
  ngtcp2_tstamp Expiry() const;
  void HandleExpiry();
  // Closes with an application error code: the CONNECTION_CLOSE leaves with the next Write and
  // again for every packet the peer still sends, until the caller forgets the connection.
  void CloseWithApplicationError(uint64_t code);
  // Open: neither closing nor ended. Closing: a CONNECTION_CLOSE was made; the caller keeps the
  // connection a little while so late packets are answered. Ended: the library is done with
  // it (idle time-out, the peer's close, failure); forget it.
  bool Open() const { return !ended_ && close_packet_.empty(); }
  bool Closing() const { return !ended_ && !close_packet_.empty(); }
  bool Ended() const { return ended_; }
  // The application error code the peer closed with, when it did.
  bool PeerApplicationClose(uint64_t& code) const;

  // The negotiated ALPN ("" before the handshake).
  std::string Alpn() const;

 protected:
  QuicEndpoint();
  // The callbacks every connection needs, routed to the virtuals below; a client adds
  // client_initial and recv_retry, a server recv_client_initial.
  static ngtcp2_callbacks BaseCallbacks();
  // Binds the TLS session to the connection (conn_ref and native handle).
  void Attach(ngtcp2_conn* conn, gnutls_session_t tls);

  virtual void OnStreamData(int64_t sid, std::span<const uint8_t> data, bool fin) = 0;
  virtual void OnStreamClose(int64_t /*sid*/, uint64_t /*code*/) {}
  // The peer reset its sending side (RESET_STREAM) with `code`.
  virtual void OnStreamReset(int64_t /*sid*/, uint64_t /*code*/) {}
  virtual void OnDatagram(std::span<const uint8_t> /*data*/) {}
  virtual void OnHandshakeCompleted() {}

  QuicPath path_;

 private:
  friend struct EndpointCallbacks;
  // ngtcp2 keeps pointers into the stream data until it is acknowledged, so queued bytes live
  // in chunks that are never changed or moved once queued.
  struct SendBuffer {
    std::deque<std::string> chunks;  // from offset `base` on, not yet acknowledged
    uint64_t base = 0;               // stream offset of chunks.front()[0]
    uint64_t end = 0;                // stream offset after the last queued byte
    uint64_t sent = 0;               // offset up to which the library has taken the bytes
    bool fin = false;                // the sending side ends after the data
    bool fin_sent = false;
  };
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  // A library failure: closes with the matching transport error (or just ends).
  void FailWith(int rv);
  // Keeps the connection close for `last_error_` to send from now on (or just ends when the
  // library writes none).
  void WriteClosePacket();
  void Acked(int64_t sid, uint64_t offset, uint64_t len);
  void ApplyAborts();

  ngtcp2_connection_close_error last_error_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::map<int64_t, SendBuffer> send_;
  std::deque<std::string> datagrams_;
  std::vector<std::pair<int64_t, uint64_t>> aborts_;  // asked for inside callbacks
  std::string close_packet_;
  bool close_sent_ = false;
  bool ended_ = false;
  int64_t next_stream_ = 0;  // where the round over the streams starts
};

}  // namespace qv::qrvnserver
