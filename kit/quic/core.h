// The core of a QUIC connection, without I/O: the state of one connection and of its streams,
// the packet-number spaces and the round-trip estimate, and the calls its owner drives it by.
// The owner feeds it each datagram received with the time (Receive), takes the datagrams it
// wants sent (TakeDatagram), asks when its next timer is due (NextTimer) and fires the timers at
// a given time (OnTimer); the core never reads a clock or touches a socket, and tells its owner
// what changed through the hooks it overrides. The TLS handshake (tls::QuicTls) runs on the
// owner's loop and reaches the core through its callbacks; the owner reports its end
// (HandshakeFinished). driver.h is the owner on a packet connection.
//
// Not thread-safe: one owner calls it from one loop.
#pragma once

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "kit/quic/connection.h"
#include "kit/quic/newreno.h"
#include "kit/quic/protection.h"
#include "kit/quic/wire.h"
#include "kit/tls/quic.h"

namespace kit::quic {

namespace asio = boost::asio;

constexpr int kInitial = 0, kHandshake = 1, kApp = 2;
// Our connection ids: 8 random bytes.
constexpr size_t kCidLen = 8;
// RFC 9002 constants.
constexpr int64_t kGranularityNs = 1'000'000;
constexpr int64_t kInitialRttNs = 333'000'000;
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
// Datagrams one round of the sender builds before the reader gets a turn.
constexpr int kBurst = 64;
// Datagrams taken per read from a socket that reads several at once, and the bytes of buffer
// they may take (so a large datagram size means fewer of them).
constexpr size_t kReadBatch = 32;
constexpr size_t kReadBatchBytes = 128 * 1024;

// Where the core's random bytes come from: OpenSSL's generator unless the owner gives another
// (a test's seeded one).
using RandomSource = std::function<void(std::span<uint8_t> out)>;
inline void SystemRandom(std::span<uint8_t> out) {
  RAND_bytes(out.data(), static_cast<int>(out.size()));
}

inline Bytes RandomCid(const RandomSource& random = SystemRandom) {
  Bytes b(kCidLen);
  random(b);
  return b;
}

// A stream's bytes not yet acknowledged, from its base offset on: appended at the back, dropped
// from the front, read in place. They are kept in chunks, all full but the last, so neither
// end moves the rest.
class SendBuffer {
 public:
  size_t size() const { return size_; }
  void Append(std::span<const uint8_t> d) {
    size_ += d.size();
    while (!d.empty()) {
      if (chunks_.empty() || chunks_.back().size() == kChunk) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunk);
      }
      Bytes& c = chunks_.back();
      const size_t n = std::min(d.size(), kChunk - c.size());
      c.insert(c.end(), d.begin(), d.begin() + static_cast<long>(n));
      d = d.subspan(n);
    }
  }
  // Bytes from `pos` (counted from the front) on: at most `len`, and no further than the end
  // of the chunk `pos` is in.
  ByteView Piece(size_t pos, size_t len) const {
    if (pos >= size_ || len == 0) return {};
    pos += head_;
    const Bytes& c = chunks_[pos / kChunk];
    const size_t off = pos % kChunk;
    return ByteView(c.data() + off, std::min(len, c.size() - off));
  }
  void DropFront(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ += n;
    while (!chunks_.empty() && head_ >= chunks_.front().size()) {
      if (chunks_.size() == 1) {
        // The last chunk, emptied: kept for what comes next.
        chunks_.front().clear();
        head_ = 0;
        break;
      }
      head_ -= chunks_.front().size();
      chunks_.pop_front();
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::deque<Bytes> chunks_;
  size_t head_ = 0;  // bytes of the first chunk already dropped
  size_t size_ = 0;
};

// Half-open byte ranges [start, end), merged.
class RangeSet {
 public:
  void Add(uint64_t s, uint64_t e) {
    if (s >= e) return;
    auto it = m_.upper_bound(s);
    if (it != m_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= s) {
        s = prev->first;
        e = std::max(e, prev->second);
        it = m_.erase(prev);
      }
    }
    while (it != m_.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = m_.erase(it);
    }
    m_[s] = e;
  }
  bool Empty() const { return m_.empty(); }
  std::pair<uint64_t, uint64_t> Front() const { return *m_.begin(); }
  void PopFront() { m_.erase(m_.begin()); }
  void SetFront(uint64_t s) {
    auto e = m_.begin()->second;
    m_.erase(m_.begin());
    if (s < e) m_[s] = e;
  }
  // Drops everything below `s`.
  void TrimBelow(uint64_t s) {
    while (!m_.empty() && m_.begin()->first < s) {
      auto e = m_.begin()->second;
      m_.erase(m_.begin());
      if (e > s) {
        m_[s] = e;
        break;
      }
    }
  }
  void Clear() { m_.clear(); }

 private:
  std::map<uint64_t, uint64_t> m_;
};

