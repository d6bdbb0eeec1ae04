#include "pelorix/protocol/direct/direct.h"

#include <boost/asio/this_coro.hpp>

#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/common/conntrack/conntrack.h"

namespace pelorix::protocol::direct {

namespace {

kit::net::IpAddr ToIp(const std::optional<kit::url::Addr>& a) {
  if (!a || !a->IsValid()) return {};
  auto ip = kit::net::IpAddr::Parse(a->String());
  return ip ? *ip : kit::net::IpAddr();
}

kit::net::SocketOptions SocketOptionsFor(const option::DialerOptions& d, const Socksaddr& dest) {
  kit::net::SocketOptions o;
  o.bind_interface = d.bind_interface;
  o.reuse_address = d.reuse_addr;
  o.tcp_fast_open = d.tcp_fast_open;
  o.bind_address = dest.Addr().Is6() ? ToIp(d.inet6_bind_address) : ToIp(d.inet4_bind_address);
  return o;
}

// Packets to the requested address go to the override address; answers from it read as from the
// requested address.
class TranslatedPacketConn final : public kit::net::PacketConn {
 public:
  TranslatedPacketConn(kit::net::PacketConnPtr inner, Socksaddr requested, Socksaddr actual)
      : inner_(std::move(inner)), requested_(std::move(requested)), actual_(std::move(actual)) {}
  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await inner_->ReadFrom(b);
    if (p && p->from.Host() == actual_.Host()) {
      Socksaddr from = requested_;
      from.SetPort(p->from.Port());
      p->from = from;
    }
    co_return p;
  }
  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> b, const Socksaddr& to) override {
    if (to.Host() == requested_.Host()) {
      Socksaddr dest = actual_;
      dest.SetPort(to.Port());
      co_return co_await inner_->WriteTo(b, dest);
    }
    co_return co_await inner_->WriteTo(b, to);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr inner_;
  Socksaddr requested_, actual_;
};

}  // namespace

std::string NormalizeNetwork(std::string_view network) {
  for (std::string_view family : {"tcp", "udp", "ip"}) {
    if (network.substr(0, family.size()) == family) return std::string(family);
  }
  return std::string(network);
}

Outbound::Outbound(std::string tag, log::ContextLoggerPtr logger,
                   option::DirectOutboundOptions options)
    : Adapter("direct", std::move(tag), {"tcp", "udp"}, {}),
      logger_(std::move(logger)),
      options_(std::move(options)),
      life_(kit::async::WithCancel(kit::async::Context::Background())) {
  options_.dialer.udp_fragment_default = true;
  is_empty_ = option::RecordIsZero(options_.dialer) && options_.override_address.empty() &&
              options_.override_port == 0;
  const bool has_addr = !options_.override_address.empty();
  const bool has_port = options_.override_port != 0;
  if (has_addr) {
    override_option_ = has_port ? 1 : 2;
    override_destination_ =
        Socksaddr::FromHost(options_.override_address, options_.override_port);
  } else if (has_port) {
    override_option_ = 3;
    override_destination_ = Socksaddr({}, options_.override_port);
  }
}

Outbound::~Outbound() { life_->Cancel(); }

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::DirectOutboundOptions options) {
  if (!options.dialer.detour.empty()) {
    return kit::Fail("`detour` is not supported in direct context");
  }
  if (options.proxy_protocol != 0) {
    return kit::Fail("Proxy Protocol is deprecated and removed in Pelorix 1.6.0");
  }
  return std::make_shared<Outbound>(std::move(tag), std::move(logger), std::move(options));
}

Socksaddr Outbound::Override(const Socksaddr& destination) const {
  switch (override_option_) {
    case 1:
      return override_destination_;
    case 2: {
      Socksaddr d = override_destination_;
      d.SetPort(destination.Port());
      return d;
    }
    case 3: {
      Socksaddr d = destination;
      d.SetPort(override_destination_.Port());
      return d;
    }
    default:
      return destination;
  }
}

kit::Result<ContextPtr> Outbound::DialScope(const ContextPtr& ctx) {
  if (closed_.load()) return kit::Fail(kit::Error::Wrap("outbound/direct[" + Tag() + "]",
                                                        kit::ErrClosed));
  ContextPtr scope = kit::async::WithCancel(ctx ? ctx : kit::async::Context::Background());
  if (options_.dialer.connect_timeout.count() > 0) {
    scope = kit::async::WithTimeout(
        scope, std::chrono::duration_cast<kit::async::Clock::Duration>(
                   options_.dialer.connect_timeout));
  }
  return scope;
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = Tag();
  metadata->destination = destination;
  destination = Override(destination);
  network = NormalizeNetwork(network);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (network == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else if (network == "udp") {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  }
  if (network != "tcp") co_return kit::Fail(kit::Errorf("unsupported network: {}", network));
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr scope, DialScope(ectx));
  // Close ends dials in progress.
  auto stop = life_->AfterFunc([w = std::weak_ptr<kit::async::Context>(scope)] {
    if (auto s = w.lock()) s->Cancel();
  });
  auto conn = co_await kit::net::DialTcp(scope, destination,
                                         SocketOptionsFor(options_.dialer, destination));
  stop.Stop();
  if (!conn) co_return kit::Fail(conn.error());
  if (closed_.load()) {
    (*conn)->Close();
    co_return kit::Fail(kit::Error::Wrap("outbound/direct[" + Tag() + "]", kit::ErrClosed));
  }
  co_return pelorix::common::conntrack::NewConn(*conn);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = Tag();
  metadata->destination = destination;
  const Socksaddr requested = destination;
  destination = Override(destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (override_option_ != 0) {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  } else {
    logger_->InfoContext(log_ctx, "outbound packet connection");
  }
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr scope, DialScope(ectx));
  (void)scope;
  auto ex = co_await boost::asio::this_coro::executor;
  const bool v6 = destination.Addr().Is6();
  auto opts = SocketOptionsFor(options_.dialer, destination);
  Socksaddr bind(opts.bind_address.IsValid()
                     ? opts.bind_address
                     : (v6 ? kit::net::IpAddr::Any6() : kit::net::IpAddr::Any4()),
                 0);
  auto pc = kit::net::ListenUdp(ex, bind, opts);
  if (!pc) co_return kit::Fail(pc.error());
  kit::net::PacketConnPtr out = *pc;
  if (destination.Host() != requested.Host()) {
    out = std::make_shared<TranslatedPacketConn>(out, requested, destination);
  }
  co_return pelorix::common::conntrack::NewPacketConn(out);
}

kit::Status Outbound::Close() {
  if (closed_.exchange(true)) return kit::Ok();
  life_->Cancel();
  return kit::Ok();
}

}  // namespace pelorix::protocol::direct
