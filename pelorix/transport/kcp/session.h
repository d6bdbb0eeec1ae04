// One mKCP session as a pure state machine: bytes written are cut into numbered data segments
// and resent until acknowledged; data segments received are acknowledged, put in order and
// read. Time is given in milliseconds by the caller; segments to send go out through `output`
// during Flush, which the driver calls every TTI (and sooner when there is news).
//
// Bounds: the receive window (segments the peer may have in flight towards us) is the downlink
// capacity per TTI, and no more than the read buffer holds; unread data counts against it, so a
// slow reader slows the peer. Writes are taken while the unacknowledged bytes stay under the
// write buffer. At most the uplink capacity per TTI goes out in one flush, never past the
// peer's window, and with congestion control no more than the control window.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelorix/transport/kcp/wire.h"

namespace pelorix::transport::kcp {

// The stream settings that shape the wire (their documented defaults).
struct Settings {
  uint32_t mtu = 1350;              // bytes per packet, headers included (576..1460)
  uint32_t tti = 50;                // ms between flushes (10..100)
  uint32_t uplink_capacity = 5;     // MiB/s we send at most
  uint32_t downlink_capacity = 20;  // MiB/s we let the peer send
  bool congestion = false;
  uint32_t read_buffer_size = 2;   // MiB
  uint32_t write_buffer_size = 2;  // MiB
};
kit::Status CheckSettings(const Settings& s);

// No packet from the peer for this long ends the session.
inline constexpr uint32_t kIdleTimeoutMs = 30000;
// A ping (and a repeat of our window) goes out this often.
inline constexpr uint32_t kPingIntervalMs = 3000;
// After Close, unacknowledged data is still sent for this long.
inline constexpr uint32_t kCloseLingerMs = 5000;
// A peer that said it closes gets this long to say it is done.
inline constexpr uint32_t kPeerCloseWaitMs = 4000;
// Terminate goes out for this long before the session ends.
inline constexpr uint32_t kTerminateMs = 1000;

class Session {
 public:
  enum class State { kActive, kClosing, kPeerClosing, kTerminating, kTerminated };
  using Output = std::function<void(const Segment&)>;

  // `overhead`: what the packet codec adds around a segment.
  Session(uint16_t conv, const Settings& settings, size_t overhead, Output output, uint32_t now);

  // Bytes taken from `data`: up to the write buffer's room; 0 when it is full or the session
  // no longer sends.
  size_t Write(std::span<const uint8_t> data);
  bool Writable() const;
  // In-order bytes copied out; 0 when none are ready.
  size_t Read(std::span<uint8_t> out);
  // Nothing more will arrive and everything that did has been read.
  bool AtEnd() const;
  // Takes the payload of a data segment.
  void Input(Segment& s, uint32_t now);
  void Flush(uint32_t now);
  // No more writes; what is unacknowledged is still sent for a while, then the peer is told.
  void Close(uint32_t now);

  State state() const { return state_; }
  bool Ended() const { return state_ == State::kTerminated; }
  // Why the session ended early (the peer fell silent); empty otherwise.
  const std::string& failure() const { return failure_; }
  size_t Mss() const { return mss_; }
  uint32_t Rto() const { return rto_; }
  // Flushing now would send new data.
  bool WantsFlush() const;

  // For tests.
  uint32_t ReceiveWindow() const { return rcv_window_; }
  uint32_t SendBudget() const { return send_budget_; }
  size_t Unacknowledged() const { return send_.size(); }

 private:
  struct Sent {
    uint32_t number = 0;
    std::vector<uint8_t> payload;
    uint32_t timeout = 0;
    uint32_t transmits = 0;
    uint32_t skipped = 0;  // acknowledgements of later segments seen since the last send
    bool acked = false;
  };

  void SetState(State s, uint32_t now);
  void Emit(Segment s);
  uint8_t Option() const;
  void ReceivingNext(uint32_t next);
  void Acknowledge(const Segment& ack, uint32_t now);
  void Data(Segment& d);
  void UpdateRtt(uint32_t rtt);
  void PopAcked();
  uint32_t FirstUnacknowledged() const;
  // Numbers below this may be sent now.
  uint32_t Limit() const;
  void FlushAcks(bool force);
  void FlushData(uint32_t now);

  const uint16_t conv_;
  const Settings settings_;
  const size_t mss_;
  const uint32_t send_budget_;  // segments per flush
  const uint32_t rcv_window_;
  const size_t write_limit_;  // unacknowledged bytes
  Output output_;

  State state_ = State::kActive;
  uint32_t state_since_ = 0;
  uint32_t last_incoming_ = 0;
  uint32_t last_ping_ = 0;
  std::string failure_;
  bool peer_terminated_ = false;

  // Sending.
  std::deque<Sent> send_;  // consecutive numbers from the first unacknowledged
  uint32_t next_number_ = 0;
  uint32_t next_unsent_ = 0;  // every number below was sent at least once
  uint32_t last_scan_ = 0;    // when every segment was last checked for its time-out
  bool resend_due_ = false;   // a segment waits to be sent again at once
  size_t send_bytes_ = 0;
  uint32_t remote_window_ = 32;  // the peer lets us send numbers below this
  uint32_t control_window_;
  uint32_t srtt_ = 0, rttvar_ = 0, rto_;

  // Receiving.
  std::deque<std::optional<std::vector<uint8_t>>> rcv_;  // from rcv_next_
  size_t rcv_offset_ = 0;                                // read from the first segment
  uint32_t rcv_next_ = 0;
  std::vector<uint32_t> acks_;
  uint32_t ack_timestamp_ = 0;
  uint32_t window_sent_ = 0;  // the window of our last acknowledgement
  bool window_moved_ = false;
};

}  // namespace pelorix::transport::kcp
