// The core of a QUIC connection, without I/O: the state of one connection and of its streams,
// the packet-number spaces and the round-trip estimate, and the calls its owner drives it by.
// The owner feeds it each datagram received with the time (Receive), takes the datagrams it
// wants sent (TakeDatagram), asks when its next timer is due (NextTimer) and fires the timers at
// a given time (OnTimer); the application's calls (streams, datagrams, Close) go through it as
// well. The core never reads a clock, touches a socket or waits: it tells its owner what changed
// through the Hooks the owner gives it, and the owner keeps the waiters. The TLS handshake
// (tls::QuicTls) is fed inside the core's calls, step by step, from the CRYPTO frames received:
// two cores joined by a path of the caller's make whole connections on any clock. driver.h is
// the owner on a packet connection.
//
// Not thread-safe: one owner calls it from one loop.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/crypto/random.h"
#include "kit/net/addr.h"
#include "kit/quic/config.h"
#include "kit/quic/newreno.h"
#include "kit/quic/protection.h"
#include "kit/quic/state.h"
#include "kit/quic/wire.h"

namespace kit::tls {
class QuicTls;
struct ConnectionState;
enum class QuicLevel : uint8_t;
}  // namespace kit::tls

namespace kit::quic {

// One stream's state (stream_state.h): its owner holds it as a handle and passes it back.
struct StreamState;

constexpr int kInitial = 0, kHandshake = 1, kApp = 2;
// Our connection ids: 8 random bytes.
constexpr size_t kCidLen = 8;
// RFC 9002's packet threshold (its time constants are in state.h).
constexpr uint64_t kPacketThreshold = 3;
// Reordering makes losses that were none; when an ACK shows one, the thresholds grow up to
// these (RFC 9002 6.1 allows adaptive thresholds).
constexpr uint64_t kMaxPacketThreshold = 64;
constexpr int64_t kMaxTimeThresholdEighths = 16;
// Packets declared lost remembered to spot the spurious ones.
constexpr size_t kMaxRecentlyLost = 1024;
// Packets we cannot open yet (their keys are still being made) kept until they can be.
constexpr size_t kMaxUndecryptable = 32;
// Received ranges remembered for ACK frames; older ones are forgotten (and their packets
// count as duplicates).
constexpr size_t kMaxRecvRanges = 32;
// CRYPTO data accepted beyond what TLS has taken, per level.
constexpr uint64_t kMaxCryptoBuffer = 128 * 1024;
// Connection ids of the peer we keep (the limit we announce).
constexpr uint64_t kActiveCidLimit = 4;
// Out-of-order STREAM frames one stream keeps (the window bounds their bytes as well).
constexpr size_t kMaxOutOfOrderFrames = 16384;
constexpr size_t kMinInitialDatagram = 1200;
constexpr size_t kPnLen = 4;

// Where the core's random bytes come from: OpenSSL's generator unless the owner gives another
// (a test's seeded one).
using crypto::RandomSource;
using crypto::SystemRandom;

inline Bytes RandomCid(const RandomSource& random = SystemRandom) {
  Bytes b(kCidLen);
  random(b);
  return b;
}

class Core {
 public:
  // What the core tells its owner, which implements it and outlives the core. Each is called
  // from inside one of the core's calls.
  class Hooks {
   public:
    // Something is to be sent, or a timer moved: TakeDatagram and NextTimer are to be asked.
    virtual void Wakeup() = 0;
    // A stream's reading or writing side may go on.
    virtual void StreamChanged(uint64_t id, bool readable, bool writable) = 0;
    // A stream of the peer's waits (TakeAccepted), the peer allows more streams (OpenStream),
    // a datagram arrived (TakeReceivedDatagram), the handshake completed.
    enum class Signal { kAccept, kOpen, kDatagram, kHandshake };
    virtual void Notice(Signal s) = 0;
    // The connection has ended (Closed says how); called once.
    virtual void OnEnded() = 0;
    virtual ~Hooks() = default;
  };
  using Signal = Hooks::Signal;

  // `random` gives every random byte the core uses (connection ids, reset tokens, and the TLS
  // handshake's randoms and key shares).
  explicit Core(Hooks& hooks, RandomSource random = SystemRandom);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- the owner's calls; `now` is the owner's clock in nanoseconds ---
  // Start for a client: sets up the keys of the first flight and the TLS handshake (whose
  // hello is then due to be sent), its connection ids drawn from the random source.
  Status StartClient(Config config, int64_t now);
  // Start for a server answering the client whose first Initial carried `client_dcid` and
  // `client_scid`.
  Status StartServer(Config config, ByteView client_dcid, ByteView client_scid, int64_t now);
  // A datagram received from `from` (opened in place).
  void Receive(std::span<uint8_t> datagram, const net::Socksaddr& from, int64_t now);
  // Appends the next datagram to send to `out`; false, with `out` unchanged, when nothing is
  // due now. A CONNECTION_CLOSE is the last one: the connection has ended once it is taken.
  bool TakeDatagram(Bytes& out, int64_t now);
  // When a timer is next due (0: none). It may already have passed; the work it stands for
  // may then not be possible yet (the owner should not spin on it).
  int64_t NextTimer() const { return NextDeadline(); }
  // Runs the timers due at `now`: the idle time-out, loss detection and probe time-outs,
  // window growth.
  void OnTimer(int64_t now);
  // The owner's carrier of datagrams failed: the connection ends at once, nothing sent.
  void Abandon(std::string reason);

