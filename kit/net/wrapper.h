// Connections layered over another (a protocol's framing, a disguise, a counter): everything but
// the transfer itself goes to the inner connection, which the capabilities name as the upstream.
// A layer overrides only what it changes; its constructor may add to `caps_`.
#pragma once

#include "kit/net/conn.h"

namespace kit::net {

class WrapperConn : public Conn {
 public:
  explicit WrapperConn(ConnPtr inner) : inner_(std::move(inner)) { caps_.upstream = inner_.get(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  const Capabilities& Caps() const override { return caps_; }

 protected:
  ConnPtr inner_;
  Capabilities caps_;
};

// The same over a packet connection: everything but ReadFrom and WriteTo goes to the inner one.
class PacketWrapperConn : public PacketConn {
 public:
  explicit PacketWrapperConn(PacketConnPtr inner) : inner_(std::move(inner)) {
    caps_.packet_upstream = inner_.get();
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  const Capabilities& Caps() const override { return caps_; }

 protected:
  PacketConnPtr inner_;
  Capabilities caps_;
};

}  // namespace kit::net
