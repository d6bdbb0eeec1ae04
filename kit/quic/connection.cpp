#include "kit/quic/connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/quic/newreno.h"
#include "kit/quic/protection.h"
#include "kit/quic/wire.h"
#include "kit/tls/quic.h"

namespace kit::quic {

namespace asio = boost::asio;

namespace {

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

int64_t Ns(async::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point AtNs(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

Bytes RandomCid() {
  Bytes b(kCidLen);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b;
}

// Where the datagrams from a packet connection are read: several per call when the connection
// takes batches, else one. Datagrams are read up to `max_udp_payload` bytes (what we tell the
// peer we accept) and at least a full Ethernet frame; longer ones arrive cut and are dropped
// as undecodable.
struct ReceiveBuffer {
  ReceiveBuffer(size_t max_udp_payload, bool batched)
      : slot(batched ? std::max<size_t>(std::min(max_udp_payload, kMaxUdpPayload) + 1, 2048)
                     : kMaxUdpPayload + 1),
        packets(batched ? std::clamp<size_t>(kReadBatchBytes / slot, 1, kReadBatch) : 1),
        buf(slot * packets.size()) {}

  // The datagrams that arrived next: how many, each at Datagram(i) from packets[i].from.
  Task<Result<size_t>> Receive(net::PacketConn& pc) {
    if (auto* batch = pc.Caps().batch) {
      co_return co_await batch->ReadBatch(std::as_writable_bytes(std::span(buf)), slot, packets);
    }
    auto p = co_await pc.ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!p) co_return Fail(p.error());
    packets[0] = *p;
    co_return size_t{1};
  }
  std::span<uint8_t> Datagram(size_t i) {
    return std::span(buf).subspan(i * slot, packets[i].size);
  }

  size_t slot;
  std::vector<net::Packet> packets;
  Bytes buf;
};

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

}  // namespace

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

  async::Notify readable, writable;
  net::TimePoint read_deadline{}, write_deadline{};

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

struct Connection::Impl {
  Connection* self = nullptr;
  std::weak_ptr<Connection> weak;
  bool client = true;
  Config cfg;
  net::PacketConnPtr pc;
  bool owns_pc = true;
  net::Socksaddr remote;
  async::Executor ex;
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
  async::Notify accept_wake, open_wake;
  uint64_t rr_cursor = 0;

  // Datagrams.
  std::deque<Bytes> dgram_out, dgram_in;
  async::Notify dgram_wake;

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

  // Time.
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
  async::Notify closed_wake, handshake_wake;
  std::function<void()> on_end;
  std::function<void()> on_handshake;

  async::Notify wake;
  bool kick = false;
  async::ClockPtr clock;
  bool real_time = true;  // `clock` is a SystemClock
  ConnectionStats stats;

  void Kick() {
    kick = true;
    wake.Wake();
  }

  // The injected clock, in nanoseconds.
  int64_t NowNs() const { return Ns(clock->Now()); }
  // Sleeps until a Kick or until the clock reaches `deadline` (nanoseconds; 0: no deadline).
  Task<void> Sleep(int64_t deadline);

  // --- setup ---
  Status Start();
  Bytes LocalParameters();
  Status ApplyPeerParameters();
  void InstallCc(std::unique_ptr<CongestionController> c) {
    cc = std::move(c);
    cc->SetRTTStatsProvider(&rtt);
    cc->SetMaxDatagramSize(static_cast<int64_t>(mds));
  }
  Status OnSecret(tls::QuicLevel level, bool write, uint16_t suite, ByteView secret);
  Task<void> RunTls(std::shared_ptr<Connection> keep);
  void OnHandshakeComplete();
  void DiscardSpace(int i);

  // --- receive ---
  void HandleDatagram(std::span<uint8_t> d, const net::Socksaddr& from);
  void HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h);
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
  Task<void> Driver(std::shared_ptr<Connection> keep);
  Task<void> Reader(std::shared_ptr<Connection> keep);
  // Appends the next datagram to `out`; false, with `out` unchanged, when nothing is due.
  bool BuildDatagram(Bytes& out, int64_t now);
  bool BuildPayload(int space, size_t budget, Bytes& payload, SentPacket& rec, int64_t now,
                    bool& has_ack);
  bool HasSomething(int space, int64_t now) const;
  bool CcAllows(int64_t now);
  void AddAck(Space& s, Bytes& payload, int64_t now);
  void StreamFrames(Bytes& payload, size_t budget, SentPacket& rec);
  int64_t NextDeadline() const;
  // The idle time-out in force now, in nanoseconds; 0: none.
  int64_t IdleNs() const;
  void CheckStreamDone(std::shared_ptr<StreamState> st);
  void StreamConsumed(StreamState& st, size_t n);
  void MaybeUpdateWindows(int64_t now);
  void End(CloseInfo info);
  Status KeyUpdate();
  void PmtuProbeLost() {
    pmtu_probe_out = false;
    if (!pmtu_candidates.empty()) pmtu_candidates.erase(pmtu_candidates.begin());
  }
  // Sends the next path MTU probe when one is due: a PING padded to the size tried.
  bool BuildPmtuProbe(Bytes& out, int64_t now);
  bool BuildClose(Bytes& out);
};

// ---------------------------------------------------------------- setup

// What the rest of this module reaches in a connection.
struct Internal {
  static Connection::Impl& Of(Connection& c) { return *c.impl_; }
  static const Connection::Impl& Of(const Connection& c) { return *c.impl_; }
};

Bytes Connection::Impl::LocalParameters() {
  TransportParameters p;
  p.initial_scid = scid;
  if (!client) {
    p.original_dcid = original_dcid;
    std::array<uint8_t, 16> token;
    RAND_bytes(token.data(), 16);
    p.stateless_reset_token = token;
  }
  p.max_idle_timeout_ms = static_cast<uint64_t>(cfg.idle_timeout.count());
  p.max_udp_payload_size = cfg.max_udp_payload;
  p.initial_max_data = cfg.initial_connection_window;
  p.initial_max_stream_data_bidi_local = cfg.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.initial_stream_window;
  p.initial_max_stream_data_uni = cfg.initial_stream_window;
  p.initial_max_streams_bidi = cfg.max_incoming_bidi_streams;
  p.initial_max_streams_uni = cfg.max_incoming_uni_streams;
  p.active_connection_id_limit = kActiveCidLimit;
  p.max_datagram_frame_size = cfg.max_datagram_frame_size;
  return EncodeTransportParameters(p);
}

Status Connection::Impl::Start() {
  clock = cfg.clock ? cfg.clock : async::SystemClock::Get();
  real_time = dynamic_cast<const async::SystemClock*>(clock.get()) != nullptr;
  cfg.max_udp_payload =
      std::clamp<size_t>(cfg.max_udp_payload, kMinInitialDatagram, kMaxUdpPayload);
  local_idle_ms = static_cast<uint64_t>(cfg.idle_timeout.count());
  recv_window = cfg.initial_connection_window;
  recv_max_data = recv_window;
  in_bidi_limit = cfg.max_incoming_bidi_streams;
  in_uni_limit = cfg.max_incoming_uni_streams;
  InstallCc(cfg.congestion ? cfg.congestion() : NewNewReno());
  if (!cc) InstallCc(NewNewReno());
  InitialSecrets is = DeriveInitialSecrets(original_dcid);
  KIT_ASSIGN_OR_RETURN(auto ck, PacketKeys::FromSecret(kInitialSuite, is.client));
  KIT_ASSIGN_OR_RETURN(auto sk, PacketKeys::FromSecret(kInitialSuite, is.server));
  spaces[kInitial].tx = client ? std::move(ck) : std::move(sk);
  spaces[kInitial].rx = client ? std::move(sk) : std::move(ck);
  tls::QuicTls::Callbacks cb;
  cb.send = [this](tls::QuicLevel level, std::span<const uint8_t> data) {
    Bytes& out = spaces[static_cast<int>(level)].crypto_out;
    out.insert(out.end(), data.begin(), data.end());
    Kick();
  };
  cb.secret = [this](tls::QuicLevel level, bool write, uint16_t suite,
                     std::span<const uint8_t> secret) {
    return OnSecret(level, write, suite, secret);
  };
  if (client) {
    if (!cfg.tls_client) return Fail(Error("quic: no TLS client configuration"));
    KIT_ASSIGN_OR_RETURN(tls, tls::QuicTls::NewClient(cfg.tls_client, LocalParameters(), cb));
  } else {
    if (!cfg.tls_server) return Fail(Error("quic: no TLS server configuration"));
    KIT_ASSIGN_OR_RETURN(tls, tls::QuicTls::NewServer(cfg.tls_server, LocalParameters(), cb));
  }
  last_recv = idle_base = NowNs();
  return Ok();
}

Task<void> Connection::Impl::Sleep(int64_t deadline) {
  if (!deadline) {
    co_await wake.Wait();
    co_return;
  }
  if (real_time) {
    // The system clock reads steady_clock: the loop's own timer serves.
    co_await wake.Wait(AtNs(deadline));
    co_return;
  }
  // Any other clock wakes the loop through its own timer; a late firing finds the connection
  // gone or merely wakes it once more.
  const auto id = clock->Schedule(AtNs(deadline), [weak = weak, ex = ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) Internal::Of(*c).wake.Wake();
    });
  });
  co_await wake.Wait();
  clock->Cancel(id);
}

Status Connection::Impl::OnSecret(tls::QuicLevel level, bool write, uint16_t suite,
                                  ByteView secret) {
  Space& s = spaces[static_cast<int>(level)];
  if (cfg.key_log) {
    static const char* kHex = "0123456789abcdef";
    auto hex = [](ByteView b) {
      std::string out;
      for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      return out;
    };
    const bool client_secret = client == write;
    std::string label = client_secret ? "CLIENT_" : "SERVER_";
    label += level == tls::QuicLevel::kHandshake ? "HANDSHAKE_TRAFFIC_SECRET" : "TRAFFIC_SECRET_0";
    cfg.key_log(label + " " + hex(tls->ClientRandom()) + " " + hex(secret));
  }
  KIT_ASSIGN_OR_RETURN(auto keys, PacketKeys::FromSecret(suite, secret));
  if (level == tls::QuicLevel::kApplication) {
    KIT_ASSIGN_OR_RETURN(auto next, keys->Next());
    (write ? s.tx_next : s.rx_next) = std::move(next);
  }
  (write ? s.tx : s.rx) = std::move(keys);
  if (!write) keys_changed = true;
  Kick();
  return Ok();
}

Status Connection::Impl::ApplyPeerParameters() {
  KIT_ASSIGN_OR_RETURN(peer, DecodeTransportParameters(tls->PeerTransportParameters(), client));
  have_peer = true;
  if (!peer.initial_scid || *peer.initial_scid != peer_scid_seen) {
    return Fail(Error("quic: initial_source_connection_id does not match"));
  }
  if (client && (!peer.original_dcid || *peer.original_dcid != original_dcid)) {
    return Fail(Error("quic: original_destination_connection_id does not match"));
  }
  if (client &&
      peer.retry_scid != (retry_scid.empty() ? std::nullopt : std::optional(retry_scid))) {
    return Fail(Error("quic: retry_source_connection_id does not match"));
  }
  peer_max_data = peer.initial_max_data;
  peer_max_bidi = peer.initial_max_streams_bidi;
  peer_max_uni = peer.initial_max_streams_uni;
  peer_cids[0] = dcid;
  const size_t cap = std::min<uint64_t>(cfg.max_udp_payload, peer.max_udp_payload_size);
  for (size_t size : {cap, size_t{1452}, size_t{1400}, size_t{1350}, size_t{1280}}) {
    if (size > mds && size <= cap &&
        std::find(pmtu_candidates.begin(), pmtu_candidates.end(), size) == pmtu_candidates.end()) {
      pmtu_candidates.push_back(size);
    }
  }
  return Ok();
}

