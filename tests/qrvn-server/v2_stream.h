// The QRVN-V2 message layer, server side: a byte stream over a RakNet connection. Every RakNet
// message is one layer message, told apart by its first byte: data (0xFE and the payload), a
// credit (0xFF: the peer has read one whole data message) and the window grant (0xFD). Each
// side may have 8 data messages of 16384 payload bytes unanswered by credits; with the window
// protocol negotiated in TLS, each side raises what it accepts to 32768 bytes and sends a
// grant, and a grant received raises what it sends to 32768 bytes and its credits by 56.
// Any breach of these rules fails the layer and ends the RakNet connection.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "kit/async/channel.h"
#include "kit/async/semaphore.h"
#include "kit/net/conn.h"
#include "tests/qrvn-server/rak_listener.h"

namespace qv::qrvnserver {

inline constexpr uint8_t kMsgData = 0xFE;
inline constexpr uint8_t kMsgCredit = 0xFF;
inline constexpr uint8_t kMsgGrant = 0xFD;
inline constexpr size_t kSmallWindow = 16384;
inline constexpr size_t kLargeWindow = 32768;
inline constexpr size_t kFirstCredits = 8;
inline constexpr size_t kGrantCredits = 56;
inline constexpr size_t kMaxCredits = 64;
inline constexpr size_t kMaxQueuedData = 64;

class MessageStream final : public kit::net::Conn,
                            public std::enable_shared_from_this<MessageStream> {
 public:
  // Starts the layer over `link`; runs on the link's loop.
  static std::shared_ptr<MessageStream> Start(std::shared_ptr<rak::Link> link);
  ~MessageStream() override;

  // Whether the window protocol was negotiated: set before the peer can send its grant.
  void SetUpgradeAllowed(bool allowed) { upgrade_allowed_ = allowed; }
  // Raises what this side accepts and tells the peer, when the window protocol was negotiated.
  kit::Status GrantLargeWindow();

  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override;
  kit::async::Task<kit::Status> Write(std::span<const std::byte> buf) override;
  void Close() override;
  kit::net::Socksaddr LocalAddr() const override { return link_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return link_->RemoteAddr(); }
  // A passed deadline fails the whole layer (with kit::ErrTimeout).
  void SetReadDeadline(kit::net::TimePoint t) override;
  void SetWriteDeadline(kit::net::TimePoint t) override;

  explicit MessageStream(std::shared_ptr<rak::Link> link);

 private:
  static kit::async::Task<void> Pump(std::shared_ptr<MessageStream> self);
  kit::Status OnMessage(const rak::Bytes& m);
  void Fail(kit::Error err);
  kit::Error Err();
  void Arm(std::unique_ptr<boost::asio::steady_timer>& timer, kit::net::TimePoint t);

  std::shared_ptr<rak::Link> link_;
  // Only on the link's loop.
  bool upgrade_allowed_ = false;
  bool granted_ = false, peer_granted_ = false;
  size_t write_size_ = kSmallWindow;
  size_t receive_size_ = kSmallWindow;
  rak::Bytes rest_;
  size_t rest_pos_ = 0;
  std::unique_ptr<boost::asio::steady_timer> read_timer_, write_timer_;

  kit::async::Channel<rak::Bytes> incoming_{kMaxQueuedData};
  kit::async::Channel<char> credits_{kMaxCredits};
  kit::async::Semaphore writers_{1};
  std::mutex mu_;
  bool failed_ = false;
  kit::Error err_;
};

}  // namespace qv::qrvnserver
