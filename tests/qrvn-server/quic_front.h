// The QRVN-V2-QUIC front end of the test server, built on Debian's ngtcp2 and GnuTLS (not on
// the client's QUIC): every datagram carries one QUIC packet behind a RakNet frame header
// (0x84, a 24-bit little-endian sequence, 0x00, the bit length, 0xFE) and a RakNet unconnected
// ping is answered with a pong. TLS 1.3 with a fresh self-signed Ed25519 certificate, which the
// client pins by its key (`PublicKey`). After the handshake the client authenticates its
// device on its first stream; then every stream it opens is carried to the backend over TCP:
//
//   datagram mode (ALPN "qrvn-v2-quic/2" or "qrvn-v3-icmp/1"):
//     0x00 + bytes   a data stream; the bytes after 0x00 are piped to the backend both ways.
//     0x01 + opening a UDP flow: 0x01, command (2 UDP, 3 XUDP), u16 header length H, u16
//                    first-record length R, the VLESS request header, the first record. The
//                    backend (a VLESS server) gets header and record; the server answers 0x01
//                    (0x00 when the backend cannot be reached), then the backend's VLESS
//                    response header on the stream. Later records travel as QUIC datagrams
//                    both ways: u64 flow (the control stream's number), u32 packet number from
//                    1, u16 record length (1..8192), u8 fragment index, u8 fragment count,
//                    then at most 1000 bytes of the record. Closing the control stream ends
//                    the flow; the backend closing ends it from this side.
//   legacy mode (ALPN "qrvn-v2-quic/1"): every stream is piped whole to the backend.
//
// Device authentication, on the client's first stream: the client sends 0x01; the server
// sends a 32-byte challenge; the client sends its 16-byte device identifier and
// HMAC-SHA256(secret, proof label with its closing zero byte | 32 bytes exported from TLS with
// the exporter label and no context | challenge | device identifier); the server answers 1
// and ends the stream, or rejects as `QuicOptions::reject` says.
//
// The front ends run on a thread of their own with plain sockets and poll(); a test only
// starts, reads and stops them:
//
//   QuicOptions o;
//   o.devices = {{device_id, device_secret}};
//   o.backend = vless_server_address;         // or nginx: every stream is piped there
//   auto server = V2QuicServer::Start(o);     // client: "127.0.0.1:<Port()>", pin PublicKey()
//   ... (*server)->GetStats().sessions ...
//   (*server)->Pause(); (*server)->Resume(); (*server)->Stop();
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "tests/qrvn-server/quic_endpoint.h"
#include "tests/qrvn-server/server.h"

namespace qv::qrvnserver {

inline constexpr std::string_view kAlpnV2Quic = "qrvn-v2-quic/2";
inline constexpr std::string_view kAlpnV2QuicLegacy = "qrvn-v2-quic/1";
inline constexpr std::string_view kAlpnV3Icmp = "qrvn-v3-icmp/1";
// The labels of the device proof, the values the client uses. A test whose
// client has other ones passes them in `QuicOptions`.
inline constexpr std::string_view kQuicProofLabel = "qrvn v2-quic device proof";  // + zero byte
inline constexpr std::string_view kQuicExporterLabel = "EXPORTER-qrvn-v2-quic-device";
static_assert(kQuicProofLabel.size() == 25 && kQuicExporterLabel.size() == 28);

// The application error code that closes the connection of a rejected device.
inline constexpr uint64_t kRejectCode = 257;

// How a device that fails authentication is turned away.
enum class QuicReject {
  kCloseConnection,  // CONNECTION_CLOSE with application error 257 (the default)
  kResetStream,      // RESET_STREAM of the authentication stream with code 257
  kAnswerZero,       // the reply byte 0, then the end of the stream
};

struct QuicOptions {
  std::vector<Device> devices;  // accepted devices: identifier and proof secret
  kit::net::Socksaddr backend;  // data streams and UDP flows are carried there over TCP
  // Offered ALPNs, in the server's order of preference; the client's first match is chosen.
  // Legacy mode is "qrvn-v2-quic/1"; any other one is datagram mode. Empty: the front's
  // default ("qrvn-v2-quic/2", "qrvn-v2-quic/1" over UDP; "qrvn-v3-icmp/1" over ICMP).
  std::vector<std::string> alpns;
  bool datagrams = true;    // announce QUIC datagram support (max_datagram_frame_size)
  bool reject_all = false;  // reject every device, known ones included
  QuicReject reject = QuicReject::kCloseConnection;
  // A server that stalls at the device proof: it takes the device's answer and never replies.
  bool silent_proof = false;
  bool answer_ping = true;  // answer the RakNet discovery ping (UDP front)
  std::string pong_text = "MCPE;Quorvanta test;712;1.21.50;0;10;1;QRVN;Survival";
  // The certificate's validity, relative to the start (a client checks the dates).
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{86400};
  bool two_certificates = false;             // send a chain of two (a pinning client refuses it)
  std::string proof_label{kQuicProofLabel};  // without its closing zero byte
  std::string exporter_label{kQuicExporterLabel};
  std::chrono::seconds idle_timeout{45};
  uint16_t port = 0;                  // UDP front: 0 means a free port
  std::string address = "127.0.0.1";  // UDP front: the IPv4 address it listens on
};

struct QuicStats {
  std::atomic<size_t> connections{0};  // QUIC handshakes started
  std::atomic<size_t> sessions{0};     // devices accepted
  std::atomic<size_t> rejected{0};     // devices refused
  std::atomic<size_t> streams{0};      // data streams carried
  std::atomic<size_t> flows{0};        // UDP flows opened
  std::atomic<size_t> records_in{0};   // whole UDP records reassembled from datagrams
  std::atomic<size_t> records_out{0};  // UDP records sent as datagrams
  std::atomic<size_t> pings{0};        // discovery pings answered
  std::atomic<size_t> dropped{0};      // datagrams refused by the frame check
};

class QuicCore;

// The protocol half shared by the UDP and ICMP fronts: it takes datagrams as they arrived
// (framed QUIC packets or the discovery ping) with the path they came on, and sends through
// the function it is given. It also owns the backend sockets, which its thread polls.
class QuicCore {
 public:
  using Send = std::function<void(const QuicPath& path, std::span<const uint8_t> datagram)>;
  static kit::Result<std::unique_ptr<QuicCore>> Make(std::shared_ptr<const QuicOptions> options,
                                                     std::shared_ptr<QuicStats> stats, Send send);
  ~QuicCore();
  std::array<uint8_t, 32> PublicKey() const { return public_key_; }