Task<void> Connection::Impl::RunTls(std::shared_ptr<Connection> keep) {
  (void)keep;  // the connection lives while its handshake runs
  Status st = co_await tls->Run();
  if (dead) co_return;
  if (!st) {
    tls_status = st;
    const std::string m = st.error().Message();
    // The TLS alert as a CRYPTO_ERROR: no_application_protocol, or handshake_failure.
    uint64_t alert = m.find("no application protocol") != std::string::npos ? 120
                     : m.find("certificate") != std::string::npos           ? 42
                                                                            : 40;
    close_code = static_cast<uint64_t>(TransportError::kCryptoError) + alert;
    close_reason = m;
    close_app = false;
    closing = true;
    close.reason = m;
    Kick();
    co_return;
  }
  if (auto ap = ApplyPeerParameters(); !ap) {
    tls_status = ap;
    CloseWith(TransportError::kTransportParameterError, ap.error().Message());
    co_return;
  }
  OnHandshakeComplete();
}

void Connection::Impl::OnHandshakeComplete() {
  handshake_complete = true;
  if (!client) {
    handshake_confirmed = true;
    handshake_done_pending = true;
    DiscardSpace(kHandshake);
  }
  handshake_wake.Wake();
  if (on_handshake) on_handshake();
  Kick();
}

void Connection::Impl::DiscardSpace(int i) {
  Space& s = spaces[i];
  if (s.discarded) return;
  s.discarded = true;
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) bytes_in_flight -= p.size;
  }
  s.sent.clear();
  s.ack_eliciting_in_flight = 0;
  s.loss_time = 0;
  s.ack_pending = s.ack_now = false;
  s.crypto_retx.Clear();
  s.rx.reset();
  s.tx.reset();
  pto_count = 0;
}

// ---------------------------------------------------------------- receive

void Connection::Impl::CloseWith(TransportError code, std::string reason, uint64_t frame_type) {
  if (closing || dead) return;
  closing = true;
  close_app = false;
  close_code = static_cast<uint64_t>(code);
  close_frame_type = frame_type;
  close_reason = std::move(reason);
  close.reason = close_reason;
  Kick();
}

void Connection::Impl::RemoteClose(const Frame& f) {
  CloseInfo info;
  info.closed = true;
  info.remote = true;
  info.application = f.type == frame::kCloseApplication;
  info.code = f.value;
  info.reason.assign(f.data.begin(), f.data.end());
  End(info);
}

void Connection::Impl::HandleDatagram(std::span<uint8_t> d, const net::Socksaddr& from) {
  if (dead) return;
  (void)from;
  stats.bytes_received += d.size();
  amp_received += d.size();
  while (!d.empty() && !dead) {
    auto h = ParseHeader(d, kCidLen);
    if (!h) return;
    std::span<uint8_t> pkt = d.first(h->packet_len);
    d = d.subspan(h->packet_len);
    if (h->long_header && h->version != kVersion1) {
      if (client && h->version == 0 && !got_server_packet) {
        CloseInfo info;
        info.closed = true;
        info.reason = "quic: the server does not speak version 1";
        End(info);
      }
      return;
    }
    if (h->long_header && h->type == PacketType::kRetry) {
      if (client) HandleRetry(pkt, *h);
      return;
    }
    if (h->long_header && h->type == PacketType::kZeroRtt) continue;
    if (!std::equal(h->dcid.begin(), h->dcid.end(), scid.begin(), scid.end()) &&
        !(!client && h->long_header &&
          std::equal(h->dcid.begin(), h->dcid.end(), original_dcid.begin(), original_dcid.end()))) {
      if (!h->long_header) CheckStatelessReset(pkt);
      continue;
    }
    // A stateless reset looks like a short-header packet; its tail is kept before header
    // protection is removed in place.
    uint8_t tail[16] = {};
    const bool maybe_reset = !h->long_header && pkt.size() >= 21;
    if (maybe_reset) std::memcpy(tail, pkt.data() + pkt.size() - 16, 16);
    open_failed = false;
    if (!HandlePacket(pkt, *h) && undecryptable.size() < kMaxUndecryptable) {
      undecryptable.emplace_back(pkt.begin(), pkt.end());
    }
    if (open_failed && maybe_reset) CheckStatelessReset(ByteView(tail, 16));
  }
}

void Connection::Impl::HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h) {
  // One Retry, before anything else from the server, with a token (RFC 9000 17.2.5.2).
  if (got_server_packet || !retry_scid.empty() || h.token.empty()) return;
  if (!VerifyRetryTag(original_dcid, pkt)) return;
  retry_scid.assign(h.scid.begin(), h.scid.end());
  stats.retried = true;
  token.assign(h.token.begin(), h.token.end());
  dcid = retry_scid;
  // Initial keys from the new id, and the first flight again from its start.
  InitialSecrets is = DeriveInitialSecrets(dcid);
  auto ck = PacketKeys::FromSecret(kInitialSuite, is.client);
  auto sk = PacketKeys::FromSecret(kInitialSuite, is.server);
  if (!ck || !sk) return;
  Space& s = spaces[kInitial];
  s.tx = std::move(*ck);
  s.rx = std::move(*sk);
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) bytes_in_flight -= p.size;
  }
  s.sent.clear();
  s.ack_eliciting_in_flight = 0;
  s.loss_time = 0;
  s.crypto_retx.Clear();
  s.crypto_next = 0;
  pto_count = 0;
  Kick();
}

bool Connection::Impl::RecordReceived(Space& s, uint64_t pn) {
  if (pn < s.recv_floor) return false;
  for (const AckRange& r : s.recv) {
    if (pn >= r.smallest && pn <= r.largest) return false;
  }
  // Insert, keeping descending order, merging neighbours.
  auto it = s.recv.begin();
  while (it != s.recv.end() && it->smallest > pn) ++it;
  it = s.recv.insert(it, AckRange{pn, pn});
  if (it != s.recv.begin() && std::prev(it)->smallest == pn + 1) {
    std::prev(it)->smallest = pn;
    it = s.recv.erase(it);
    --it;
  }
  auto next = std::next(it);
  if (next != s.recv.end() && next->largest + 1 == it->smallest) {
    it->smallest = next->smallest;
    s.recv.erase(next);
  }
  if (s.recv.size() > kMaxRecvRanges) {
    s.recv_floor = s.recv.back().largest + 1;
    s.recv.pop_back();
  }
  return true;
}

bool Connection::Impl::HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h) {
  int space = kApp;
  if (h.long_header) space = h.type == PacketType::kInitial ? kInitial : kHandshake;
  Space& s = spaces[space];
  if (s.discarded) return true;
  if (!s.rx) return false;
  if (space == kApp && !handshake_complete && client) return false;
  auto pn_len = UnprotectHeader(*s.rx, pkt, h.pn_offset);
  if (!pn_len) return true;
  uint64_t truncated = 0;
  for (size_t i = 0; i < *pn_len; ++i) truncated = truncated << 8 | pkt[h.pn_offset + i];
  const uint64_t pn = DecodePacketNumber(s.largest_recv, truncated, *pn_len);
  const size_t hlen = h.pn_offset + *pn_len;
  PacketKeys* keys = s.rx.get();
  bool rotate = false;
  if (space == kApp) {
    const bool phase = pkt[0] & 0x04;
    if (phase != rx_phase) {
      if (s.rx_prev && pn < rx_phase_first_pn) {
        keys = s.rx_prev.get();
      } else {
        keys = s.rx_next.get();
        rotate = true;
      }
    } else if (s.rx_prev && pn < rx_phase_first_pn) {
      keys = s.rx_prev.get();
    }
  }
  if (!keys) return true;
  ByteView header(pkt.data(), hlen);
  auto n = keys->Open(pn, header, pkt.subspan(hlen));
  if (!n) {
    // Header protection was removed in place; a packet that fails is dropped, never kept.
    open_failed = true;
    return true;
  }
  if (rotate) {
    // The peer moved to the next key phase: follow it, and answer with ours (RFC 9001 6.2).
    s.rx_prev = std::move(s.rx);
    s.rx = std::move(s.rx_next);
    auto next = s.rx->Next();
    if (next) s.rx_next = std::move(*next);
    rx_phase = !rx_phase;
    rx_phase_first_pn = pn;
    if (tx_phase != rx_phase) {
      s.tx = std::move(s.tx_next);
      auto tn = s.tx->Next();
      if (tn) s.tx_next = std::move(*tn);
      tx_phase = rx_phase;
      phase_first_pn = s.next_pn;
      phase_acked = false;
      ++stats.key_updates;
    }
  }
  const uint8_t reserved = h.long_header ? (pkt[0] & 0x0c) : (pkt[0] & 0x18);
  if (reserved) {
    CloseWith(TransportError::kProtocolViolation, "quic: reserved header bits set");
    return true;
  }
  if (!RecordReceived(s, pn)) return true;
  ++stats.packets_received;
  const int64_t now = NowNs();
  if (static_cast<int64_t>(pn) > s.largest_recv) {
    if (s.largest_recv >= 0 && pn != static_cast<uint64_t>(s.largest_recv) + 1) s.ack_now = true;
    s.largest_recv = static_cast<int64_t>(pn);
    s.largest_recv_time = now;
  }
  last_recv = now;
  idle_base = now;
  sent_eliciting_since_recv = false;
  if (client && space == kInitial && !got_server_packet) {
    got_server_packet = true;
    dcid.assign(h.scid.begin(), h.scid.end());
    peer_scid_seen = dcid;
  }
  if (!client && space == kHandshake) {
    addr_validated = true;
    DiscardSpace(kInitial);
  }
  bool eliciting = false;
  HandleFrames(space, ByteView(pkt.data() + hlen, *n), eliciting,
               h.long_header ? h.type : PacketType::kShort);
  if (dead) return true;
  s.ack_pending = true;
  if (eliciting) {
    ++s.eliciting_since_ack;
    if (space != kApp || s.eliciting_since_ack >= 2) s.ack_now = true;
    if (!s.ack_deadline) s.ack_deadline = now + 25'000'000;
  }
  return true;
}

