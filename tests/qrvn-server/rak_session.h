// The reliability layer of one RakNet connection, server side, without I/O and on the
// caller's clock: it reads the peer's datagrams (data, ACK, NACK), acknowledges them, drops
// duplicates, reassembles split messages and delivers ordered ones in order; it frames the
// server's messages into datagrams, keeps what is unacknowledged and sends it again on a NACK
// or when its time is up. Datagrams leave through the output function given at construction.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "kit/base/error.h"
#include "tests/qrvn-server/rak_wire.h"

namespace qv::qrvnserver::rak {

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using Output = std::function<void(Bytes)>;

  // Every bound on what a peer can make this side hold, with its reason.
  // Datagram numbers accepted ahead of the next expected one: a sender without a window of its
  // own (ours has none) keeps at most a couple of thousand datagrams in flight.
  static constexpr int32_t kSequenceWindow = 4096;
  // Reliable message indices held above the lowest missing one, for the duplicate check.
  static constexpr int32_t kReliableWindow = 16384;
  // Order indices a message may run ahead of the next one due on its channel.
  static constexpr int32_t kOrderWindow = 4096;
  // Channels RakNet defines.
  static constexpr uint8_t kChannels = 32;
  // Bytes held back for ordering, over all channels.
  static constexpr size_t kMaxOrderedBytes = 8 << 20;
  // Split messages: fragments per message (a 64 KiB message at the smallest MTU takes under
  // 200), messages open at once, bytes per message and in all.
  static constexpr uint32_t kMaxSplitCount = 256;
  static constexpr size_t kMaxSplits = 64;
  static constexpr size_t kMaxMessage = 128 * 1024;
  static constexpr size_t kMaxSplitBytes = 4 << 20;
  // A split message that stays incomplete this long is dropped.
  static constexpr auto kSplitLifetime = std::chrono::seconds(10);
  // Gaps in the peer's datagram numbers remembered for a NACK.
  static constexpr size_t kMaxMissing = 4096;
  // A gap is NACKed once it has been open this long (reordering on the path may fill it).
  static constexpr auto kNackDelay = std::chrono::milliseconds(10);
  // Our datagrams in flight; further messages wait for acknowledgements.
  static constexpr size_t kMaxInFlight = 1024;
  // Numbers queued for an ACK before one goes out without waiting for the tick.
  static constexpr size_t kAckBatch = 256;
  // Resend time-out bounds.
  static constexpr auto kMinRto = std::chrono::milliseconds(30);
  static constexpr auto kMaxRto = std::chrono::seconds(1);

  Session(uint16_t mtu, Output out);

  uint16_t Mtu() const { return mtu_; }

  // One connected datagram from the peer (first byte with the valid bit). Messages it
  // completes are appended to `delivered`, in order. An error means the datagram (or a frame
  // of it) was refused; nothing else changes and the session goes on.
  kit::Status Receive(std::span<const uint8_t> d, Clock::time_point now,
                      std::vector<Bytes>& delivered);

  // Sends one message: reliable ordered on channel 0, or unreliable (a message too long for a
  // single datagram always goes reliable ordered).
  void Send(std::span<const uint8_t> msg, Reliability r, Clock::time_point now);

  // Sends the ACKs and NACKs due and resends what is overdue; call every 10 ms or so.
  void Tick(Clock::time_point now);

  // Datagrams sent and not yet acknowledged, and messages waiting to be sent.
  size_t InFlight() const { return in_flight_.size(); }
  size_t Pending() const { return pending_.size(); }
  Clock::duration Rto() const;

 private:
  struct Sent {
    std::vector<Frame> frames;
    Clock::time_point at;
    int tries = 0;
  };
  struct Split {
    uint32_t count = 0;
    uint8_t reliability = 0;
    uint32_t order_index = 0;
    uint8_t channel = 0;
    std::vector<Bytes> parts;
    std::vector<bool> have;
    size_t got = 0, bytes = 0;
    Clock::time_point first;
  };
  struct OrderChannel {
    uint32_t next = 0;
    std::map<uint32_t, Bytes> held;
    bool sequenced_any = false;
    uint32_t highest_sequence = 0;
  };

  kit::Status Admit(const DataDatagram& dg) const;
  kit::Status Handle(Frame f, Clock::time_point now, std::vector<Bytes>& delivered);
  kit::Status Deliver(Frame f, std::vector<Bytes>& delivered);
  bool SeenReliable(uint32_t index);
  void OnAck(const std::vector<SeqRange>& ranges, Clock::time_point now);
  void OnNack(const std::vector<SeqRange>& ranges, Clock::time_point now);
  void Requeue(std::vector<Sent> due);
  void Flush(Clock::time_point now);
  void SendAcks();

  const uint16_t mtu_;
  Output out_;

  // Receiving.
  uint32_t next_seq_ = 0;
  std::map<uint32_t, Clock::time_point> missing_;
  std::vector<uint32_t> ack_pending_;
  uint32_t reliable_base_ = 0;
  std::set<uint32_t> reliable_seen_;
  std::array<OrderChannel, kChannels> channels_;
  size_t ordered_bytes_ = 0;
  std::map<uint16_t, Split> splits_;
  size_t split_bytes_ = 0;

  // Sending.
  uint32_t send_seq_ = 0;
  uint32_t message_index_ = 0;
  uint32_t order_index_ = 0;
  uint16_t split_id_ = 0;
  struct Queued {
    Frame frame;
    int tries = 0;
  };
  std::deque<Queued> pending_;
  std::map<uint32_t, Sent> in_flight_;
  bool have_rtt_ = false;
  Clock::duration srtt_{std::chrono::milliseconds(100)};
  Clock::duration rttvar_{std::chrono::milliseconds(50)};
};

}  // namespace qv::qrvnserver::rak