  // --- what the owner reads ---
  bool Ended() const { return dead_; }
  // How the connection ended (`closed` unset while it runs); the reason of a close under way.
  const CloseInfo& Closed() const { return close_; }
  bool IsClient() const { return client_; }
  bool HandshakeComplete() const { return handshake_complete_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  // Why the handshake failed; ok while it has not.
  const Status& HandshakeStatus() const { return tls_status_; }
  // The configuration as started (the datagram size clamped to what QUIC allows).
  const Config& config() const { return cfg_; }
  // The client's first destination id, and our source id.
  const Bytes& OriginalDcid() const { return original_dcid_; }
  const Bytes& SourceCid() const { return scid_; }
  ConnectionStats Stats() const;
  // The handshake's state and keying-material exporter, once it is done.
  const tls::ConnectionState& TlsState() const;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const;

  // --- the application's calls (the owner keeps the waiters for them) ---
  // Replaces the congestion controller.
  void SetCongestionController(std::unique_ptr<CongestionController> controller);
  // Starts a key update; fails before the handshake is confirmed or while the previous update
  // is not yet acknowledged.
  Status InitiateKeyUpdate() { return KeyUpdate(); }
  // Closes with an application error code (a CONNECTION_CLOSE is sent); idempotent.
  void Close(uint64_t code, std::string reason);
  // Queues a datagram; fails when the peer takes none or it does not fit in a packet.
  Status SendDatagram(ByteView data);
  // The largest datagram SendDatagram takes now.
  size_t MaxDatagramSize() const;
  // The next datagram received, if any.
  std::optional<Bytes> TakeReceivedDatagram();

  // A new stream of ours; null while the peer's stream limit is reached (or once ended).
  std::shared_ptr<StreamState> OpenStream(bool bidirectional);
  // The next stream the peer opened; null when none waits.
  std::shared_ptr<StreamState> TakeAccepted();
  static uint64_t StreamId(const StreamState& st);
  // Copies buffered bytes of the stream into `out`: how many (0: none now, wait for the stream
  // to become readable). Fails with kit::ErrEOF once everything up to the peer's FIN has been
  // read, with a StreamError when the peer reset it, with the connection's end.
  Result<size_t> StreamRead(const std::shared_ptr<StreamState>& st, std::span<uint8_t> out,
                            int64_t now);
  // Queues what the stream's send buffer has room for: how many bytes it took (0: full, wait
  // for the stream to become writable). Fails when the stream can no longer be written.
  Result<size_t> StreamWrite(StreamState& st, ByteView data);
  // Queues the FIN.
  Status StreamCloseWrite(StreamState& st);
  // Resets the sending side with `code` and asks the peer to stop sending with it.
  void StreamReset(StreamState& st, uint64_t code);
  // The application is done with the stream: unsent bytes are abandoned (a queued FIN lets
  // them go), the peer is asked to stop, unread bytes are dropped. False when it already was.
  bool StreamClose(const std::shared_ptr<StreamState>& st);
  // Whether the application closed the stream.
  static bool StreamClosed(const StreamState& st);
  // Whether everything written on the stream, its FIN (or its reset) included, is
  // acknowledged by the peer.
  static bool StreamAcknowledged(const StreamState& st);

 private:
  friend struct CoreTestAccess;  // the core's tests read its recovery state

  Hooks& hooks_;
  RandomSource random_;

  bool client_ = true;
  Config cfg_;
  std::unique_ptr<tls::QuicTls> tls_;
  Status tls_status_;

  Bytes scid_, dcid_, original_dcid_, peer_scid_seen_;
  bool got_server_packet_ = false;
  // After a Retry: its token (sent in every later Initial) and the id it came from.
  Bytes token_, retry_scid_;
  std::map<uint64_t, Bytes> peer_cids_;  // sequence -> id
  uint64_t dcid_seq_ = 0;
  std::vector<uint64_t> retire_pending_;

  Space spaces_[3];
  bool handshake_complete_ = false, handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  bool keys_changed_ = false;
  std::vector<Bytes> undecryptable_;

  TransportParameters peer_;
  bool have_peer_ = false;
  uint64_t local_idle_ms_ = 0;

  // Connection flow control.
  uint64_t peer_max_data_ = 0, sent_data_ = 0;
  uint64_t recv_max_data_ = 0, recv_window_ = 0, recv_highest_sum_ = 0, consumed_sum_ = 0;
  int64_t recv_last_update_ = 0;
  bool max_data_pending_ = false;

  // Streams.
  std::map<uint64_t, std::shared_ptr<StreamState>> streams_;
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;
  uint64_t opened_bidi_ = 0, opened_uni_ = 0;
  uint64_t in_bidi_limit_ = 0, in_uni_limit_ = 0;    // what we announced
  uint64_t in_bidi_opened_ = 0, in_uni_opened_ = 0;  // streams the peer opened
  uint64_t in_bidi_closed_ = 0, in_uni_closed_ = 0;
  bool max_streams_bidi_pending_ = false, max_streams_uni_pending_ = false;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  uint64_t rr_cursor_ = 0;

  // Datagrams.
  std::deque<Bytes> dgram_out_, dgram_in_;

  // Path challenge answers.
  std::vector<std::array<uint8_t, 8>> path_responses_;

  // Recovery.
  Rtt rtt_;
  std::unique_ptr<CongestionController> cc_;
  int64_t bytes_in_flight_ = 0;
  int pto_count_ = 0;
  uint64_t packet_threshold_ = kPacketThreshold;
  int64_t time_threshold_eighths_ = 9;
  size_t mds_ = kMinInitialDatagram;
  // Path MTU discovery (RFC 9000 14.3): datagram sizes to try, largest first, each above the
  // current size and none above what the caller and the peer allow.
  std::vector<size_t> pmtu_candidates_;
  bool pmtu_probe_out_ = false;
  uint64_t pmtu_probe_pn_ = 0;
  int64_t pmtu_probe_time_ = 0;

  // Time: the owner's clock as of its last call (never read from a clock here).
  int64_t now_ns_ = 0;
  int64_t last_recv_ = 0;
  // The idle timer's start: the last packet received, or the first ack-eliciting packet sent
  // after it (RFC 9000 10.1).
  int64_t idle_base_ = 0;
  bool sent_eliciting_since_recv_ = false;
  int64_t last_eliciting_sent_ = 0;
  int64_t pacing_at_ = 0;

  // Key update.
  bool tx_phase_ = false, rx_phase_ = false;
  uint64_t phase_first_pn_ = 0;  // first packet number sent in the current phase
  bool phase_acked_ = true;
  uint64_t rx_phase_first_pn_ = 0;

  // Address validation (server).
  bool addr_validated_ = false;
  uint64_t amp_received_ = 0, amp_sent_ = 0;

  // The end.
  bool closing_ = false;  // a CONNECTION_CLOSE is to be sent
  bool dead_ = false;
  CloseInfo close_;
  bool close_app_ = false;
  uint64_t close_code_ = 0;
  uint64_t close_frame_type_ = 0;
  std::string close_reason_;
  ConnectionStats stats_;

  void Kick() { hooks_.Wakeup(); }
  void Notice(Hooks::Signal s) { hooks_.Notice(s); }
  void StreamChanged(uint64_t id, bool readable, bool writable) {
    hooks_.StreamChanged(id, readable, writable);
  }

  // --- setup ---
  Status Start(int64_t now);
  // Once the TLS handshake has ended: its outcome applied (once).
  void CheckHandshake();
  void HandshakeFinished(Status tls_result);
  bool tls_reported_ = false;
  Bytes LocalParameters();
  Status ApplyPeerParameters();
  void InstallCc(std::unique_ptr<CongestionController> c) {
    cc_ = std::move(c);
    cc_->SetRTTStatsProvider(&rtt_);
    cc_->SetMaxDatagramSize(static_cast<int64_t>(mds_));
  }
  Status OnSecret(tls::QuicLevel level, bool write, uint16_t suite, ByteView secret);
  void OnHandshakeComplete();
  void DiscardSpace(int i);
  // Opens the packets kept until their keys arrived, once they have.
  void ReopenKept();

  // --- receive ---
  void HandleDatagram(std::span<uint8_t> d, const net::Socksaddr& from);
  void HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h);
  // A Version Negotiation packet: ends the connection when it answers our first flight and
  // lists no version we speak.
  void HandleVersionNegotiation(const PacketHeader& h);
  // Ends the connection when `data` ends with the peer's stateless reset token.
  void CheckStatelessReset(ByteView data) {
    if (!have_peer_ || !peer_.stateless_reset_token || data.size() < 16) return;
    if (CRYPTO_memcmp(data.data() + data.size() - 16, peer_.stateless_reset_token->data(), 16)) {
      return;
    }
    CloseInfo info;
    info.remote = true;
    info.reason = "quic: the peer reset the connection (stateless reset)";
    End(info);
  }
  bool open_failed_ = false;
  // False: the packet cannot be opened yet (keys missing) and should be kept.
  bool HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h);
  bool RecordReceived(Space& s, uint64_t pn);
  void HandleFrames(int space, ByteView payload, bool& eliciting, PacketType ptype);
  void OnAck(int space, const Frame& f, int64_t now);
  // OnAck's lists, their room kept from one ACK frame to the next.
  std::vector<std::pair<uint64_t, SentPacket>> ack_packets_;
  std::vector<AckedPacketInfo> ack_info_;
  std::vector<LostPacketInfo> lost_info_;
  // The streams whose data OnAcked found acknowledged, told once OnAck is through.
  std::vector<uint64_t> acked_streams_;
  void OnCrypto(int space, const Frame& f);
  void OnStreamFrame(const Frame& f);
  std::shared_ptr<StreamState> GetStream(uint64_t id, bool for_receiving, bool& error);
  std::shared_ptr<StreamState> NewStream(uint64_t id);
  void CloseWith(TransportError code, std::string reason, uint64_t frame_type = 0);
  void RemoteClose(const Frame& f);