void Connection::Impl::HandleFrames(int space, ByteView payload, bool& eliciting,
                                    PacketType ptype) {
  WireReader r{payload};
  Frame f;
  const int64_t now = NowNs();
  if (payload.empty()) {
    CloseWith(TransportError::kProtocolViolation, "quic: packet without frames");
    return;
  }
  while (!r.Empty() && !closing && !dead) {
    if (auto err = ParseFrame(r, f)) {
      CloseWith(err->code, err->reason, f.type);
      return;
    }
    if (!FrameAllowed(f.type, ptype)) {
      CloseWith(TransportError::kProtocolViolation, "quic: frame not allowed at this level",
                f.type);
      return;
    }
    if (AckEliciting(f.type)) eliciting = true;
    switch (f.type) {
      case frame::kPadding:
      case frame::kPing:
        break;
      case frame::kAck:
      case frame::kAckEcn:
        OnAck(space, f, now);
        break;
      case frame::kCrypto:
        OnCrypto(space, f);
        break;
      case frame::kStream:
        OnStreamFrame(f);
        break;
      case frame::kCloseTransport:
      case frame::kCloseApplication:
        RemoteClose(f);
        return;
      case frame::kHandshakeDone:
        if (!client) {
          CloseWith(TransportError::kProtocolViolation, "quic: HANDSHAKE_DONE from a client");
          return;
        }
        if (!handshake_confirmed) {
          handshake_confirmed = true;
          DiscardSpace(kHandshake);
        }
        break;
      case frame::kNewToken:
        if (!client) CloseWith(TransportError::kProtocolViolation, "quic: NEW_TOKEN from a client");
        break;
      case frame::kMaxData:
        peer_max_data = std::max(peer_max_data, f.value);
        break;
      case frame::kMaxStreamsBidi:
        if (f.value > peer_max_bidi) {
          peer_max_bidi = f.value;
          open_wake.Wake();
        }
        break;
      case frame::kMaxStreamsUni:
        if (f.value > peer_max_uni) {
          peer_max_uni = f.value;
          open_wake.Wake();
        }
        break;
      case frame::kMaxStreamData:
      case frame::kStopSending:
      case frame::kResetStream:
      case frame::kStreamDataBlocked: {
        bool error = false;
        const bool receiving_kind =
            f.type == frame::kResetStream || f.type == frame::kStreamDataBlocked;
        auto st = GetStream(f.stream_id, receiving_kind, error);
        if (error) return;
        if (!st) break;
        if (f.type == frame::kMaxStreamData) {
          st->send_limit = std::max(st->send_limit, f.value);
        } else if (f.type == frame::kStopSending) {
          if (!st->stop_code) {
            st->stop_code = f.value;
            if (!st->reset_code && !st->fin_acked) {
              st->reset_code = f.value;
              st->reset_pending = true;
            }
            st->writable.Wake();
          }
        } else if (f.type == frame::kResetStream) {
          if ((st->final_size && *st->final_size != f.final_size) || f.final_size < st->highest) {
            CloseWith(TransportError::kFinalSizeError, "quic: final size changed");
            return;
          }
          if (f.final_size > st->highest) {
            recv_highest_sum += f.final_size - st->highest;
            st->highest = f.final_size;
            if (recv_highest_sum > recv_max_data || f.final_size > st->recv_limit) {
              CloseWith(TransportError::kFlowControlError,
                        "quic: reset past the flow control limit");
              return;
            }
          }
          st->final_size = f.final_size;
          if (!st->peer_reset) {
            st->peer_reset = f.value;
            // What was never read no longer holds the connection's window.
            consumed_sum += f.final_size - st->consumed;
            st->consumed = f.final_size;
            st->ooo.clear();
            st->rbuf.clear();
            st->rpos = 0;
          }
          st->readable.Wake();
          CheckStreamDone(st);
        }
        Kick();
        break;
      }
      case frame::kDataBlocked:
      case frame::kStreamsBlockedBidi:
      case frame::kStreamsBlockedUni:
        break;
      case frame::kNewConnectionId: {
        if (dcid.empty()) {
          CloseWith(TransportError::kProtocolViolation,
                    "quic: NEW_CONNECTION_ID on a zero-length id");
          return;
        }
        if (f.sequence < dcid_seq && f.sequence < f.retire_prior_to) break;
        if (!peer_cids.count(f.sequence)) {
          peer_cids[f.sequence].assign(f.data.begin(), f.data.end());
        }
        for (auto it = peer_cids.begin(); it != peer_cids.end();) {
          if (it->first < f.retire_prior_to) {
            retire_pending.push_back(it->first);
            it = peer_cids.erase(it);
          } else {
            ++it;
          }
        }
        if (peer_cids.size() > kActiveCidLimit) {
          CloseWith(TransportError::kConnectionIdLimitError, "quic: too many connection ids");
          return;
        }
        if (!peer_cids.count(dcid_seq) && !peer_cids.empty()) {
          dcid_seq = peer_cids.begin()->first;
          dcid = peer_cids.begin()->second;
        }
        break;
      }
      case frame::kRetireConnectionId:
        break;  // only the handshake's id is ever issued, and it stays
      case frame::kPathChallenge:
        if (path_responses.size() < 4) path_responses.push_back(f.path_data);
        break;
      case frame::kPathResponse:
        break;
      case frame::kDatagram:
      case frame::kDatagramLen:
        if (!cfg.max_datagram_frame_size || f.data.size() > cfg.max_datagram_frame_size) {
          CloseWith(TransportError::kProtocolViolation, "quic: unexpected DATAGRAM frame", f.type);
          return;
        }
        if (dgram_in.size() >= cfg.datagram_queue) dgram_in.pop_front();
        dgram_in.emplace_back(f.data.begin(), f.data.end());
        dgram_wake.Wake();
        break;
      default:
        CloseWith(TransportError::kFrameEncodingError, "quic: unknown frame", f.type);
        return;
    }
  }
}

void Connection::Impl::OnCrypto(int space, const Frame& f) {
  Space& s = spaces[space];
  const uint64_t end = f.offset + f.data.size();
  if (end <= s.crypto_in_next) return;
  if (end > s.crypto_in_next + kMaxCryptoBuffer) {
    CloseWith(TransportError::kCryptoBufferExceeded, "quic: too much CRYPTO data ahead");
    return;
  }
  if (f.offset > s.crypto_in_next) {
    auto& slot = s.crypto_in[f.offset];
    if (slot.size() < f.data.size()) slot.assign(f.data.begin(), f.data.end());
    return;
  }
  auto level = static_cast<tls::QuicLevel>(space);
  ByteView fresh = f.data.subspan(s.crypto_in_next - f.offset);
  Status st = tls->Provide(level, fresh);
  s.crypto_in_next = end;
  while (st && !s.crypto_in.empty() && s.crypto_in.begin()->first <= s.crypto_in_next) {
    auto node = s.crypto_in.extract(s.crypto_in.begin());
    const uint64_t e = node.key() + node.mapped().size();
    if (e > s.crypto_in_next) {
      st = tls->Provide(level, ByteView(node.mapped()).subspan(s.crypto_in_next - node.key()));
      s.crypto_in_next = e;
    }
  }
  if (!st) {
    CloseWith(TransportError::kProtocolViolation, st.error().Message());
  }
}

std::shared_ptr<StreamState> Connection::Impl::NewStream(uint64_t id) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  const bool server_initiated = id & 1, uni = id & 2;
  st->peer_initiated = server_initiated == client;
  st->can_send = !uni || !st->peer_initiated;
  st->can_recv = !uni || st->peer_initiated;
  st->window = cfg.initial_stream_window;
  st->recv_limit = cfg.initial_stream_window;
  if (have_peer) {
    if (uni) {
      st->send_limit = peer.initial_max_stream_data_uni;
    } else {
      st->send_limit = st->peer_initiated ? peer.initial_max_stream_data_bidi_local
                                          : peer.initial_max_stream_data_bidi_remote;
    }
  }
  streams[id] = st;
  return st;
}

std::shared_ptr<StreamState> Connection::Impl::GetStream(uint64_t id, bool for_receiving,
                                                         bool& error) {
  error = false;
  auto it = streams.find(id);
  if (it != streams.end()) {
    if ((for_receiving && !it->second->can_recv) || (!for_receiving && !it->second->can_send)) {
      error = true;
      CloseWith(TransportError::kStreamStateError,
                "quic: frame for the wrong direction of a stream");
    }
    return error ? nullptr : it->second;
  }
  const bool server_initiated = id & 1, uni = id & 2;
  const bool peer_initiated = server_initiated == client;
  const uint64_t index = id >> 2;
  if (!peer_initiated) {
    // One of ours: either not opened yet (an error) or already closed and forgotten.
    const uint64_t opened = uni ? opened_uni : opened_bidi;
    if (index >= opened) {
      error = true;
      CloseWith(TransportError::kStreamStateError, "quic: frame for a stream not yet opened");
    }
    return nullptr;
  }
  if (uni && !for_receiving) {
    error = true;
    CloseWith(TransportError::kStreamStateError, "quic: frame for the wrong direction of a stream");
    return nullptr;
  }
  uint64_t& opened = uni ? in_uni_opened : in_bidi_opened;
  const uint64_t limit = uni ? in_uni_limit : in_bidi_limit;
  if (index < opened) return nullptr;  // closed and forgotten
  if (index >= limit) {
    error = true;
    CloseWith(TransportError::kStreamLimitError, "quic: stream past the announced limit");
    return nullptr;
  }
  // Opening a stream opens every lower one of its kind (RFC 9000 3.2).
  std::shared_ptr<StreamState> st;
  for (uint64_t i = opened; i <= index; ++i) {
    st = NewStream(i << 2 | (id & 3));
    accept_queue.push_back(st);
  }
  opened = index + 1;
  accept_wake.Wake();
  return st;
}

void Connection::Impl::OnStreamFrame(const Frame& f) {
  bool error = false;
  auto st = GetStream(f.stream_id, true, error);
  if (error || !st) return;
  const uint64_t end = f.offset + f.data.size();
  if (st->final_size && (end > *st->final_size || (f.fin && end != *st->final_size))) {
    CloseWith(TransportError::kFinalSizeError, "quic: data past the final size");
    return;
  }
  if (f.fin && end < st->highest) {
    CloseWith(TransportError::kFinalSizeError, "quic: final size below data received");
    return;
  }
  if (end > st->recv_limit) {
    CloseWith(TransportError::kFlowControlError, "quic: stream data past the flow control limit");
    return;
  }
  if (end > st->highest) {
    recv_highest_sum += end - st->highest;
    st->highest = end;
    if (recv_highest_sum > recv_max_data) {
      CloseWith(TransportError::kFlowControlError, "quic: data past the connection's limit");
      return;
    }
  }
  if (f.fin) st->final_size = end;
  if (st->peer_reset || st->app_closed) {
    // Nobody reads it: count it as consumed right away.
    if (end > st->consumed) {
      consumed_sum += end - st->consumed;
      st->consumed = end;
    }
    return;
  }
  if (end > st->rnext) {
    if (f.offset <= st->rnext) {
      if (st->rpos > 0 && st->rpos == st->rbuf.size()) {
        st->rbuf.clear();
        st->rpos = 0;
      }
      st->rbuf.insert(st->rbuf.end(), f.data.begin() + static_cast<long>(st->rnext - f.offset),
                      f.data.end());
      st->rnext = end;
      while (!st->ooo.empty() && st->ooo.begin()->first <= st->rnext) {
        auto node = st->ooo.extract(st->ooo.begin());
        const uint64_t e = node.key() + node.mapped().size();
        if (e > st->rnext) {
          st->rbuf.insert(st->rbuf.end(),
                          node.mapped().begin() + static_cast<long>(st->rnext - node.key()),
                          node.mapped().end());
          st->rnext = e;
        }
      }
    } else if (st->ooo.size() < kMaxOutOfOrderFrames) {
      auto& slot = st->ooo[f.offset];
      if (slot.size() < f.data.size()) slot.assign(f.data.begin(), f.data.end());
    }
  }
  st->readable.Wake();
}

// ---------------------------------------------------------------- recovery

int64_t Connection::Impl::PtoDuration(int space) const {
  int64_t d = rtt.SmoothedOrInitial() + std::max(4 * rtt.VarOrInitial(), kGranularityNs);
  if (space == kApp && have_peer) d += static_cast<int64_t>(peer.max_ack_delay_ms) * 1'000'000;
  return d << std::min(pto_count, 16);
}

void Connection::Impl::OnAcked(int space, SentPacket& p) {
  (void)space;
  for (const Retx& r : p.frames) {
    switch (r.kind) {
      case Retx::kStream: {
        auto it = streams.find(r.id);
        if (it == streams.end()) break;
        auto& st = *it->second;
        st.acked.Add(r.offset, r.offset + r.len);
        if (r.fin) st.fin_acked = true;
        while (!st.acked.Empty() && st.acked.Front().first <= st.sbase) {
          const uint64_t e = st.acked.Front().second;
          st.acked.PopFront();
          if (e > st.sbase) {
            const uint64_t drop = std::min<uint64_t>(e - st.sbase, st.sbuf.size());
            st.sbuf.DropFront(drop);
            st.sbase += drop;
          }
        }
        st.writable.Wake();
        CheckStreamDone(it->second);
        break;
      }
      case Retx::kResetStream: {
        auto it = streams.find(r.id);
        if (it != streams.end()) {
          it->second->reset_acked = true;
          CheckStreamDone(it->second);
        }
        break;
      }
      default:
        break;
    }
  }
  if (space == kApp && !phase_acked && p.key_phase == tx_phase) phase_acked = true;
}

