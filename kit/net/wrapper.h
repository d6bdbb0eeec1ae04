// A connection layered over another (a protocol's framing, a disguise): everything but Read and
// Write goes to the inner connection, which the capabilities name as the upstream.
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

}  // namespace kit::net