  // --- recovery ---
  int64_t PtoDuration(int space) const;
  void DetectLost(int space, int64_t now, std::vector<LostPacketInfo>* lost_out);
  void OnLost(int space, uint64_t pn, SentPacket& p);
  void OnAcked(int space, SentPacket& p);
  int64_t LossTimer(int* space_out) const;
  void OnLossTimer(int64_t now);

  // --- send ---
  // A packet being built for the next datagram: its space, payload and record.
  struct Built {
    int space = 0;
    Bytes payload;
    SentPacket rec;
  };
  Built build_[3];
  // Appends the next datagram to `out`; false, with `out` unchanged, when nothing is due.
  bool BuildDatagram(Bytes& out, int64_t now);
  // A datagram holding one 1-RTT packet, built and sealed in place (when the handshake's
  // spaces have nothing to send).
  bool BuildShortDatagram(Bytes& out, int64_t now);
  // Seals the packet `pn` of `space` at `start` in `out` (header and payload, the tag appended)
  // and records it as sent.
  bool SealPacket(int space, uint64_t pn, Bytes& out, size_t start, size_t header_len,
                  size_t pn_offset, SentPacket& rec, int64_t now);
  // Appends the frames of `space` to `payload` within `budget` bytes (counted from the
  // payload's size at the call).
  bool BuildPayload(int space, size_t budget, Bytes& payload, SentPacket& rec, int64_t now,
                    bool& has_ack);
  bool HasSomething(int space, int64_t now) const;
  bool CcAllows(int64_t now);
  void AddAck(Space& s, Bytes& payload, int64_t now);
  // STREAM frames within `budget` bytes of a payload that starts at `base` in `payload`.
  void StreamFrames(Bytes& payload, size_t base, size_t budget, SentPacket& rec);
  // One STREAM frame appended. While `seal_from_buffer_` is set (a packet built where it is
  // sealed) its data is not copied: it gets its room, and a piece in `pieces_` has SealPacket
  // seal it from the send buffer into that room.
  void AppendStreamData(Bytes& payload, uint64_t id, uint64_t offset, ByteView data, bool fin);
  bool seal_from_buffer_ = false;
  std::vector<SealPiece> pieces_;  // positions in the datagram being built
  int64_t NextDeadline() const;
  // The idle time-out in force now, in nanoseconds; 0: none.
  int64_t IdleNs() const;
  void CheckStreamDone(std::shared_ptr<StreamState> st);
  // True once everything up to the peer's FIN has been read.
  bool StreamAtEnd(const std::shared_ptr<StreamState>& st);
  // The application read `n` bytes of the stream at `now`.
  void StreamConsumed(StreamState& st, size_t n, int64_t now);
  void MaybeUpdateWindows(int64_t now);
  void End(CloseInfo info);
  Status KeyUpdate();
  void PmtuProbeLost() {
    pmtu_probe_out_ = false;
    if (!pmtu_candidates_.empty()) pmtu_candidates_.erase(pmtu_candidates_.begin());
  }
  // Appends the next path MTU probe when one is due: a PING padded to the size tried.
  bool BuildPmtuProbe(Bytes& out, int64_t now);
  bool BuildClose(Bytes& out);
};

// The error of an operation that found the connection ended: ErrClosed (ErrTimeout after an
// idle time-out) carrying how it ended.
Error EndedError(const CloseInfo& info);
// The error of a stream operation ended by a reset or a stop, carrying its code.
Error StreamEnded(StreamError::Kind kind, uint64_t code, std::string message);

}  // namespace kit::quic