void Connection::Impl::OnLost(int space, uint64_t pn, SentPacket& p) {
  (void)pn;
  ++stats.packets_lost;
  Space& s = spaces[space];
  for (const Retx& r : p.frames) {
    switch (r.kind) {
      case Retx::kCrypto:
        s.crypto_retx.Add(r.offset, r.offset + r.len);
        break;
      case Retx::kStream: {
        auto it = streams.find(r.id);
        if (it == streams.end()) break;
        auto& st = *it->second;
        if (st.reset_code) break;
        if (r.offset + r.len > st.sbase)
          st.retx.Add(std::max(r.offset, st.sbase), r.offset + r.len);
        if (r.fin && !st.fin_acked) st.fin_sent = false;
        break;
      }
      case Retx::kMaxData:
        max_data_pending = true;
        break;
      case Retx::kMaxStreamData: {
        auto it = streams.find(r.id);
        if (it != streams.end()) it->second->max_data_pending = true;
        break;
      }
      case Retx::kMaxStreamsBidi:
        max_streams_bidi_pending = true;
        break;
      case Retx::kMaxStreamsUni:
        max_streams_uni_pending = true;
        break;
      case Retx::kHandshakeDone:
        handshake_done_pending = true;
        break;
      case Retx::kResetStream: {
        auto it = streams.find(r.id);
        if (it != streams.end() && !it->second->reset_acked) it->second->reset_pending = true;
        break;
      }
      case Retx::kStopSending: {
        auto it = streams.find(r.id);
        if (it != streams.end() && !it->second->RecvDone()) it->second->stop_pending = true;
        break;
      }
      case Retx::kRetireCid:
        retire_pending.push_back(r.id);
        break;
    }
  }
}

void Connection::Impl::DetectLost(int space, int64_t now, std::vector<LostPacketInfo>* lost_out) {
  Space& s = spaces[space];
  s.loss_time = 0;
  if (s.largest_acked < 0) return;
  const int64_t loss_delay =
      std::max<int64_t>(kGranularityNs, time_threshold_eighths *
                                            std::max(rtt.LatestRTT(), rtt.SmoothedOrInitial()) / 8);
  const int64_t lost_send_time = now - loss_delay;
  for (auto it = s.sent.begin();
       it != s.sent.end() && static_cast<int64_t>(it->first) <= s.largest_acked;) {
    SentPacket& p = it->second;
    if (p.time <= lost_send_time ||
        static_cast<uint64_t>(s.largest_acked) >= it->first + packet_threshold) {
      if (p.pmtu_probe) {
        PmtuProbeLost();
        it = s.sent.erase(it);
        continue;
      }
      if (p.in_flight) bytes_in_flight -= p.size;
      if (p.ack_eliciting) --s.ack_eliciting_in_flight;
      if (lost_out) lost_out->push_back({static_cast<int64_t>(it->first), p.size});
      s.recently_lost[it->first] = now;
      if (s.recently_lost.size() > kMaxRecentlyLost) s.recently_lost.erase(s.recently_lost.begin());
      OnLost(space, it->first, p);
      it = s.sent.erase(it);
    } else {
      const int64_t t = p.time + loss_delay;
      if (!s.loss_time || t < s.loss_time) s.loss_time = t;
      ++it;
    }
  }
}

void Connection::Impl::OnAck(int space, const Frame& f, int64_t now) {
  Space& s = spaces[space];
  const uint64_t largest = f.ranges[0].largest;
  if (largest >= s.next_pn) {
    CloseWith(TransportError::kProtocolViolation, "quic: ACK of a packet never sent");
    return;
  }
  const int64_t prior_in_flight = bytes_in_flight;
  std::vector<AckedPacketInfo> acked;
  std::vector<std::pair<uint64_t, SentPacket>> acked_packets;
  bool largest_newly_acked = false;
  bool any_eliciting = false;
  int64_t largest_sent_time = 0;
  for (auto rit = f.ranges.rbegin(); rit != f.ranges.rend(); ++rit) {
    for (auto it = s.sent.lower_bound(rit->smallest);
         it != s.sent.end() && it->first <= rit->largest;) {
      if (it->first == largest) {
        largest_newly_acked = true;
        largest_sent_time = it->second.time;
      }
      if (it->second.ack_eliciting) any_eliciting = true;
      acked_packets.emplace_back(it->first, std::move(it->second));
      it = s.sent.erase(it);
    }
  }
  // An acknowledgement of a packet already declared lost: it was reordered, not lost. Wait
  // longer before declaring the next ones.
  if (!s.recently_lost.empty()) {
    for (const AckRange& r : f.ranges) {
      for (auto it = s.recently_lost.lower_bound(r.smallest);
           it != s.recently_lost.end() && it->first <= r.largest;) {
        packet_threshold =
            std::min(kMaxPacketThreshold, std::max(packet_threshold, largest - it->first + 1));
        time_threshold_eighths = kMaxTimeThresholdEighths;
        ++stats.spurious_losses;
        it = s.recently_lost.erase(it);
      }
    }
  }
  if (acked_packets.empty()) return;
  s.largest_acked = std::max(s.largest_acked, static_cast<int64_t>(largest));
  if (largest_newly_acked && any_eliciting) {
    const uint64_t exponent = have_peer ? peer.ack_delay_exponent : 3;
    int64_t ack_delay =
        space == kApp
            ? static_cast<int64_t>(std::min<uint64_t>(f.ack_delay << exponent, 1u << 30)) * 1000
            : 0;
    rtt.Update(now - largest_sent_time, ack_delay, handshake_confirmed,
               have_peer ? static_cast<int64_t>(peer.max_ack_delay_ms) * 1'000'000 : 25'000'000);
  }
  // The controller hears of application packets only: packet numbers restart per space.
  const bool report = space == kApp;
  if (report) cc->MaybeExitSlowStart();
  for (auto& [pn, p] : acked_packets) {
    if (p.pmtu_probe) {
      // The path carries datagrams of this size: use it, and stop probing.
      pmtu_probe_out = false;
      pmtu_candidates.clear();
      if (p.pmtu_probe > mds) {
        mds = p.pmtu_probe;
        cc->SetMaxDatagramSize(static_cast<int64_t>(mds));
      }
      continue;
    }
    if (p.in_flight) bytes_in_flight -= p.size;
    if (p.ack_eliciting) --s.ack_eliciting_in_flight;
    OnAcked(space, p);
    if (p.in_flight) acked.push_back({static_cast<int64_t>(pn), p.size, now});
  }
  std::vector<LostPacketInfo> lost;
  DetectLost(space, now, &lost);
  if (report) {
    for (const auto& l : lost)
      cc->OnCongestionEvent(l.packet_number, l.bytes_lost, prior_in_flight);
    for (const auto& a : acked) {
      cc->OnPacketAcked(a.packet_number, a.bytes_acked, prior_in_flight, now);
    }
    cc->OnCongestionEventEx(prior_in_flight, now, acked, lost);
  }
  pto_count = 0;
  Kick();
}

int64_t Connection::Impl::LossTimer(int* space_out) const {
  int64_t t = 0;
  for (int i = 0; i < 3; ++i) {
    if (spaces[i].loss_time && (!t || spaces[i].loss_time < t)) {
      t = spaces[i].loss_time;
      *space_out = i;
    }
  }
  if (t) return t;
  // Probe timeouts.
  const bool anti_deadlock = client && !handshake_confirmed;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces[i];
    if (s.discarded || !s.tx) continue;
    if (i == kApp && !handshake_confirmed) continue;
    if (s.ack_eliciting_in_flight == 0 && !(anti_deadlock && i != kApp)) continue;
    const int64_t base =
        s.ack_eliciting_in_flight ? s.last_ack_eliciting_time : last_eliciting_sent;
    if (!base) continue;
    const int64_t pt = base + PtoDuration(i);
    if (!t || pt < t) {
      t = pt;
      *space_out = i;
    }
  }
  return t;
}

void Connection::Impl::OnLossTimer(int64_t now) {
  int space = 0;
  const int64_t t = LossTimer(&space);
  if (!t || t > now) return;
  if (spaces[space].loss_time) {
    std::vector<LostPacketInfo> lost;
    const int64_t prior = bytes_in_flight;
    DetectLost(space, now, &lost);
    if (space == kApp) {
      for (const auto& l : lost) cc->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      if (!lost.empty()) cc->OnCongestionEventEx(prior, now, {}, lost);
    }
    return;
  }
  // A probe: resend what is outstanding in that space (all its CRYPTO data, or the oldest
  // packet's frames) and allow two packets past the window.
  ++pto_count;
  Space& s = spaces[space];
  s.probes = 2;
  bool retransmitted = false;
  for (auto& [pn, p] : s.sent) {
    if (!p.ack_eliciting) continue;
    for (const Retx& r : p.frames) {
      if (r.kind == Retx::kCrypto) {
        s.crypto_retx.Add(r.offset, r.offset + r.len);
        retransmitted = true;
      }
    }
  }
  if (space == kApp && !s.sent.empty()) {
    auto& oldest = s.sent.begin()->second;
    SentPacket copy;
    copy.frames = oldest.frames;
    OnLost(space, s.sent.begin()->first, copy);
    --stats.packets_lost;
    retransmitted = true;
  }
  cc->OnRetransmissionTimeout(retransmitted);
  // A probe timeout on the client before the handshake ends also covers the Handshake level.
  if (client && !handshake_complete && space == kInitial && spaces[kHandshake].tx &&
      !spaces[kHandshake].discarded) {
    spaces[kHandshake].probes = 1;
  }
  Kick();
}

// ---------------------------------------------------------------- send

void Connection::Impl::AddAck(Space& s, Bytes& payload, int64_t now) {
  if (s.recv.empty()) return;
  const size_t n = std::min<size_t>(s.recv.size(), 32);
  const uint64_t exponent = 3;
  const uint64_t delay =
      static_cast<uint64_t>(std::max<int64_t>(0, now - s.largest_recv_time)) / 1000 >> exponent;
  AppendAck(payload, std::span(s.recv.data(), n), delay);
  s.ack_pending = false;
  s.ack_now = false;
  s.eliciting_since_ack = 0;
  s.ack_deadline = 0;
}

bool Connection::Impl::CcAllows(int64_t now) {
  if (!cc->CanSend(bytes_in_flight)) return false;
  const int64_t at = cc->TimeUntilSend(bytes_in_flight);
  if (at > now) {
    pacing_at = at;
    return false;
  }
  return true;
}

bool Connection::Impl::HasSomething(int space, int64_t now) const {
  const Space& s = spaces[space];
  if (!s.tx || s.discarded) return false;
  if (s.ack_now || (s.ack_pending && s.ack_deadline && s.ack_deadline <= now)) return true;
  if (s.probes > 0) return true;
  if (!s.crypto_retx.Empty() || s.crypto_next < s.crypto_out.size()) return true;
  if (space != kApp || !handshake_complete) return false;
  if (handshake_done_pending || max_data_pending || max_streams_bidi_pending ||
      max_streams_uni_pending || !retire_pending.empty() || !path_responses.empty()) {
    return true;
  }
  if (!dgram_out.empty()) return true;
  for (const auto& [id, st] : streams) {
    if (st->max_data_pending || st->reset_pending || st->stop_pending) return true;
    if (st->reset_code) continue;
    if (!st->retx.Empty()) return true;
    if (st->snext < st->write_end && st->snext < st->send_limit && sent_data < peer_max_data) {
      return true;
    }
    if (st->fin_queued && !st->fin_sent && st->snext == st->write_end) return true;
  }
  return false;
}

