// The connection a proxy request (SOCKS CONNECT, HTTP CONNECT) hands on. Its one answer waits
// for the outbound side to report: success or failure. When the connection is read or written
// before any report (a sniffer peeks at the client's first bytes, and the client sends nothing
// before the answer), the success answer goes out at once; a later success report only waits
// until it is out.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "kit/async/event.h"
#include "kit/net/layers.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/common/proxyservice/conn.h"

namespace pelorix::common::proxyservice {

class ReplyConn : public kit::net::Conn,
                  public kit::net::HandshakeSuccessReporter,
                  public kit::net::HandshakeFailureReporter {
 public:
  explicit ReplyConn(std::shared_ptr<BufferedConn> inner) : inner_(std::move(inner)) {}

  adapter::Task<kit::Status> HandshakeSuccess(kit::net::Socksaddr outbound_local) override;
  bool WantsOutboundLocal() const override { return !started_.load(); }

  adapter::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override;
  adapter::Task<kit::Status> Write(std::span<const std::byte> buf) override;
  kit::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override;
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  // Once a success answer is out, the layer below may be used directly.
  const kit::net::Capabilities& Caps() const override;

 protected:
  // Writes the answer: success, or the failure `err`.
  virtual adapter::Task<kit::Status> SendReply(bool ok, kit::Error err) = 0;

  // Sends the one answer; adapter::ErrInvalidArgument when it was sent (or is being sent)
  // already.
  adapter::Task<kit::Status> Reply(bool ok, kit::Error err);
  // Sends the success answer unless one was sent; waits for an answer another party sends.
  adapter::Task<kit::Status> EnsureReplied();

  std::shared_ptr<BufferedConn> inner_;
  // The outbound connection's local address, once the success report brought it.
  std::optional<kit::net::Socksaddr> outbound_local_;

 private:
  adapter::Task<kit::Status> WaitReplied();

  std::atomic<bool> started_{false};
  std::atomic<bool> reply_ok_{false};
  kit::async::Event done_;
  mutable kit::net::Capabilities caps_;
};

}  // namespace pelorix::common::proxyservice