// What a sent packet carried that must be sent again if it is lost.
struct Retx {
  enum Kind : uint8_t {
    kCrypto,
    kStream,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kHandshakeDone,
    kResetStream,
    kStopSending,
    kRetireCid,
  };
  Kind kind;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
  bool fin = false;
};

struct SentPacket {
  int64_t time = 0;
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool key_phase = false;
  // A path MTU probe of this size: neither in flight nor a loss when it goes missing.
  uint32_t pmtu_probe = 0;
  std::vector<Retx> frames;
};

struct Space {
  std::unique_ptr<PacketKeys> rx, tx;
  // Application keys: the next phase for both directions, and the previous receive keys (for
  // packets reordered across an update).
  std::unique_ptr<PacketKeys> rx_next, rx_prev, tx_next;
  bool discarded = false;

  uint64_t next_pn = 0;
  int64_t largest_acked = -1;
  std::map<uint64_t, SentPacket> sent;
  std::map<uint64_t, int64_t> recently_lost;  // packet number -> when declared lost
  int64_t loss_time = 0;
  int64_t last_ack_eliciting_time = 0;
  int ack_eliciting_in_flight = 0;
  int probes = 0;

  std::vector<AckRange> recv;  // descending
  int64_t largest_recv = -1;
  int64_t largest_recv_time = 0;
  uint64_t recv_floor = 0;   // packet numbers below are treated as seen
  bool ack_pending = false;  // something to acknowledge
  bool ack_now = false;
  int eliciting_since_ack = 0;
  int64_t ack_deadline = 0;

  Bytes crypto_out;
  uint64_t crypto_next = 0;
  RangeSet crypto_retx;
  std::map<uint64_t, Bytes> crypto_in;
  uint64_t crypto_in_next = 0;
};

class Rtt final : public RTTStats {
 public:
  int64_t MinRTT() const override { return min_; }
  int64_t SmoothedRTT() const override { return smoothed_; }
  int64_t LatestRTT() const override { return latest_; }
  int64_t MeanDeviation() const override { return var_; }
  bool has() const { return smoothed_ != 0; }
  int64_t SmoothedOrInitial() const { return has() ? smoothed_ : kInitialRttNs; }
  int64_t VarOrInitial() const { return has() ? var_ : kInitialRttNs / 2; }
  void Update(int64_t sample, int64_t ack_delay, bool confirmed, int64_t max_ack_delay) {
    if (sample <= 0) sample = 1;
    latest_ = sample;
    if (!has()) {
      min_ = sample;
      smoothed_ = sample;
      var_ = sample / 2;
      return;
    }
    min_ = std::min(min_, sample);
    if (confirmed) ack_delay = std::min(ack_delay, max_ack_delay);
    int64_t adjusted = sample;
    if (sample >= min_ + ack_delay) adjusted = sample - ack_delay;
    var_ = (3 * var_ + std::abs(smoothed_ - adjusted)) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
  }

 private:
  int64_t min_ = 0, smoothed_ = 0, latest_ = 0, var_ = 0;
};

struct StreamState {
  uint64_t id = 0;
  bool can_send = true;
  bool can_recv = true;
  bool peer_initiated = false;

  // Sending.
  SendBuffer sbuf;  // bytes from sbase on, not yet acknowledged
  uint64_t sbase = 0;
  uint64_t write_end = 0;  // offset after the last byte written
  uint64_t snext = 0;      // next new byte to send
  uint64_t send_limit = 0;
  RangeSet retx, acked;
  bool fin_queued = false, fin_sent = false, fin_acked = false;
  std::optional<uint64_t> reset_code;  // we reset the sending side
  bool reset_pending = false, reset_acked = false;
  std::optional<uint64_t> stop_code;  // the peer asked us to stop
  bool stop_pending = false;          // we ask the peer to stop
  uint64_t stop_send_code = 0;

  // Receiving.
  std::map<uint64_t, Bytes> ooo;
  Bytes rbuf;
  size_t rpos = 0;
  uint64_t rnext = 0;     // the first byte not yet received in order
  uint64_t consumed = 0;  // read by the application
  uint64_t highest = 0;   // highest offset received (connection flow control)
  uint64_t recv_limit = 0;
  uint64_t window = 0;
  int64_t last_update = 0;
  bool max_data_pending = false;
  std::optional<uint64_t> final_size;
  std::optional<uint64_t> peer_reset;
  bool eof_seen = false;
  bool app_closed = false;
  // A Write is in progress: later ones wait their turn, so each is sent whole.
  bool writing = false;