void Connection::Impl::StreamFrames(Bytes& payload, size_t budget, SentPacket& rec) {
  if (streams.empty()) return;
  // Round robin: start after the stream served last.
  auto start = streams.upper_bound(rr_cursor);
  if (start == streams.end()) start = streams.begin();
  auto it = start;
  do {
    if (payload.size() + 32 >= budget) return;
    StreamState& st = *it->second;
    const uint64_t id = it->first;
    bool served = false;
    if (!st.reset_code && st.can_send) {
      // Lost data first.
      while (!st.retx.Empty() && payload.size() + 32 < budget) {
        auto [s, e] = st.retx.Front();
        if (s < st.sbase) {
          st.retx.SetFront(st.sbase);
          continue;
        }
        const size_t room = budget - payload.size() - StreamFrameOverhead(id, s, e - s);
        const ByteView data = st.sbuf.Piece(s - st.sbase, std::min<uint64_t>(e - s, room));
        const uint64_t len = data.size();
        if (len == 0) break;
        const bool fin = st.fin_queued && s + len == st.write_end;
        AppendStream(payload, id, s, data, fin);
        rec.frames.push_back({Retx::kStream, id, s, len, fin});
        if (fin) st.fin_sent = true;
        st.retx.SetFront(s + len);
        served = true;
      }
      // New data (a frame may end where the buffer's chunk does; the next one goes on).
      while (payload.size() + 32 < budget) {
        const uint64_t conn_room = peer_max_data > sent_data ? peer_max_data - sent_data : 0;
        const uint64_t avail =
            std::min({st.write_end - st.snext,
                      st.send_limit > st.snext ? st.send_limit - st.snext : 0, conn_room});
        if (avail == 0 && !(st.fin_queued && !st.fin_sent && st.snext == st.write_end)) break;
        const size_t room = budget - payload.size() -
                            StreamFrameOverhead(id, st.snext, std::min<uint64_t>(avail, budget));
        const ByteView data =
            avail == 0 ? ByteView()
                       : st.sbuf.Piece(st.snext - st.sbase, std::min<uint64_t>(avail, room));
        const uint64_t len = data.size();
        const bool fin = st.fin_queued && st.snext + len == st.write_end;
        if (len == 0 && !fin) break;
        AppendStream(payload, id, st.snext, data, fin);
        rec.frames.push_back({Retx::kStream, id, st.snext, len, fin});
        st.snext += len;
        sent_data += len;
        if (fin) st.fin_sent = true;
        served = true;
        if (fin) break;
      }
    }
    if (served) rr_cursor = id;
    if (++it == streams.end()) it = streams.begin();
  } while (it != start);
}

bool Connection::Impl::BuildPayload(int space, size_t budget, Bytes& payload, SentPacket& rec,
                                    int64_t now, bool& has_ack) {
  Space& s = spaces[space];
  has_ack = false;
  if (s.ack_pending || s.ack_now) {
    AddAck(s, payload, now);
    has_ack = true;
  }
  const bool probe = s.probes > 0;
  const bool cc_ok = probe || CcAllows(now);
  // Server before address validation: at most three times what the client sent.
  if (!client && !addr_validated && amp_sent + budget > 3 * amp_received) return false;
  if (!cc_ok) return false;
  // CRYPTO data: lost first, then new.
  while (!s.crypto_retx.Empty() && payload.size() + 16 < budget) {
    auto [b, e] = s.crypto_retx.Front();
    const size_t room = budget - payload.size() - 16;
    const uint64_t len = std::min<uint64_t>(e - b, room);
    AppendCrypto(payload, b, ByteView(s.crypto_out).subspan(b, len));
    rec.frames.push_back({Retx::kCrypto, 0, b, len});
    s.crypto_retx.SetFront(b + len);
  }
  while (s.crypto_next < s.crypto_out.size() && payload.size() + 16 < budget) {
    const size_t room = budget - payload.size() - 16;
    const uint64_t len = std::min<uint64_t>(s.crypto_out.size() - s.crypto_next, room);
    AppendCrypto(payload, s.crypto_next, ByteView(s.crypto_out).subspan(s.crypto_next, len));
    rec.frames.push_back({Retx::kCrypto, 0, s.crypto_next, len});
    s.crypto_next += len;
  }
  if (space == kApp && handshake_complete) {
    if (handshake_done_pending && !client) {
      payload.push_back(frame::kHandshakeDone);
      rec.frames.push_back({Retx::kHandshakeDone});
      handshake_done_pending = false;
    }
    for (auto& pr : path_responses) {
      payload.push_back(frame::kPathResponse);
      payload.insert(payload.end(), pr.begin(), pr.end());
    }
    path_responses.clear();
    for (uint64_t seq : retire_pending) {
      AppendSimple(payload, frame::kRetireConnectionId, seq);
      rec.frames.push_back({Retx::kRetireCid, seq});
    }
    retire_pending.clear();
    if (max_data_pending) {
      AppendSimple(payload, frame::kMaxData, recv_max_data);
      rec.frames.push_back({Retx::kMaxData});
      max_data_pending = false;
    }
    if (max_streams_bidi_pending) {
      AppendSimple(payload, frame::kMaxStreamsBidi, in_bidi_limit);
      rec.frames.push_back({Retx::kMaxStreamsBidi});
      max_streams_bidi_pending = false;
    }
    if (max_streams_uni_pending) {
      AppendSimple(payload, frame::kMaxStreamsUni, in_uni_limit);
      rec.frames.push_back({Retx::kMaxStreamsUni});
      max_streams_uni_pending = false;
    }
    for (auto& [id, st] : streams) {
      if (payload.size() + 64 > budget) break;
      if (st->max_data_pending) {
        AppendTwo(payload, frame::kMaxStreamData, id, st->recv_limit);
        rec.frames.push_back({Retx::kMaxStreamData, id});
        st->max_data_pending = false;
      }
      if (st->reset_pending) {
        AppendResetStream(payload, id, *st->reset_code, st->snext);
        rec.frames.push_back({Retx::kResetStream, id});
        st->reset_pending = false;
      }
      if (st->stop_pending) {
        AppendTwo(payload, frame::kStopSending, id, st->stop_send_code);
        rec.frames.push_back({Retx::kStopSending, id});
        st->stop_pending = false;
      }
    }
    while (!dgram_out.empty() && payload.size() + dgram_out.front().size() + 8 <= budget) {
      AppendDatagram(payload, dgram_out.front());
      dgram_out.pop_front();
      rec.ack_eliciting = true;
    }
    StreamFrames(payload, budget, rec);
  }
  if (!rec.frames.empty()) rec.ack_eliciting = true;
  if (probe && !rec.ack_eliciting) {
    payload.push_back(frame::kPing);
    rec.ack_eliciting = true;
  }
  if (space == kApp && cfg.keep_alive.count() > 0 && handshake_complete && !rec.ack_eliciting &&
      now - last_eliciting_sent >= std::chrono::nanoseconds(cfg.keep_alive).count()) {
    payload.push_back(frame::kPing);
    rec.ack_eliciting = true;
  }
  if (probe && rec.ack_eliciting) --s.probes;
  return rec.ack_eliciting;
}

bool Connection::Impl::BuildDatagram(Bytes& out, int64_t now) {
  // The payloads' buffers are kept from one datagram to the next.
  Built* built = build_;
  for (int k = 0; k < 3; ++k) {
    built[k].payload.clear();
    built[k].rec = SentPacket{};
  }
  int count = 0;
  size_t used = 0;
  const size_t limit = handshake_complete ? mds : kMinInitialDatagram;
  for (int i = 0; i < 3; ++i) {
    Space& s = spaces[i];
    if (!s.tx || s.discarded) continue;
    if (i == kApp && !handshake_complete) continue;
    const bool keep_alive_due =
        i == kApp && cfg.keep_alive.count() > 0 && handshake_complete &&
        now - last_eliciting_sent >= std::chrono::nanoseconds(cfg.keep_alive).count();
    if (!HasSomething(i, now) && !keep_alive_due) continue;
    const size_t token_len = i == kInitial ? VarintLen(token.size()) + token.size() - 1 : 0;
    const size_t overhead =
        (i == kApp ? 1 + dcid.size() : 7 + dcid.size() + scid.size() + 1 + 2 + token_len) + kPnLen +
        kAeadTagLen;
    if (used + overhead + 32 > limit) break;
    Built& b = built[count];
    b.space = i;
    bool has_ack = false;
    const bool eliciting = BuildPayload(i, limit - used - overhead, b.payload, b.rec, now, has_ack);
    if (!eliciting && !has_ack) continue;
    used += overhead + b.payload.size();
    ++count;
  }
  if (count == 0) return false;
  // A client's datagram with an Initial packet, and a server's with an ack-eliciting one, are
  // padded to 1200 bytes (RFC 9000 14.1): the last packet takes the padding.
  bool pad = false;
  for (int k = 0; k < count; ++k) {
    if (built[k].space == kInitial && (client || built[k].rec.ack_eliciting)) pad = true;
  }
  if (pad && used < kMinInitialDatagram) {
    built[count - 1].payload.resize(built[count - 1].payload.size() + kMinInitialDatagram - used,
                                    0);
  }
  const size_t dg_start = out.size();
  for (int k = 0; k < count; ++k) {
    Built& b = built[k];
    Space& s = spaces[b.space];
    // The sample needs 4 bytes after the packet number start besides the 16 it reads.
    if (b.payload.size() < 4) b.payload.resize(4, 0);
    const uint64_t pn = s.next_pn++;
    const size_t start = out.size();
    size_t pn_offset;
    if (b.space == kApp) {
      out.push_back(static_cast<uint8_t>(0x40 | (tx_phase ? 0x04 : 0) | (kPnLen - 1)));
      out.insert(out.end(), dcid.begin(), dcid.end());
    } else {
      out.push_back(LongHeaderByte(
          b.space == kInitial ? PacketType::kInitial : PacketType::kHandshake, kPnLen));
      out.insert(out.end(), {0, 0, 0, 1});
      out.push_back(static_cast<uint8_t>(dcid.size()));
      out.insert(out.end(), dcid.begin(), dcid.end());
      out.push_back(static_cast<uint8_t>(scid.size()));
      out.insert(out.end(), scid.begin(), scid.end());
      if (b.space == kInitial) {
        AppendVarint(out, token.size());
        out.insert(out.end(), token.begin(), token.end());
      }
      const size_t len = kPnLen + b.payload.size() + kAeadTagLen;
      out.push_back(static_cast<uint8_t>(0x40 | len >> 8));
      out.push_back(static_cast<uint8_t>(len));
    }
    pn_offset = out.size() - start;
    for (size_t i = 0; i < kPnLen; ++i) {
      out.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
    }
    // Sealed where it lies, the tag's room after the payload.
    const size_t header_len = out.size() - start;
    out.insert(out.end(), b.payload.begin(), b.payload.end());
    out.resize(out.size() + kAeadTagLen);
    const auto pkt = std::span(out).subspan(start);
    if (!s.tx->SealInPlace(pn, pkt, header_len) || !ProtectHeader(*s.tx, pkt, pn_offset, kPnLen)) {
      out.resize(dg_start);
      CloseWith(TransportError::kInternalError, "quic: sealing failed");
      return false;
    }
    b.rec.time = now;
    b.rec.size = static_cast<uint32_t>(pkt.size());
    b.rec.key_phase = tx_phase;
    ++stats.packets_sent;
    if (b.rec.ack_eliciting) {
      b.rec.in_flight = true;
      bytes_in_flight += b.rec.size;
      ++s.ack_eliciting_in_flight;
      s.last_ack_eliciting_time = now;
      last_eliciting_sent = now;
      if (!sent_eliciting_since_recv) {
        sent_eliciting_since_recv = true;
        idle_base = now;
      }
      if (b.space == kApp) {
        cc->OnPacketSent(now, bytes_in_flight, static_cast<int64_t>(pn), b.rec.size, true);
      }
      s.sent.emplace(pn, std::move(b.rec));
    }
    // The client drops its Initial keys once it sends a Handshake packet (RFC 9001 4.9.1).
    if (client && b.space == kHandshake) DiscardSpace(kInitial);
  }
  amp_sent += out.size() - dg_start;
  stats.bytes_sent += out.size() - dg_start;
  return true;
}

