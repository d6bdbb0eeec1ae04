// The message layer of QRVN-V2: a byte stream over a RakNet connection with credit-based flow
// control. Every RakNet message is one message of this layer, its first byte its kind: 0xFE
// data, 0xFF one credit (the reader consumed a whole data message), 0xFD the window grant.
// Each side starts with 8 credits and 16 KiB messages; after the "qrvn-v2-window64"
// protocol was negotiated, each side's grant raises what it accepts to 32 KiB and gives the
// peer 56 more credits, so up to 64 messages are in flight, which the 64-entry receive queue
// holds. Any violation by the peer fails the layer, and with it the connection.
//
// Lives on the RakNet connection's loop; Close and the deadline timers may act from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kit/async/channel.h"
#include "kit/async/clock.h"
#include "kit/async/semaphore.h"
#include "kit/net/conn.h"
#include "qrvn/internal/raknet/conn.h"

namespace qrvn::v2 {

inline constexpr uint8_t kKindData = 0xFE;
inline constexpr uint8_t kKindCredit = 0xFF;
inline constexpr uint8_t kKindGrant = 0xFD;
inline constexpr size_t kSmallMessage = 16384;
inline constexpr size_t kLargeMessage = 32768;
inline constexpr size_t kInitialCredits = 8;
inline constexpr size_t kMaxCredits = 64;
inline constexpr size_t kGrantCredits = 56;
inline constexpr const char* kWindowProtocol = "qrvn-v2-window64";

class MessageConn final : public kit::net::Conn, public std::enable_shared_from_this<MessageConn> {
 public:
  // Starts the layer over `rc` (the pump begins reading at once).
  static std::shared_ptr<MessageConn> Adapt(raknet::ConnPtr rc);
  ~MessageConn() override;

  // Whether the window protocol was negotiated; a grant is refused until this is set.
  void SetUpgradeAllowed(bool allowed) { upgrade_allowed_ = allowed; }
  // Sends this side's grant once, when the protocol was negotiated.
  kit::Status GrantLargeWindow();
  // Fails the layer (only the first failure counts) and closes the RakNet connection.
  void FailWith(const kit::Error& err);
  // The recorded failure (empty while open).
  kit::Error Failure() const;

  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override;
  kit::async::Task<kit::Status> Write(std::span<const std::byte> buf) override;
  void Close() override {
    closed_here_ = true;
    FailWith(kit::ErrClosed);
  }
  kit::net::Socksaddr LocalAddr() const override { return rc_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return rc_->RemoteAddr(); }
  // A deadline that passes fails the whole layer with kit::ErrTimeout.
  void SetReadDeadline(kit::net::TimePoint t) override { SetTimer(rt_, t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { SetTimer(wt_, t); }

  size_t WriteSize() const { return write_size_; }
  size_t ReceiveSize() const { return receive_size_; }
  size_t Credits() const { return credits_.Available(); }

 private:
  explicit MessageConn(raknet::ConnPtr rc);
  static kit::async::Task<void> Pump(std::shared_ptr<MessageConn> self);
  kit::Status OnMessage(raknet::Bytes msg);
  void SetTimer(kit::async::Clock::TimerId& timer, kit::net::TimePoint t);
  kit::Status SendKind(uint8_t kind);

  std::atomic<bool> upgrade_allowed_{false};
  std::atomic<size_t> write_size_{kSmallMessage};
  std::atomic<size_t> receive_size_{kSmallMessage};
  std::atomic<bool> granted_{false}, peer_granted_{false};
  raknet::ConnPtr rc_;
  kit::async::Semaphore rmu_{1}, wmu_{1};
  raknet::Bytes rest_;
  size_t rest_pos_ = 0;
  kit::async::Channel<raknet::Bytes> incoming_{kMaxCredits};
  kit::async::Semaphore credits_{kInitialCredits};
  kit::async::ContextPtr done_;
  kit::async::ClockPtr clock_;
  mutable std::mutex mu_;
  kit::async::Clock::TimerId rt_ = 0, wt_ = 0;
  bool failed_ = false;
  kit::Error err_;
  // Ended by our own Close or a deadline: reads fail at once. When the connection ends
  // otherwise (the peer closed it, the link failed), what arrived before is still read.
  std::atomic<bool> closed_here_{false};
};

}  // namespace qrvn::v2