  // Done sending: everything up to the FIN acknowledged, or the reset acknowledged. Until
  // then the stream stays, so that what is lost can be sent again.
  bool SendDone() const {
    if (!can_send) return true;
    if (reset_code) return reset_acked;
    return fin_acked && sbase >= write_end;
  }
  bool RecvDone() const { return !can_recv || eof_seen || peer_reset || app_closed; }
  size_t Buffered() const { return rbuf.size() - rpos; }
};

class Core {
 public:
  virtual ~Core();

  // --- the owner's calls; `now` is the owner's clock in nanoseconds ---
  // Sets up the keys of the first flight and the TLS handshake. The owner then runs Tls()
  // (its Run) on its loop and reports the end through HandshakeFinished.
  Status Start(int64_t now);
  // Start for a client: its connection ids drawn from `random`.
  Status StartClient(Config config, int64_t now);
  // Start for a server answering the client whose first Initial carried `client_dcid` and
  // `client_scid`.
  Status StartServer(Config config, ByteView client_dcid, ByteView client_scid, int64_t now);
  tls::QuicTls& Tls() { return *tls; }
  void HandshakeFinished(Status tls_result);
  // A datagram received from `from`.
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
  bool Ended() const { return dead; }

  // --- the application's calls (the owner keeps the waiters for them) ---
  // A new stream of ours; null while the peer's stream limit is reached (or once ended).
  std::shared_ptr<StreamState> OpenStream(bool bidirectional);
  // The next stream the peer opened; null when none waits.
  std::shared_ptr<StreamState> TakeAccepted();
  // Queues a datagram; fails when the peer takes none or it does not fit in a packet.
  Status SendDatagram(ByteView data);
  // The largest datagram SendDatagram takes now.
  size_t MaxDatagramSize() const;
  // The next datagram received, if any.
  std::optional<Bytes> TakeReceivedDatagram();
  // Closes with an application error code (a CONNECTION_CLOSE is sent); idempotent.
  void Close(uint64_t code, std::string reason);
  // Copies buffered bytes of the stream into `out` (0: none buffered now).
  size_t StreamRead(StreamState& st, std::span<uint8_t> out, int64_t now);
  // True once everything up to the peer's FIN has been read.
  bool StreamAtEnd(const std::shared_ptr<StreamState>& st);
  // Queues what the stream's send buffer has room for; how many bytes it took (0: full).
  size_t StreamWrite(StreamState& st, ByteView data);
  // Queues the FIN.
  Status StreamCloseWrite(StreamState& st);
  // Resets the sending side with `code` and asks the peer to stop sending with it.
  void StreamReset(StreamState& st, uint64_t code);
  // The application is done with the stream: unsent bytes are abandoned (a queued FIN lets
  // them go), the peer is asked to stop, unread bytes are dropped.
  void StreamClose(const std::shared_ptr<StreamState>& st);

 protected:
  // --- the hooks the owner overrides ---
  // Something is to be sent, or a timer moved: TakeDatagram and NextTimer are to be asked.
  virtual void Wakeup() = 0;
  // A stream's reading or writing side may go on.
  virtual void StreamChanged(uint64_t id, bool readable, bool writable) = 0;
  enum class Signal { kAccept, kOpen, kDatagram, kHandshake };
  virtual void Notice(Signal s) = 0;
  // The connection has ended (`close` says how); called once.
  virtual void OnEnded() = 0;

 public:
  bool client = true;
  Config cfg;
  RandomSource random = SystemRandom;
  std::unique_ptr<tls::QuicTls> tls;
  Status tls_status;

  Bytes scid, dcid, original_dcid, peer_scid_seen;
  bool got_server_packet = false;
  // After a Retry: its token (sent in every later Initial) and the id it came from.
  Bytes token, retry_scid;
  std::map<uint64_t, Bytes> peer_cids;  // sequence -> id
  uint64_t dcid_seq = 0;
  std::vector<uint64_t> retire_pending;

  Space spaces[3];
  bool handshake_complete = false, handshake_confirmed = false;
  bool handshake_done_pending = false;
  bool keys_changed = false;
  std::vector<Bytes> undecryptable;

  TransportParameters peer;
  bool have_peer = false;
  uint64_t local_idle_ms = 0;