bool Connection::Impl::BuildClose(Bytes& out) {
  // At the highest level with keys; before the handshake ends an application close goes as
  // a transport APPLICATION_ERROR (RFC 9000 10.2.3).
  int space = -1;
  for (int i = 2; i >= 0; --i) {
    if (spaces[i].tx && !spaces[i].discarded && (i != kApp || handshake_complete)) {
      space = i;
      break;
    }
  }
  if (space < 0) return false;
  Bytes payload;
  if (space == kApp || !close_app) {
    AppendClose(payload, close_app && space == kApp, close_code, close_frame_type, close_reason);
  } else {
    AppendClose(payload, false, static_cast<uint64_t>(TransportError::kApplicationError), 0, "");
  }
  if (payload.size() < 4) payload.resize(4, 0);
  Space& s = spaces[space];
  const uint64_t pn = s.next_pn++;
  Bytes pkt;
  if (space == kApp) {
    pkt.push_back(static_cast<uint8_t>(0x40 | (tx_phase ? 0x04 : 0) | (kPnLen - 1)));
    pkt.insert(pkt.end(), dcid.begin(), dcid.end());
  } else {
    pkt.push_back(
        LongHeaderByte(space == kInitial ? PacketType::kInitial : PacketType::kHandshake, kPnLen));
    pkt.insert(pkt.end(), {0, 0, 0, 1});
    pkt.push_back(static_cast<uint8_t>(dcid.size()));
    pkt.insert(pkt.end(), dcid.begin(), dcid.end());
    pkt.push_back(static_cast<uint8_t>(scid.size()));
    pkt.insert(pkt.end(), scid.begin(), scid.end());
    if (space == kInitial) {
      AppendVarint(pkt, token.size());
      pkt.insert(pkt.end(), token.begin(), token.end());
      if (client) payload.resize(std::max<size_t>(payload.size(), 1200 - 60), 0);
    }
    const size_t len = kPnLen + payload.size() + kAeadTagLen;
    pkt.push_back(static_cast<uint8_t>(0x40 | len >> 8));
    pkt.push_back(static_cast<uint8_t>(len));
  }
  const size_t pn_offset = pkt.size();
  for (size_t i = 0; i < kPnLen; ++i)
    pkt.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
  const size_t header_len = pkt.size();
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  if (!s.tx->Seal(pn, pkt, header_len) || !ProtectHeader(*s.tx, pkt, pn_offset, kPnLen))
    return false;
  out = std::move(pkt);
  return true;
}

bool Connection::Impl::BuildPmtuProbe(Bytes& out, int64_t now) {
  Space& s = spaces[kApp];
  if (pmtu_probe_out && now > pmtu_probe_time + 3 * PtoDuration(kApp)) {
    s.sent.erase(pmtu_probe_pn);
    PmtuProbeLost();
  }
  if (!handshake_confirmed || pmtu_probe_out || pmtu_candidates.empty() || !s.tx) return false;
  const size_t size = pmtu_candidates.front();
  const size_t header = 1 + dcid.size() + kPnLen;
  if (size <= header + kAeadTagLen + 1) return false;
  const uint64_t pn = s.next_pn++;
  out.clear();
  out.push_back(static_cast<uint8_t>(0x40 | (tx_phase ? 0x04 : 0) | (kPnLen - 1)));
  out.insert(out.end(), dcid.begin(), dcid.end());
  for (size_t i = 0; i < kPnLen; ++i)
    out.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
  out.push_back(frame::kPing);
  out.resize(size - kAeadTagLen, 0);  // PADDING
  if (!s.tx->Seal(pn, out, header) || !ProtectHeader(*s.tx, out, 1 + dcid.size(), kPnLen)) {
    return false;
  }
  SentPacket rec;
  rec.time = now;
  rec.size = static_cast<uint32_t>(out.size());
  rec.key_phase = tx_phase;
  rec.pmtu_probe = static_cast<uint32_t>(size);
  s.sent.emplace(pn, std::move(rec));
  pmtu_probe_out = true;
  pmtu_probe_pn = pn;
  pmtu_probe_time = now;
  ++stats.packets_sent;
  stats.bytes_sent += out.size();
  return true;
}

int64_t Connection::Impl::IdleNs() const {
  uint64_t idle_ms = local_idle_ms;
  if (have_peer && peer.max_idle_timeout_ms) {
    idle_ms = idle_ms ? std::min(idle_ms, peer.max_idle_timeout_ms) : peer.max_idle_timeout_ms;
  }
  if (!handshake_complete && cfg.handshake_idle_timeout.count() > 0) {
    idle_ms = static_cast<uint64_t>(cfg.handshake_idle_timeout.count());
  }
  if (!idle_ms) return 0;
  // At least three probe timeouts (RFC 9000, 10.1), taken without their back-off: with it, the
  // floor doubles with every unanswered probe, and a peer that never answers would never time
  // out.
  const int64_t pto = PtoDuration(kApp) >> std::min(pto_count, 16);
  return std::max<int64_t>(static_cast<int64_t>(idle_ms) * 1'000'000, 3 * pto);
}

int64_t Connection::Impl::NextDeadline() const {
  int64_t t = 0;
  auto take = [&t](int64_t x) {
    if (x && (!t || x < t)) t = x;
  };
  int ignored = 0;
  take(LossTimer(&ignored));
  for (const Space& s : spaces) {
    if (s.ack_pending && s.ack_deadline && s.tx && !s.discarded) take(s.ack_deadline);
  }
  if (const int64_t idle = IdleNs()) take(idle_base + idle);
  if (cfg.keep_alive.count() > 0 && handshake_complete) {
    take(std::max(last_eliciting_sent, last_recv) +
         std::chrono::nanoseconds(cfg.keep_alive).count());
  }
  if (pacing_at) take(pacing_at);
  if (pmtu_probe_out) take(pmtu_probe_time + 3 * PtoDuration(kApp) + 1);
  return t;
}

void Connection::Impl::End(CloseInfo info) {
  if (dead) return;
  dead = true;
  info.closed = true;
  close = info;
  if (tls) tls->Close();
  for (auto& [id, st] : streams) {
    st->readable.Wake();
    st->writable.Wake();
  }
  accept_wake.Wake();
  open_wake.Wake();
  dgram_wake.Wake();
  handshake_wake.Wake();
  closed_wake.Wake();
  wake.Wake();
  if (owns_pc) pc->Close();
  if (on_end) on_end();
}

Task<void> Connection::Impl::Driver(std::shared_ptr<Connection> keep) {
  Bytes dg, burst;
  dg.reserve(kMaxUdpPayload);
  int idle_spins = 0;
  while (!dead) {
    int64_t now = NowNs();
    if (keys_changed) {
      keys_changed = false;
      auto pending = std::move(undecryptable);
      undecryptable.clear();
      for (Bytes& p : pending) {
        HandleDatagram(p, remote);
      }
    }
    // Idle time-out.
    {
      const int64_t idle = IdleNs();
      if (idle && now >= idle_base + idle) {
        CloseInfo info;
        info.idle_timeout = true;
        info.reason = handshake_complete ? "quic: idle timeout" : "quic: handshake timed out";
        End(info);
        break;
      }
    }
    OnLossTimer(now);
    MaybeUpdateWindows(now);
    // Fresh keys well before the AEAD's confidentiality limit (RFC 9001 6.6): 2^23 packets for
    // AES-GCM.
    if (spaces[kApp].tx && spaces[kApp].tx->uses() >= cfg.key_update_packets) (void)KeyUpdate();
    if (closing) {
      Bytes pkt;
      if (BuildClose(pkt)) (void)co_await pc->WriteTo(std::as_bytes(std::span(pkt)), remote);
      CloseInfo info = close;
      info.application = close_app;
      info.code = close_code;
      info.reason = close_reason;
      End(info);
      break;
    }
    pacing_at = 0;
    int sent = 0;
    dg.clear();
    if (BuildPmtuProbe(dg, now)) {
      (void)co_await pc->WriteTo(std::as_bytes(std::span(dg)), remote);
      ++sent;
    }
    // Through a socket that takes batches, the datagrams of one round go out together: runs of
    // equal size (the last of a run may be shorter), each in as few system calls as it allows.
    const bool batched = pc->Caps().batch != nullptr;
    burst.clear();
    size_t segment = 0;
    bool failed = false;
    while (!dead && !closing && sent < kBurst) {
      if (!batched) {
        dg.clear();
        if (!BuildDatagram(dg, now)) break;
        ++sent;
        now = NowNs();
        auto st = co_await pc->WriteTo(std::as_bytes(std::span(dg)), remote);
        if (!st && dead) break;
        continue;
      }
      const size_t before = burst.size();
      if (!BuildDatagram(burst, now)) break;
      ++sent;
      now = NowNs();
      const size_t size = burst.size() - before;
      if (before == 0) segment = size;
      if (size > segment) {
        // Larger than the run before it: that run goes first, this one starts the next.
        failed = !co_await pc->Caps().batch->WriteBatch(
            std::as_bytes(std::span(burst).first(before)), segment, remote);
        burst.erase(burst.begin(), burst.begin() + static_cast<long>(before));
        segment = size;
        if (failed && dead) break;
      } else if (size < segment) {
        // A shorter one ends its run.
        failed = !co_await pc->Caps().batch->WriteBatch(std::as_bytes(std::span(burst)), segment,
                                                        remote);
        burst.clear();
        if (failed && dead) break;
      }
    }
    if (!burst.empty() && !dead) {
      (void)co_await pc->Caps().batch->WriteBatch(std::as_bytes(std::span(burst)), segment, remote);
      burst.clear();
    }
    if (dead) break;
    if (sent == kBurst || kick || closing) {
      kick = false;
      if (sent == kBurst) {
        // Let the reader run between bursts.
        co_await asio::post(co_await asio::this_coro::executor,
                            asio::use_awaitable_t<async::Executor>());
      }
      continue;
    }
    int64_t deadline = NextDeadline();
    if (deadline && deadline <= NowNs()) {
      // A timer that is due is handled at the top of the loop; one that stays due (its work
      // cannot be done yet) must not spin the loop.
      if (sent > 0 || ++idle_spins < 3) continue;
      deadline = NowNs() + kGranularityNs;
    }
    idle_spins = 0;
    co_await Sleep(deadline);
    kick = false;
  }
  (void)keep;
}

Task<void> Connection::Impl::Reader(std::shared_ptr<Connection> keep) {
  ReceiveBuffer rb(cfg.max_udp_payload, pc->Caps().batch != nullptr);
  while (!dead) {
    auto n = co_await rb.Receive(*pc);
    if (dead) break;
    if (!n) {
      CloseInfo info;
      info.reason = "quic: packet connection failed: " + n.error().Message();
      End(info);
      break;
    }
    for (size_t i = 0; i < *n && !dead; ++i) HandleDatagram(rb.Datagram(i), rb.packets[i].from);
    Kick();
  }
  (void)keep;
}

