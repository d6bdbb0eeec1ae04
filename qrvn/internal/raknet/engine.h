// One RakNet connection's reliability and ordering, without I/O: datagram sequence numbers with
// ACK and NACK, retransmission on a round-trip estimate, split messages, the ordered delivery
// queue and the graceful-close rules. The owner feeds it datagrams and ticks with the time of
// its clock and sends the datagrams it emits; Conn (conn.h) is that owner on a socket. Every
// receive-side structure has a fixed bound, so a peer cannot make it hold unbounded state.
//
// Not thread-safe: one owner calls it from one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kit/base/error.h"
#include "qrvn/internal/raknet/message.h"

namespace qrvn::raknet {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Datagram flags.
inline constexpr uint8_t kFlagValid = 0x80;
inline constexpr uint8_t kFlagACK = 0x40;
inline constexpr uint8_t kFlagNACK = 0x20;
inline constexpr uint8_t kFlagData = 0x84;

inline constexpr size_t kMaxDatagram = 1500;
inline constexpr uint16_t kMinMTU = 400;
inline constexpr uint16_t kMaxMTU = 1492;

// Receive bounds.
inline constexpr uint32_t kWindow = 2048;  // datagram numbers and order indices ahead
inline constexpr size_t kMaxMessage = 65536;
inline constexpr size_t kOrderedBudget = 3 * 1024 * 1024;
inline constexpr size_t kMaxSplits = 64;
inline constexpr uint32_t kMaxSplitCount = 64;
// What the layer above may have in flight: 64 messages of 32 KiB payload plus their headers.
inline constexpr size_t kInFlightBudget = 64 * (32 * 1024 + 256);
inline constexpr size_t kReassemblyBudget = kInFlightBudget;
inline constexpr size_t kAppQueue = 160;
inline constexpr size_t kAppBudget = kInFlightBudget;
inline constexpr size_t kAckBatch = 512;
inline constexpr uint32_t kMaxAckedPerDatagram = 8192;

inline constexpr auto kTick = std::chrono::milliseconds(10);
inline constexpr auto kResendCheck = 3 * kTick;
inline constexpr auto kPingEvery = 50 * kTick;

enum Reliability : uint8_t {
  kUnreliable = 0,
  kUnreliableSequenced = 1,
  kReliable = 2,
  kReliableOrdered = 3,
  kReliableSequenced = 4,
};
inline bool IsReliable(uint8_t r) { return r == 2 || r == 3 || r == 4; }
inline bool IsSequenced(uint8_t r) { return r == 1 || r == 4; }
inline bool IsSequencedOrOrdered(uint8_t r) { return r == 1 || r == 3 || r == 4; }

// 24-bit counters: `a - b` taken as a signed 24-bit value.
inline int32_t Diff24(uint32_t a, uint32_t b) {
  const uint32_t d = (a - b) & 0xFFFFFF;
  return d >= 0x800000 ? static_cast<int32_t>(d) - 0x1000000 : static_cast<int32_t>(d);
}
inline uint32_t Next24(uint32_t v) { return (v + 1) & 0xFFFFFF; }
// How far `a` is ahead of `b`, counting up through the wrap (0 to 2^24 - 1).
inline uint32_t Ahead24(uint32_t a, uint32_t b) { return (a - b) & 0xFFFFFF; }

// One frame of a data datagram.
struct Frame {
  uint8_t reliability = kReliableOrdered;
  uint32_t message_index = 0, sequence_index = 0, order_index = 0;
  bool split = false;
  uint32_t split_count = 0, split_index = 0;
  uint16_t split_id = 0;
  Bytes content;

  size_t HeaderSize() const;
  // Appends the header alone, or the whole frame.
  void WriteHeader(Bytes& out) const;
  void Write(Bytes& out) const;
};
// Reads one frame from the front of `in`; `size` receives its length on the wire. The content
// goes into `buffer` (a spare one keeps its capacity).
kit::Result<Frame> ReadFrame(std::span<const uint8_t> in, size_t& size, Bytes buffer = {});

// ACK and NACK datagrams: `flag` is kFlagACK or kFlagNACK. The numbers are sorted and written
// as range and single records, in as many datagrams as the MTU needs.
std::vector<Bytes> EncodeAcknowledgement(uint8_t flag, std::vector<uint32_t> numbers, uint16_t mtu);
// The numbers of an ACK or NACK datagram (the bytes after the flags).
kit::Result<std::vector<uint32_t>> ReadAcknowledgement(std::span<const uint8_t> in);

uint16_t ClampMTU(uint16_t mtu);

// Milliseconds since the RakNet layer was first used in this process.
int64_t Timestamp();

class Engine {
 public:
  struct Hooks {
    // Sends one datagram to the peer: `head` followed by `body` (empty for acknowledgements),
    // lent for the call only. A data datagram's body is its frame's content where the engine
    // keeps it for resending, so the hook's copy is the datagram's only one.
    std::function<void(std::span<const uint8_t> head, std::span<const uint8_t> body)> send;
    // Sees every complete message first; true when it was a control message it consumed.
    std::function<kit::Result<bool>(std::span<const uint8_t>)> handle;
    // Offers a message to the application; false when its queue has no room now.
    std::function<bool(Bytes&)> deliver;
  };

  Engine(uint16_t mtu, Hooks hooks, TimePoint now);