  // Connection flow control.
  uint64_t peer_max_data = 0, sent_data = 0;
  uint64_t recv_max_data = 0, recv_window = 0, recv_highest_sum = 0, consumed_sum = 0;
  int64_t recv_last_update = 0;
  bool max_data_pending = false;

  // Streams.
  std::map<uint64_t, std::shared_ptr<StreamState>> streams;
  uint64_t peer_max_bidi = 0, peer_max_uni = 0;
  uint64_t opened_bidi = 0, opened_uni = 0;
  uint64_t in_bidi_limit = 0, in_uni_limit = 0;    // what we announced
  uint64_t in_bidi_opened = 0, in_uni_opened = 0;  // streams the peer opened
  uint64_t in_bidi_closed = 0, in_uni_closed = 0;
  bool max_streams_bidi_pending = false, max_streams_uni_pending = false;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  uint64_t rr_cursor = 0;

  // Datagrams.
  std::deque<Bytes> dgram_out, dgram_in;

  // Path challenge answers.
  std::vector<std::array<uint8_t, 8>> path_responses;

  // Recovery.
  Rtt rtt;
  std::unique_ptr<CongestionController> cc;
  int64_t bytes_in_flight = 0;
  int pto_count = 0;
  uint64_t packet_threshold = kPacketThreshold;
  int64_t time_threshold_eighths = 9;
  size_t mds = kMinInitialDatagram;
  // Path MTU discovery (RFC 9000 14.3): datagram sizes to try, largest first, each above the
  // current size and none above what the caller and the peer allow.
  std::vector<size_t> pmtu_candidates;
  bool pmtu_probe_out = false;
  uint64_t pmtu_probe_pn = 0;
  int64_t pmtu_probe_time = 0;

  // Time: the owner's clock as of its last call (never read from a clock here).
  int64_t now_ns = 0;
  int64_t last_recv = 0;
  // The idle timer's start: the last packet received, or the first ack-eliciting packet sent
  // after it (RFC 9000 10.1).
  int64_t idle_base = 0;
  bool sent_eliciting_since_recv = false;
  int64_t last_eliciting_sent = 0;
  int64_t pacing_at = 0;

  // Key update.
  bool tx_phase = false, rx_phase = false;
  uint64_t phase_first_pn = 0;  // first packet number sent in the current phase
  bool phase_acked = true;
  uint64_t rx_phase_first_pn = 0;

  // Address validation (server).
  bool addr_validated = false;
  uint64_t amp_received = 0, amp_sent = 0;

  // The end.
  bool closing = false;  // a CONNECTION_CLOSE is to be sent
  bool dead = false;
  CloseInfo close;
  bool close_app = false;
  uint64_t close_code = 0;
  uint64_t close_frame_type = 0;
  std::string close_reason;
  ConnectionStats stats;

  void Kick() { Wakeup(); }

  // --- setup ---
  Bytes LocalParameters();
  Status ApplyPeerParameters();
  void InstallCc(std::unique_ptr<CongestionController> c) {
    cc = std::move(c);
    cc->SetRTTStatsProvider(&rtt);
    cc->SetMaxDatagramSize(static_cast<int64_t>(mds));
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
    if (!have_peer || !peer.stateless_reset_token || data.size() < 16) return;
    if (CRYPTO_memcmp(data.data() + data.size() - 16, peer.stateless_reset_token->data(), 16)) {
      return;
    }
    CloseInfo info;
    info.remote = true;
    info.reason = "quic: the peer reset the connection (stateless reset)";
    End(info);
  }
  bool open_failed = false;
  // False: the packet cannot be opened yet (keys missing) and should be kept.
  bool HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h);
  bool RecordReceived(Space& s, uint64_t pn);
  void HandleFrames(int space, ByteView payload, bool& eliciting, PacketType ptype);
  void OnAck(int space, const Frame& f, int64_t now);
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
  int64_t NextDeadline() const;
  // The idle time-out in force now, in nanoseconds; 0: none.
  int64_t IdleNs() const;
  void CheckStreamDone(std::shared_ptr<StreamState> st);
  // The application read `n` bytes of the stream at `now`.
  void StreamConsumed(StreamState& st, size_t n, int64_t now);
  void MaybeUpdateWindows(int64_t now);
  void End(CloseInfo info);
  Status KeyUpdate();
  void PmtuProbeLost() {
    pmtu_probe_out = false;
    if (!pmtu_candidates.empty()) pmtu_candidates.erase(pmtu_candidates.begin());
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