void Connection::Impl::StreamConsumed(StreamState& st, size_t n) {
  st.consumed += n;
  consumed_sum += n;
  MaybeUpdateWindows(NowNs());
}

void Connection::Impl::MaybeUpdateWindows(int64_t now) {
  if (!handshake_complete) return;
  const int64_t two_rtt = 2 * rtt.SmoothedOrInitial();
  if (recv_max_data - consumed_sum < recv_window / 2) {
    if (recv_last_update && now - recv_last_update < two_rtt) {
      recv_window = std::min(recv_window * 2, cfg.max_connection_window);
    }
    recv_last_update = now;
    recv_max_data = consumed_sum + recv_window;
    max_data_pending = true;
    Kick();
  }
  for (auto& [id, st] : streams) {
    if (!st->can_recv || st->final_size || st->peer_reset || st->app_closed) continue;
    if (st->recv_limit - st->consumed < st->window / 2) {
      if (st->last_update && now - st->last_update < two_rtt) {
        st->window = std::min(st->window * 2, cfg.max_stream_window);
        // The connection's window keeps ahead of any one stream's.
        if (recv_window < st->window * 3 / 2) {
          recv_window = std::min(st->window * 3 / 2, cfg.max_connection_window);
        }
      }
      st->last_update = now;
      st->recv_limit = st->consumed + st->window;
      st->max_data_pending = true;
      Kick();
    }
  }
}

void Connection::Impl::CheckStreamDone(std::shared_ptr<StreamState> st) {
  if (!st->SendDone() || !st->RecvDone()) return;
  if (st->Buffered() > 0 && !st->app_closed && !st->peer_reset) return;
  if (!streams.erase(st->id)) return;
  if (st->peer_initiated) {
    if (st->id & 2) {
      ++in_uni_closed;
      in_uni_limit = in_uni_closed + cfg.max_incoming_uni_streams;
      max_streams_uni_pending = true;
    } else {
      ++in_bidi_closed;
      in_bidi_limit = in_bidi_closed + cfg.max_incoming_bidi_streams;
      max_streams_bidi_pending = true;
    }
    Kick();
  }
}

// ---------------------------------------------------------------- Connection

Connection::Connection() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

Connection::~Connection() {
  if (impl_->tls) impl_->tls->Close();
  if (impl_->owns_pc && impl_->pc) impl_->pc->Close();
}

namespace {

// The error of an operation that found the connection ended: ErrClosed (ErrTimeout after an
// idle time-out) carrying how it ended.
Error EndedError(const CloseInfo& info) {
  return Error::WithPayload("", ConnectionError{info},
                            info.idle_timeout ? &ErrTimeout : &ErrClosed);
}

Error StreamEnded(StreamError::Kind kind, uint64_t code, std::string message) {
  return Error::WithPayload(std::move(message), StreamError{kind, code});
}

// Waits for the next Wake of `n` (or `deadline`) unless `ctx` ends first; `owner` holds `n`.
// Ok when woken or at the deadline; the context's error once it has ended.
Task<Status> WaitWithin(async::Notify& n, const async::ContextPtr& ctx,
                        std::weak_ptr<const void> owner, async::Executor ex,
                        net::TimePoint deadline = {}) {
  if (ctx && ctx->Done()) co_return Fail(ctx->Err());
  async::AfterFuncHandle stop;
  if (ctx) {
    stop = ctx->AfterFunc([owner, ex, np = &n] {
      asio::post(ex, [owner, np] {
        if (auto alive = owner.lock()) np->Wake();
      });
    });
  }
  (void)co_await n.Wait(deadline);
  stop.Stop();
  if (ctx && ctx->Done()) co_return Fail(ctx->Err());
  co_return Ok();
}

class ConnectionImplHolder : public Connection {
 public:
  ConnectionImplHolder() = default;
};
}  // namespace

Task<Result<std::shared_ptr<Connection>>> Connection::Dial(async::ContextPtr ctx,
                                                           net::PacketConnPtr packets,
                                                           net::Socksaddr remote, Config config) {
  if (!ctx) ctx = async::Context::Background();
  auto conn = std::make_shared<ConnectionImplHolder>();
  Impl& m = Internal::Of(*conn);
  m.weak = conn;
  m.client = true;
  m.cfg = std::move(config);
  m.pc = std::move(packets);
  m.remote = remote;
  m.ex = co_await asio::this_coro::executor;
  m.scid = RandomCid();
  m.original_dcid = RandomCid();
  m.dcid = m.original_dcid;
  if (auto st = m.Start(); !st) {
    m.pc->Close();
    co_return Fail(st.error());
  }
  asio::co_spawn(m.ex, m.RunTls(conn), asio::detached);
  asio::co_spawn(m.ex, m.Reader(conn), asio::detached);
  asio::co_spawn(m.ex, m.Driver(conn), asio::detached);
  auto stop = ctx->AfterFunc([weak = std::weak_ptr<Connection>(conn), ex = m.ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) Internal::Of(*c).handshake_wake.Wake();
    });
  });
  while (!m.handshake_complete && !m.dead && !ctx->Done()) {
    co_await m.handshake_wake.Wait();
  }
  stop.Stop();
  if (m.handshake_complete && !m.dead) co_return std::shared_ptr<Connection>(conn);
  Error err = ctx->Done() ? ctx->Err()
              : !m.tls_status
                  ? m.tls_status.error()
                  : Error(m.close.reason.empty() ? "quic: handshake failed" : m.close.reason);
  if (m.close.remote) {
    err = Error::WithPayload(
        fmt::format("quic: the peer closed the connection during the handshake: code {:#x} {}",
                    m.close.code, m.close.reason),
        ConnectionError{m.close});
  }
  conn->Close();
  co_return Fail(err);
}

Task<Result<StreamPtr>> Connection::OpenStream(async::ContextPtr ctx, bool bidirectional) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    if (m.dead) co_return Fail(EndedError(m.close));
    uint64_t& opened = bidirectional ? m.opened_bidi : m.opened_uni;
    const uint64_t limit = bidirectional ? m.peer_max_bidi : m.peer_max_uni;
    if (opened < limit) {
      const uint64_t id = opened << 2 | (m.client ? 0 : 1) | (bidirectional ? 0 : 2);
      ++opened;
      auto st = m.NewStream(id);
      co_return std::make_shared<Stream>(keep, st);
    }
    KIT_CO_TRY(co_await WaitWithin(m.open_wake, ctx, keep, m.ex));
  }
}

Task<Result<StreamPtr>> Connection::AcceptStream(async::ContextPtr ctx) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    if (!m.accept_queue.empty()) {
      auto st = m.accept_queue.front();
      m.accept_queue.pop_front();
      co_return std::make_shared<Stream>(keep, st);
    }
    if (m.dead) co_return Fail(EndedError(m.close));
    KIT_CO_TRY(co_await WaitWithin(m.accept_wake, ctx, keep, m.ex));
  }
}

size_t Connection::MaxDatagramSize() const {
  const Impl& m = *impl_;
  if (!m.have_peer || !m.peer.max_datagram_frame_size) return 0;
  // Short header (1 + id + packet number), tag, frame type and a two-byte length.
  const size_t overhead = 1 + m.dcid.size() + kPnLen + kAeadTagLen + 1 + 2;
  const size_t fit = m.mds > overhead ? m.mds - overhead : 0;
  return std::min<uint64_t>(
      fit, m.peer.max_datagram_frame_size > 3 ? m.peer.max_datagram_frame_size - 3 : 0);
}

Status Connection::SendDatagram(std::span<const uint8_t> data) {
  Impl& m = *impl_;
  if (m.dead || m.closing) return Fail(EndedError(m.close));
  if (!m.have_peer || !m.peer.max_datagram_frame_size) {
    return Fail(Error("quic: the peer takes no datagrams"));
  }
  if (data.size() > MaxDatagramSize()) return Fail(Error("quic: datagram too large"));
  if (m.dgram_out.size() >= m.cfg.datagram_queue) m.dgram_out.pop_front();
  m.dgram_out.emplace_back(data.begin(), data.end());
  m.Kick();
  return Ok();
}

Task<Result<std::vector<uint8_t>>> Connection::ReceiveDatagram(async::ContextPtr ctx) {
  Impl& m = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    if (!m.dgram_in.empty()) {
      Bytes d = std::move(m.dgram_in.front());
      m.dgram_in.pop_front();
      co_return d;
    }
    if (m.dead) co_return Fail(EndedError(m.close));
    KIT_CO_TRY(co_await WaitWithin(m.dgram_wake, ctx, keep, m.ex));
  }
}

void Connection::SetCongestionController(std::unique_ptr<CongestionController> controller) {
  if (!controller) return;
  impl_->InstallCc(std::move(controller));
  impl_->Kick();
}

Status Connection::Impl::KeyUpdate() {
  Space& s = spaces[kApp];
  if (!handshake_confirmed || !s.tx_next || !s.rx_next) {
    return Fail(Error("quic: a key update needs a confirmed handshake"));
  }
  if (!phase_acked || tx_phase != rx_phase) {
    return Fail(Error("quic: the previous key update is not yet acknowledged"));
  }
  s.tx = std::move(s.tx_next);
  KIT_ASSIGN_OR_RETURN(s.tx_next, s.tx->Next());
  tx_phase = !tx_phase;
  phase_first_pn = s.next_pn;
  phase_acked = false;
  ++stats.key_updates;
  // Something ack-eliciting goes out in the new phase.
  s.probes = std::max(s.probes, 1);
  Kick();
  return Ok();
}

Status Connection::InitiateKeyUpdate() { return impl_->KeyUpdate(); }

void Connection::Close(uint64_t code, std::string reason) {
  auto run = [weak = weak_from_this(), code, reason = std::move(reason)]() mutable {
    auto c = weak.lock();
    if (!c) return;
    Impl& m = *c->impl_;
    if (m.dead || m.closing) return;
    m.closing = true;
    m.close_app = true;
    m.close_code = code;
    m.close_reason = std::move(reason);
    if (!m.handshake_complete && !m.spaces[kInitial].tx && !m.spaces[kHandshake].tx) {
      CloseInfo info;
      info.application = true;
      info.code = code;
      m.End(info);
      return;
    }
    m.Kick();
  };
  if (impl_->ex && !async::OnLoop(impl_->ex)) {
    asio::post(impl_->ex, std::move(run));
  } else {
    run();
  }
}

Task<CloseInfo> Connection::Wait() {
  auto keep = shared_from_this();
  while (!impl_->dead) co_await impl_->closed_wake.Wait();
  co_return impl_->close;
}

CloseInfo Connection::Closed() const { return impl_->close; }

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const {
  return impl_->tls->ExportKeyingMaterial(label, context, length);
}

const tls::ConnectionState& Connection::TlsState() const { return impl_->tls->State(); }

ConnectionStats Connection::Stats() const {
  ConnectionStats s = impl_->stats;
  s.smoothed_rtt_ns = impl_->rtt.SmoothedRTT();
  s.congestion_window = impl_->cc->GetCongestionWindow();
  s.bytes_in_flight = impl_->bytes_in_flight;
  s.max_datagram_size = impl_->mds;
  return s;
}

net::Socksaddr Connection::LocalAddr() const { return impl_->pc->LocalAddr(); }
net::Socksaddr Connection::RemoteAddr() const { return impl_->remote; }
bool Connection::IsClient() const { return impl_->client; }

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), s_(std::move(state)) {}

Stream::~Stream() {
  if (!s_->app_closed) Close();
}

