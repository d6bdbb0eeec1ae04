/*
 * Adapts datagram connections in three ways: a packet connection becomes a stream with a fixed
 * peer, a connected stream becomes a packet connection, and a packet connection gets the addresses
 * of its traffic rewritten. Each adapter forwards every read and write to the connection it wraps
 * and keeps no data between calls, so none of them merges or splits datagrams. Addresses are fixed
 * at construction and not changed afterwards.
 */
#include "pelorix/common/dialer/packet.h"

#include "kit/net/wrapper.h"

namespace pelorix::common::dialer {

using kit::Result;
using kit::Status;
using kit::net::Socksaddr;
using kit::net::Task;
using kit::net::TimePoint;

namespace {

class PacketStreamConn final : public kit::net::Conn {
 public:
  PacketStreamConn(kit::net::PacketConnPtr inner, Socksaddr remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Answered before ReadFrom is reached, so a zero-length read does not use up a datagram.
    if (b.empty()) co_return size_t{0};
    auto p = co_await inner_->ReadFrom(b);
    if (!p) co_return kit::Fail(p.error());
    co_return p->size;
  }
  Task<Status> Write(std::span<const std::byte> b) override {
    return inner_->WriteTo(b, remote_);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr inner_;
  Socksaddr remote_;
};

class UnboundPacketConn final : public kit::net::PacketConn {
 public:
  explicit UnboundPacketConn(kit::net::ConnPtr inner)
      : inner_(std::move(inner)), remote_(inner_->RemoteAddr()) {}
  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto n = co_await inner_->Read(b);
    if (!n) co_return kit::Fail(n.error());
    co_return kit::net::Packet{*n, remote_};
  }
  Task<Status> WriteTo(std::span<const std::byte> b, const Socksaddr&) override {
    return inner_->Write(b);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  // Must stay declared before remote_: members are initialised in this order, and the constructor
  // asks inner_ for the remote address.
  kit::net::ConnPtr inner_;
  Socksaddr remote_;
};

class TranslatingPacketConn final : public kit::net::PacketWrapperConn {
 public:
  TranslatingPacketConn(kit::net::PacketConnPtr inner, Socksaddr origin, Socksaddr target,
                        TranslateMode mode)
      : PacketWrapperConn(std::move(inner)),
        origin_(std::move(origin)),
        target_(std::move(target)),
        mode_(mode) {}
  Task<Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await inner_->ReadFrom(b);
    if (!p) co_return p;
    switch (mode_) {
      case TranslateMode::kHostTwoWay:
        // The port is taken from the reply: a packet from port 5353 of the target reads as coming
        // from port 5353 of the origin.
        if (SameHost(p->from, target_)) p->from = WithPort(origin_, p->from.Port());
        break;
      case TranslateMode::kHostOneWay:
        break;
      case TranslateMode::kAddressTwoWay:
        // A reply from the target's host but another port does not match and keeps its own source.
        if (p->from.Unwrap() == target_.Unwrap()) p->from = origin_;
        break;
    }
    co_return p;
  }
  Task<Status> WriteTo(std::span<const std::byte> b, const Socksaddr& to) override {
    Socksaddr dest = to;
    // Both host modes share the second branch, so they differ only in ReadFrom. A destination that
    // does not match goes out unchanged.
    if (mode_ == TranslateMode::kAddressTwoWay) {
      if (to.Unwrap() == origin_.Unwrap()) dest = target_;
    } else if (SameHost(to, origin_)) {
      dest = WithPort(target_, to.Port());
    }
    co_return co_await inner_->WriteTo(b, dest);
  }

 private:
  static bool SameHost(const Socksaddr& a, const Socksaddr& b) {
    // An IPv4-mapped address equals its plain IPv4 form. An IP never matches a domain name, as
    // nothing is resolved here.
    if (a.IsIp() && b.IsIp()) return a.Addr().Unmap() == b.Addr().Unmap();
    return !a.IsIp() && !b.IsIp() && a.Fqdn() == b.Fqdn();
  }
  // Takes the address by value, so setting the port leaves origin_ and target_ intact for the next
  // packet.
  static Socksaddr WithPort(Socksaddr a, uint16_t port) {
    a.SetPort(port);
    return a;
  }
  Socksaddr origin_, target_;
  TranslateMode mode_;
};

}  // namespace

kit::net::ConnPtr NewPacketStreamConn(kit::net::PacketConnPtr conn, Socksaddr remote) {
  return std::make_shared<PacketStreamConn>(std::move(conn), std::move(remote));
}

kit::net::PacketConnPtr NewUnboundPacketConn(kit::net::ConnPtr conn) {
  return std::make_shared<UnboundPacketConn>(std::move(conn));
}

kit::net::PacketConnPtr NewTranslatingPacketConn(kit::net::PacketConnPtr inner, Socksaddr origin,
                                                 Socksaddr target, TranslateMode mode) {
  return std::make_shared<TranslatingPacketConn>(std::move(inner), std::move(origin),
                                                 std::move(target), mode);
}

}  // namespace pelorix::common::dialer