  // Sends a message as reliable ordered or unreliable frames, one datagram per fragment. An
  // empty message sends nothing.
  void Send(std::span<const uint8_t> msg, Reliability r, TimePoint now) { Send({}, msg, r, now); }
  // The same for the message `head` followed by `body`, taken where they are.
  void Send(std::span<const uint8_t> head, std::span<const uint8_t> body, Reliability r,
            TimePoint now);
  // Processes one datagram from the peer. An error means the datagram (or one of its frames)
  // was refused; a refused data datagram is not acknowledged, so the peer sends it again.
  kit::Status Receive(std::span<const uint8_t> datagram, TimePoint now);
  // Offers ordered messages held back while the application's queue was full.
  kit::Status Drain();
  // Runs the ticker's step: acknowledgements, NACKs, every 30 ms the resends, every 500 ms the
  // keep-alive ping. True when the connection is to be closed for good now.
  bool Tick(TimePoint now);
  // When Tick has something to do next: 10 ms after the last step while anything is in flight,
  // to be acknowledged or missing, or while closing; else the next ping. Sending or receiving
  // can bring it forward.
  TimePoint NextTick() const;
  // Starts the graceful close (only the first call counts).
  void BeginClose(TimePoint now);
  bool Closing() const { return closing_; }

  uint16_t Mtu() const { return mtu_; }
  size_t Unacknowledged() const { return unacked_count_; }
  Duration Rtt() const { return rtt_; }
  TimePoint LastActivity() const { return last_activity_; }
  // Bytes held for ordered delivery and in reassembly (for tests).
  size_t OrderedBytes() const { return ordered_bytes_; }
  size_t SplitBytes() const { return split_bytes_; }
  size_t OpenSplits() const { return splits_.size(); }
  // Datagram numbers tracked by the receive window (for tests).
  size_t WindowSize() const { return win_.size(); }
  // Moves every 24-bit counter, sending and receiving, to `v` (for tests of the wrap).
  void SetCountersForTest(uint32_t v) {
    seq_ = order_index_ = message_index_ = win_lowest_ = win_highest_ = ord_lowest_ = v;
  }

 private:
  struct Sent {
    Frame frame;
    TimePoint at;
  };
  struct Split {
    uint32_t order = 0;
    uint8_t reliability = 0;
    std::vector<Bytes> parts;
    std::vector<bool> have;
    size_t held = 0;
    size_t missing = 0;
  };

  void SendFrame(Frame f, TimePoint now);
  // An empty buffer, a spare one where there is one.
  Bytes TakeBuffer();
  // Keeps a frame's buffer once it is acknowledged or sent unreliably, or once its fragment was
  // joined into the whole message, for a later frame (a bulk transfer then allocates none).
  void Recycle(Bytes&& buffer);
  // The reliable datagram `seq` sent and not yet acknowledged, or null.
  Sent* FindUnacked(uint32_t seq);
  // Forgets it (it must be there).
  void EraseUnacked(uint32_t seq);
  kit::Status ReceiveData(std::span<const uint8_t> d, TimePoint now);
  kit::Status ReceiveFrame(Frame f);
  kit::Status ReceiveSplit(Frame f);
  kit::Status ReceiveOrdered(Frame f);
  kit::Status DeliverOrdered();
  // The application check: too large, closing, control messages, then the application.
  // `kept` is false when the application had no room.
  kit::Status HandleMessage(Bytes& msg, bool& kept);
  void HandleAck(const std::vector<uint32_t>& numbers, TimePoint now);
  void Resend(const std::vector<uint32_t>& numbers, TimePoint now);
  std::vector<uint32_t> Missing(Duration delay, TimePoint now);
  void AdvanceLowest();
  // Moves the window's bottom up so that `seq` (at least kWindow ahead) is its top number.
  void SlideWindow(uint32_t seq);
  void AddDelay(TimePoint now, Duration d);
  Duration EstimateRtt(TimePoint now);
  Duration NackDelay() const;
  void FlushAcks();
  void SendNacks(std::vector<uint32_t> numbers);

  uint16_t mtu_;
  Hooks hooks_;
  // Sending.
  uint32_t seq_ = 0, order_index_ = 0, message_index_ = 0, split_id_ = 0;
  // Reliable datagrams sent and not yet acknowledged, by number: slot i is number
  // unacked_base_ + i (24 bits). Numbers sent in order fill slots at the back; acknowledged,
  // resent and unreliable ones leave empty slots, dropped once every slot before them is empty
  // too. No hashing and no allocation per datagram; the slots span what is in flight.
  std::deque<std::optional<Sent>> unacked_;
  uint32_t unacked_base_ = 0;
  size_t unacked_count_ = 0;
  // Buffers of acknowledged frames and of joined fragments, kept for new frames sent and
  // received: each is about an MTU, a size the allocator serves slowly (beyond its per-thread
  // cache).
  std::vector<Bytes> spare_;
  // The header of the datagram being sent (flags, number, frame header).
  Bytes datagram_head_;
  // Acknowledgement delays of the last 5 s, with their sum: the estimate is their mean, kept
  // without a pass over every sample (thousands at full speed) each time it is asked for.
  std::deque<std::pair<TimePoint, Duration>> delays_;
  Duration delay_sum_{};
  Duration rtt_ = std::chrono::milliseconds(50);
  // The datagram window.
  uint32_t win_lowest_ = 0, win_highest_ = 0;
  std::unordered_map<uint32_t, TimePoint> win_;  // a zero time: given up and NACKed
  std::vector<uint32_t> acks_;
  // Ordered delivery.
  uint32_t ord_lowest_ = 0;
  std::unordered_map<uint32_t, Bytes> ordered_;  // by order index
  size_t ordered_bytes_ = 0;
  // Reassembly.
  std::unordered_map<uint16_t, Split> splits_;
  size_t split_bytes_ = 0;
  // Life.
  TimePoint last_activity_;
  bool closing_ = false;
  TimePoint closing_at_{};
  size_t prev_unacked_ = 0;
  // The ticker's schedule, on the caller's clock.
  TimePoint last_tick_;
  TimePoint next_resend_at_;
  TimePoint next_ping_at_;
};

}  // namespace qrvn::raknet
