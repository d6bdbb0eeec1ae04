#include <mutex>

#include "kit/net/wrapper.h"
#include "kit/os/local_address.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::common::dialer {

namespace {

// Whether the kernel delivers `a` to this host; `unknown` when it cannot tell.
bool OnThisHost(const IpAddr& a, bool unknown) {
  auto local = kit::os::IsLocalAddress(a);
  return local ? *local : unknown;
}

// Refused when `destination` is on this host and `peer` is not; `peer_local` keeps the peer's
// verdict for later calls (asked only when a destination is on the host).
kit::Status RefuseHostAddress(const IpAddr& peer, const IpAddr& destination,
                              std::optional<bool>* peer_local) {
  const IpAddr d = destination.Unmap();
  // Not knowing counts as the host's own address, and as a peer outside it: refused.
  if (!OnThisHost(d, true)) return kit::Ok();
  if (!peer_local->has_value()) *peer_local = OnThisHost(peer, false);
  if (**peer_local) return kit::Ok();
  return kit::Fail(
      kit::Error("connection from " + peer.ToString() + " to " + d.ToString() +
                     " refused: the addresses of this host are not open to other hosts",
                 std::make_error_code(std::errc::permission_denied)));
}

// Datagrams to the host's own addresses are refused one by one; the verdicts of the last few
// destinations are kept, as a flow usually talks to one or two.
class GuardedPacketConn final : public kit::net::PacketWrapperConn {
 public:
  GuardedPacketConn(PacketConnPtr inner, IpAddr peer)
      : PacketWrapperConn(std::move(inner)), peer_(peer) {}
  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  Task<kit::Status> WriteTo(std::span<const std::byte> b, const Socksaddr& to) override {
    if (to.IsIp()) KIT_CO_TRY(Allowed(to.Addr().Unmap()));
    co_return co_await inner_->WriteTo(b, to);
  }

 private:
  static constexpr size_t kRemembered = 16;

  kit::Status Allowed(const IpAddr& to) {
    std::lock_guard lock(mu_);
    for (const auto& [addr, st] : seen_) {
      if (addr == to) return st;
    }
    auto st = RefuseHostAddress(peer_, to, &peer_local_);
    if (seen_.size() == kRemembered) seen_.erase(seen_.begin());
    seen_.emplace_back(to, st);
    return st;
  }

  const IpAddr peer_;
  std::mutex mu_;
  std::optional<bool> peer_local_;
  std::vector<std::pair<IpAddr, kit::Status>> seen_;
};

const LocalPeerGuard* GuardOf(const ContextPtr& ctx) {
  const LocalPeerGuard* g = ctx ? ctx->Value<LocalPeerGuard>() : nullptr;
  return g && g->peer.IsValid() ? g : nullptr;
}

}  // namespace

ContextPtr WithLocalPeerGuard(const ContextPtr& ctx, const Socksaddr& destination) {
  LocalPeerGuard g;
  if (auto md = adapter::ContextFrom(ctx); md && md->source.IsIp() &&
                                           !md->source.Addr().Unmap().IsLoopback() &&
                                           md->destination.Unwrap() == destination.Unwrap()) {
    g.peer = md->source.Addr().Unmap();
  }
  if (!g.peer.IsValid()) return WithoutLocalPeerGuard(ctx);
  return kit::async::WithValue(ctx ? ctx : kit::async::Context::Background(), g);
}

ContextPtr WithoutLocalPeerGuard(const ContextPtr& ctx) {
  if (!GuardOf(ctx)) return ctx;
  return kit::async::WithValue(ctx, LocalPeerGuard{});
}

kit::Status CheckPeerDestination(const IpAddr& peer, const IpAddr& destination) {
  const IpAddr p = peer.Unmap();
  if (!p.IsValid() || p.IsLoopback() || !destination.IsValid()) return kit::Ok();
  std::optional<bool> peer_local;
  return RefuseHostAddress(p, destination, &peer_local);
}

kit::Status CheckLocalDestination(const ContextPtr& ctx, const IpAddr& destination) {
  const LocalPeerGuard* g = GuardOf(ctx);
  if (!g) return kit::Ok();
  std::optional<bool> peer_local;
  return RefuseHostAddress(g->peer, destination, &peer_local);
}

PacketConnPtr GuardPacketConn(const ContextPtr& ctx, PacketConnPtr conn) {
  const LocalPeerGuard* g = GuardOf(ctx);
  if (!g) return conn;
  return std::make_shared<GuardedPacketConn>(std::move(conn), g->peer);
}

}  // namespace pelorix::common::dialer