uint64_t Stream::id() const { return s_->id; }

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  auto& m = Internal::Of(*conn_);
  auto keep = conn_;
  auto s = s_;
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (s->app_closed) co_return Fail(ErrClosed);
    if (!s->can_recv) co_return Fail(Error("quic: stream is send-only"));
    if (s->peer_reset) {
      co_return Fail(
          StreamEnded(StreamError::Kind::kPeerReset, *s->peer_reset,
                      fmt::format("quic: stream reset by the peer (code {})", *s->peer_reset)));
    }
    if (s->Buffered() > 0) {
      const size_t n = std::min(buf.size(), s->Buffered());
      std::memcpy(buf.data(), s->rbuf.data() + s->rpos, n);
      s->rpos += n;
      if (s->rpos == s->rbuf.size()) {
        s->rbuf.clear();
        s->rpos = 0;
      } else if (s->rpos > (1u << 20)) {
        s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<long>(s->rpos));
        s->rpos = 0;
      }
      m.StreamConsumed(*s, n);
      co_return n;
    }
    if (s->final_size && s->consumed == *s->final_size) {
      s->eof_seen = true;
      m.CheckStreamDone(s);
      co_return Fail(ErrEOF);
    }
    if (m.dead) co_return Fail(EndedError(m.close));
    if (async::Passed(s->read_deadline)) co_return Fail(ErrTimeout);
    co_await s->readable.Wait(s->read_deadline);
  }
}

Task<Status> Stream::Write(std::span<const std::byte> buf) {
  auto& m = Internal::Of(*conn_);
  auto keep = conn_;
  auto s = s_;
  auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  while (s->writing) {
    if (s->app_closed) co_return Fail(ErrClosed);
    if (m.dead) co_return Fail(EndedError(m.close));
    if (async::Passed(s->write_deadline)) co_return Fail(ErrTimeout);
    co_await s->writable.Wait(s->write_deadline);
  }
  s->writing = true;
  struct Release {
    StreamState& s;
    ~Release() {
      s.writing = false;
      s.writable.Wake();
    }
  } release{*s};
  while (!data.empty()) {
    if (s->app_closed) co_return Fail(ErrClosed);
    if (!s->can_send) co_return Fail(Error("quic: stream is receive-only"));
    if (s->stop_code) {
      co_return Fail(
          StreamEnded(StreamError::Kind::kPeerStopped, *s->stop_code,
                      fmt::format("quic: the peer stopped the stream (code {})", *s->stop_code)));
    }
    if (s->reset_code) {
      co_return Fail(
          StreamEnded(StreamError::Kind::kLocalReset, *s->reset_code, "quic: stream was reset"));
    }
    if (s->fin_queued) co_return Fail(Error("quic: write after CloseWrite"));
    if (m.dead) co_return Fail(EndedError(m.close));
    const size_t held = static_cast<size_t>(s->write_end - s->sbase);
    if (held < m.cfg.stream_send_buffer) {
      const size_t n = std::min(data.size(), m.cfg.stream_send_buffer - held);
      s->sbuf.Append(data.first(n));
      s->write_end += n;
      data = data.subspan(n);
      m.Kick();
      continue;
    }
    if (async::Passed(s->write_deadline)) co_return Fail(ErrTimeout);
    co_await s->writable.Wait(s->write_deadline);
  }
  co_return Ok();
}

Status Stream::CloseWrite() {
  if (!s_->can_send) return Fail(Error("quic: stream is receive-only"));
  if (s_->reset_code) {
    return Fail(
        StreamEnded(StreamError::Kind::kLocalReset, *s_->reset_code, "quic: stream was reset"));
  }
  s_->fin_queued = true;
  Internal::Of(*conn_).Kick();
  return Ok();
}

void Stream::Reset(uint64_t code) {
  auto& m = Internal::Of(*conn_);
  if (s_->can_send && !s_->fin_acked && !s_->reset_code) {
    s_->reset_code = code;
    s_->reset_pending = true;
    s_->retx.Clear();
  }
  if (s_->can_recv && !s_->final_size && !s_->peer_reset) {
    s_->stop_pending = true;
    s_->stop_send_code = code;
  }
  s_->readable.Wake();
  s_->writable.Wake();
  m.Kick();
}

void Stream::Close() {
  auto& m = Internal::Of(*conn_);
  auto run = [conn = conn_, s = s_] {
    auto& m = Internal::Of(*conn);
    if (s->app_closed) return;
    // Unsent bytes are abandoned; a FIN already queued lets them go.
    if (s->can_send && !s->fin_queued && !s->reset_code) {
      s->reset_code = 0;
      s->reset_pending = true;
      s->retx.Clear();
    }
    if (s->can_recv && !s->eof_seen && !s->peer_reset && !s->final_size) {
      s->stop_pending = true;
      s->stop_send_code = 0;
    }
    // Whatever was received and not read no longer holds the windows.
    const uint64_t unread = s->rnext - s->consumed;
    s->consumed += unread;
    m.consumed_sum += unread;
    s->rbuf.clear();
    s->rpos = 0;
    s->ooo.clear();
    s->app_closed = true;
    s->readable.Wake();
    s->writable.Wake();
    m.CheckStreamDone(s);
    m.Kick();
  };
  if (m.ex && !async::OnLoop(m.ex)) {
    asio::post(m.ex, run);
  } else {
    run();
  }
}

net::Socksaddr Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::Socksaddr Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

void Stream::SetReadDeadline(net::TimePoint t) {
  s_->read_deadline = t;
  s_->readable.Wake();
}

void Stream::SetWriteDeadline(net::TimePoint t) {
  s_->write_deadline = t;
  s_->writable.Wake();
}

// ---------------------------------------------------------------- Listener

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  async::Executor ex;
  net::PacketConnPtr pc;
  Config cfg;
  std::map<Bytes, std::weak_ptr<Connection>> by_cid;
  std::deque<ConnectionPtr> ready;
  async::Notify accept_wake;
  bool closed = false;
  // Connections being made, held until their handshake ends.
  std::map<Connection*, ConnectionPtr> pending;
  // Connections at most: each holds keys and buffers.
  static constexpr size_t kMaxConnections = 4096;

  Task<void> Run();
  void NewConnection(const PacketHeader& h, std::span<uint8_t> d, const net::Socksaddr& from);
  Task<void> SendVersionNegotiation(const PacketHeader& h, net::Socksaddr to);
  // One datagram that arrived on the socket: to its connection, or the start of a new one.
  // True when it asks for a version we do not speak and is answered with the ones we do.
  bool OnDatagram(std::span<uint8_t> d, const net::Socksaddr& from);
};

Listener::Listener() = default;
Listener::~Listener() { Close(); }

Result<std::shared_ptr<Listener>> Listener::Listen(async::Executor loop, net::PacketConnPtr packets,
                                                   Config config) {
  if (!config.tls_server) return Fail(Error("quic: no TLS server configuration"));
  std::shared_ptr<Listener> l(new Listener());
  l->impl_ = std::make_shared<Impl>();
  l->impl_->ex = loop;
  l->impl_->pc = std::move(packets);
  l->impl_->cfg = std::move(config);
  asio::co_spawn(loop, l->impl_->Run(), asio::detached);
  return l;
}

Task<void> Listener::Impl::SendVersionNegotiation(const PacketHeader& h, net::Socksaddr to) {
  Bytes out;
  uint8_t first = 0;
  RAND_bytes(&first, 1);
  out.push_back(static_cast<uint8_t>(0x80 | first));
  out.insert(out.end(), {0, 0, 0, 0});
  out.push_back(static_cast<uint8_t>(h.scid.size()));
  out.insert(out.end(), h.scid.begin(), h.scid.end());
  out.push_back(static_cast<uint8_t>(h.dcid.size()));
  out.insert(out.end(), h.dcid.begin(), h.dcid.end());
  out.insert(out.end(), {0, 0, 0, 1});
  (void)co_await pc->WriteTo(std::as_bytes(std::span(out)), to);
}

void Listener::Impl::NewConnection(const PacketHeader& h, std::span<uint8_t> d,
                                   const net::Socksaddr& from) {
  if (closed || by_cid.size() >= 2 * kMaxConnections) return;
  if (h.dcid.size() < 8) return;  // a client's first id has at least 8 bytes (RFC 9000 7.2)
  auto conn = std::make_shared<ConnectionImplHolder>();
  Connection::Impl& m = Internal::Of(*conn);
  m.weak = conn;
  m.client = false;
  m.cfg = cfg;
  m.pc = pc;
  m.owns_pc = false;
  m.remote = from;
  m.ex = ex;
  m.scid = RandomCid();
  m.original_dcid.assign(h.dcid.begin(), h.dcid.end());
  m.dcid.assign(h.scid.begin(), h.scid.end());
  m.peer_scid_seen = m.dcid;
  if (!m.Start()) return;
  const Bytes odcid = m.original_dcid, scid = m.scid;
  by_cid[odcid] = conn;
  by_cid[scid] = conn;
  Connection* raw = conn.get();
  pending[raw] = conn;
  std::weak_ptr<Impl> weak_self = weak_from_this();
  m.on_handshake = [weak_self, raw] {
    auto self = weak_self.lock();
    if (!self) return;
    auto it = self->pending.find(raw);
    if (it == self->pending.end()) return;
    self->ready.push_back(it->second);
    self->pending.erase(it);
    self->accept_wake.Wake();
  };
  m.on_end = [weak_self, raw, odcid, scid] {
    auto self = weak_self.lock();
    if (!self) return;
    self->by_cid.erase(odcid);
    self->by_cid.erase(scid);
    self->pending.erase(raw);
  };
  asio::co_spawn(ex, m.RunTls(conn), asio::detached);
  asio::co_spawn(ex, m.Driver(conn), asio::detached);
  m.HandleDatagram(d, from);
  m.Kick();
}

Task<void> Listener::Impl::Run() {
  auto keep = shared_from_this();
  ReceiveBuffer rb(cfg.max_udp_payload, pc->Caps().batch != nullptr);
  for (;;) {
    auto received = co_await rb.Receive(*pc);
    if (!received) break;
    for (size_t i = 0; i < *received; ++i) {
      const std::span<uint8_t> d = rb.Datagram(i);
      if (!OnDatagram(d, rb.packets[i].from)) continue;
      if (auto h = ParseHeader(d, kCidLen)) co_await SendVersionNegotiation(*h, rb.packets[i].from);
    }
  }
  closed = true;
  accept_wake.Wake();
}

bool Listener::Impl::OnDatagram(std::span<uint8_t> d, const net::Socksaddr& from) {
  auto h = ParseHeader(d, kCidLen);
  if (!h) return false;
  Bytes dcid(h->dcid.begin(), h->dcid.end());
  auto it = by_cid.find(dcid);
  if (it != by_cid.end()) {
    if (auto c = it->second.lock()) {
      Internal::Of(*c).HandleDatagram(d, from);
      Internal::Of(*c).Kick();
    }
    return false;
  }
  if (!h->long_header) return false;
  if (h->version != kVersion1) return h->version != 0 && d.size() >= kMinInitialDatagram;
  if (h->type != PacketType::kInitial || d.size() < kMinInitialDatagram) return false;
  NewConnection(*h, d, from);
  return false;
}

Task<Result<ConnectionPtr>> Listener::Accept(async::ContextPtr ctx) {
  auto m = impl_;
  for (;;) {
    if (!m->ready.empty()) {
      auto c = m->ready.front();
      m->ready.pop_front();
      co_return c;
    }
    if (m->closed) co_return Fail(ErrClosed);
    KIT_CO_TRY(co_await WaitWithin(m->accept_wake, ctx, m, m->ex));
  }
}

void Listener::Close() {
  if (!impl_) return;
  impl_->closed = true;
  // The socket stays open for the connections still running on it only while they hold it.
  impl_->pc->Close();
  impl_->accept_wake.Wake();
}

net::Socksaddr Listener::LocalAddr() const { return impl_->pc->LocalAddr(); }

}  // namespace kit::quic
