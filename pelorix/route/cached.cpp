/*
 * Wraps connections so that data already taken from them is read again first, and rewrites packet
 * addresses between a fake and a real host. The factories at the end return the connection
 * untouched when there is nothing to replay, while the fake-address wrapper is always added. Both
 * packet wrappers own the inner flow and pass writes, deadlines and closing down to it. Their read
 * and write paths differ only in the replay queue or the address swap.
 */
#include "pelorix/route/cached.h"

#include "kit/net/layers.h"

#include <algorithm>
#include <cstring>

namespace pelorix::route {

namespace {

using kit::net::Buffer;
using kit::net::Conn;
using kit::net::ConnPtr;
using kit::net::PacketConn;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;
using kit::net::Task;

class CachedPacketConn final : public PacketConn {
 public:
  CachedPacketConn(PacketConnPtr inner, std::vector<CachedPacket> packets)
      : inner_(std::move(inner)) {
    for (auto& p : packets) cached_.push_back(std::move(p));
    // Non-owning pointer, valid because inner_ keeps the wrapped flow alive as long as this
    // object. It must be taken from the member, since the parameter has been moved from.
    caps_.packet_upstream = inner_.get();
  }

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    // The queue has no lock, so reads must not overlap. Queued packets are served without touching
    // the inner flow, so a read deadline set there does not apply to them.
    if (!cached_.empty()) {
      CachedPacket p = std::move(cached_.front());
      cached_.pop_front();
      // A packet longer than buf is cut to fit, and the rest is lost because the packet has
      // already left the queue.
      size_t n = std::min(buf.size(), p.buffer.Len());
      std::memcpy(buf.data(), p.buffer.Data(), n);
      co_return kit::net::Packet{n, p.destination};
    }
    co_return co_await inner_->ReadFrom(buf);
  }
  Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    co_return co_await inner_->WriteTo(buf, to);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  kit::net::Capabilities caps_;
  PacketConnPtr inner_;
  std::deque<CachedPacket> cached_;
};

bool SameHost(const Socksaddr& a, const Socksaddr& b) {
  if (a.IsIp() || b.IsIp()) return a.IsIp() && b.IsIp() && a.Addr().Unmap() == b.Addr().Unmap();
  return a.Fqdn() == b.Fqdn();
}

Socksaddr WithPort(const Socksaddr& host, uint16_t port) {
  Socksaddr s = host;
  s.SetPort(port);
  return s;
}

class FakeIPPacketConn final : public PacketConn {
 public:
  FakeIPPacketConn(PacketConnPtr inner, Socksaddr fake, Socksaddr real)
      : inner_(std::move(inner)), fake_(std::move(fake)), real_(std::move(real)) {
    caps_.packet_upstream = inner_.get();
  }

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (r && SameHost(r->from, fake_)) r->from = WithPort(real_, r->from.Port());
    co_return r;
  }
  Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    // The reverse of ReadFrom: the port comes from the packet being written, not from the stored
    // addresses.
    if (SameHost(to, real_)) {
      const Socksaddr from = WithPort(fake_, to.Port());
      co_return co_await inner_->WriteTo(buf, from);
    }
    co_return co_await inner_->WriteTo(buf, to);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  kit::net::Capabilities caps_;
  PacketConnPtr inner_;
  Socksaddr fake_;
  Socksaddr real_;
};

}  // namespace

ConnPtr NewCachedConn(ConnPtr conn, std::vector<Buffer> buffers) {
  size_t total = 0;
  size_t filled = 0;
  for (const auto& b : buffers) {
    total += b.Len();
    // Adds one for each buffer that holds bytes.
    filled += !b.Empty();
  }
  if (total == 0) return conn;
  // The read-ahead layer of kit::net, which a relay looks through to reach the socket below.
  if (filled == 1) {
    // A single filled buffer is moved rather than copied.
    for (auto& b : buffers) {
      if (!b.Empty()) return kit::net::NewCachedConn(std::move(conn), std::move(b));
    }
  }
  // Several filled buffers are joined in order under one layer: lengths 5, 0 and 3 give one buffer
  // of 8 bytes.
  Buffer joined = Buffer::Get(total);
  for (const auto& b : buffers) joined.Append(b.Bytes());
  return kit::net::NewCachedConn(std::move(conn), std::move(joined));
}

PacketConnPtr NewCachedPacketConn(PacketConnPtr conn, std::vector<CachedPacket> packets) {
  if (packets.empty()) return conn;
  return std::make_shared<CachedPacketConn>(std::move(conn), std::move(packets));
}

PacketConnPtr NewFakeIPPacketConn(PacketConnPtr conn, Socksaddr fake, Socksaddr real) {
  return std::make_shared<FakeIPPacketConn>(std::move(conn), std::move(fake), std::move(real));
}

}  // namespace pelorix::route