  void OnDatagram(std::span<const uint8_t> datagram, const QuicPath& path);
  // Sends what is due and runs the timers; gives the milliseconds until it needs another turn.
  int Tick();
  // The backend sockets to poll, and what poll found on them.
  void AddPollFds(std::vector<pollfd>& fds);
  void OnPollFds(std::span<const pollfd> fds);
  // Paused: every connection is closed (application code 0) at the next turn and datagrams
  // that would start a new one are dropped. Any thread may call it.
  void SetPaused(bool paused) { paused_.store(paused); }

 private:
  friend class ServerConn;
  QuicCore() = default;
  std::shared_ptr<const QuicOptions> options_;
  std::shared_ptr<QuicStats> stats_;
  Send send_;
  std::shared_ptr<struct QuicCredentials> creds_;
  std::array<uint8_t, 32> public_key_{};
  std::array<uint8_t, 8> guid_{};
  std::map<std::string, std::unique_ptr<class ServerConn>> conns_;  // by remote address
  std::vector<std::pair<class ServerConn*, int64_t>> polled_;       // parallel to AddPollFds
  std::atomic<bool> paused_{false};
};

// Runs a core and one socket on a thread of its own until Stop.
class FrontLoop {
 public:
  // `readable` drains the socket; `turn` does the front's own timed work and gives the
  // milliseconds until it needs another turn.
  kit::Status Start(int sock, QuicCore* core, std::function<void()> readable,
                    std::function<int()> turn);
  // Makes the thread take a turn now (after a change from another thread).
  void Wake();
  void Stop();
  ~FrontLoop() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  int wake_ = -1;
  std::thread thread_;
};

// V2-QUIC over UDP on 127.0.0.1.
class V2QuicServer {
 public:
  static kit::Result<std::unique_ptr<V2QuicServer>> Start(QuicOptions options);
  ~V2QuicServer();
  V2QuicServer(const V2QuicServer&) = delete;
  V2QuicServer& operator=(const V2QuicServer&) = delete;

  uint16_t Port() const { return port_; }
  // The Ed25519 key of the certificate: what a client pins.
  std::array<uint8_t, 32> PublicKey() const { return core_->PublicKey(); }
  const QuicStats& GetStats() const { return *stats_; }
  // A server that went down and came back on the same port: Pause closes every connection
  // (CONNECTION_CLOSE, application code 0) and ignores new ones until Resume.
  void Pause();
  void Resume();
  // Stops the thread and drops every connection without a word (clients time out).
  void Stop();

 private:
  V2QuicServer() = default;
  std::shared_ptr<QuicStats> stats_;
  std::unique_ptr<QuicCore> core_;
  FrontLoop loop_;
  int sock_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qv::qrvnserver
