/*
 * Connects straight to destinations through a dialer, optionally replacing their address, port or
 * both. The dial methods attach metadata for the requested destination, apply the override, log,
 * and then dial in a scope derived from the caller's context. Close cancels life_, which reaches
 * stream dials in progress through a callback, and makes later calls fail in DialScope. Packet
 * connections whose host was replaced are wrapped, so that the caller goes on seeing the address
 * it asked for.
 */
#include "pelorix/protocol/direct/direct.h"

#include <boost/asio/this_coro.hpp>

#include "kit/net/wrapper.h"
#include "pelorix/adapter/dial_context.h"

namespace pelorix::protocol::direct {

namespace {

// Packets to the requested address go to the override address; answers from it read as from the
// requested address.
class TranslatedPacketConn final : public kit::net::PacketWrapperConn {
 public:
  TranslatedPacketConn(kit::net::PacketConnPtr inner, Socksaddr requested, Socksaddr actual)
      : PacketWrapperConn(std::move(inner)),
        requested_(std::move(requested)),
        actual_(std::move(actual)) {}
  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await inner_->ReadFrom(b);
    // Only the host is compared and replaced; the port the answer came from is kept. Packets from
    // other hosts pass unchanged.
    if (p && p->from.Host() == actual_.Host()) {
      Socksaddr from = requested_;
      from.SetPort(p->from.Port());
      p->from = from;
    }
    co_return p;
  }
  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> b, const Socksaddr& to) override {
    // The reverse of ReadFrom: the host is swapped and the packet's own port is kept.
    if (to.Host() == requested_.Host()) {
      Socksaddr dest = actual_;
      dest.SetPort(to.Port());
      co_return co_await inner_->WriteTo(b, dest);
    }
    co_return co_await inner_->WriteTo(b, to);
  }

 private:
  Socksaddr requested_, actual_;
};

}  // namespace

// Reduces a name to its family by prefix, so "tcp4" and "tcp6" both become "tcp". An unknown name
// is returned as it is, for the caller to reject.
std::string NormalizeNetwork(std::string_view network) {
  for (std::string_view family : {"tcp", "udp", "ip"}) {
    if (network.substr(0, family.size()) == family) return std::string(family);
  }
  return std::string(network);
}

Outbound::Outbound(std::string tag, log::ContextLoggerPtr logger,
                   option::DirectOutboundOptions options, adapter::DialerPtr dialer)
    : Adapter("direct", std::move(tag), {"tcp", "udp"}, {}),
      logger_(std::move(logger)),
      options_(std::move(options)),
      dialer_(std::move(dialer)),
      life_(kit::async::WithCancel(kit::async::Context::Background())) {
  options_.dialer.udp_fragment_default = true;
  is_empty_ = option::RecordIsZero(options_.dialer) && options_.override_address.empty() &&
              options_.override_port == 0;
  override_ = DestinationOverride::Make(options_.override_address, options_.override_port);
}

// Cancels dials still linked to life_ even if Close was not called.
Outbound::~Outbound() { life_->Cancel(); }

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::DirectOutboundOptions options) {
  // Options that cannot work here are refused before a dialer is built.
  if (!options.dialer.detour.empty()) {
    return kit::Fail("`detour` is not supported in direct context");
  }
  if (options.proxy_protocol != 0) {
    return kit::Fail("Proxy Protocol is deprecated and removed in Pelorix 1.6.0");
  }
  common::dialer::DialerBuildOptions build;
  build.context = std::move(ctx);
  build.dialer_options = options.dialer;
  build.dialer_options.udp_fragment_default = true;
  build.domain_server = true;
  // A dialer that cannot be built fails the whole creation, so an Outbound made here has one.
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  return std::make_shared<Outbound>(std::move(tag), std::move(logger), std::move(options),
                                    std::move(dialer));
}

// Picks the mode from what is set: address and port give 1, the address alone 2, the port alone 3,
// and neither leaves the default, which Apply treats as no change.
DestinationOverride DestinationOverride::Make(const std::string& address, uint16_t port) {
  DestinationOverride o;
  if (!address.empty()) {
    o.option = port != 0 ? 1 : 2;
    o.destination = Socksaddr::FromHost(address, port);
  } else if (port != 0) {
    o.option = 3;
    o.destination = Socksaddr({}, port);
  }
  return o;
}

// For a request to host A, port 80, and an override of host B, port 8080: mode 1 gives B:8080,
// mode 2 gives B:80 and mode 3 gives A:8080.
Socksaddr DestinationOverride::Apply(const Socksaddr& destination) const {
  switch (option) {
    case 1:
      return this->destination;
    case 2: {
      Socksaddr d = this->destination;
      d.SetPort(destination.Port());
      return d;
    }
    case 3: {
      Socksaddr d = destination;
      d.SetPort(this->destination.Port());
      return d;
    }
    default:
      return destination;
  }
}

Socksaddr Outbound::Override(const Socksaddr& destination) const {
  return override_.Apply(destination);
}

// Gives a dial its own cancellable context under the caller's, so either the caller or Close can
// end it. A null context is replaced by the background one, and a closed outbound fails here.
kit::Result<ContextPtr> Outbound::DialScope(const ContextPtr& ctx) {
  if (closed_.load()) return kit::Fail(kit::Error::Wrap(kit::ErrClosed,
                                                        "outbound/direct[" + Tag() + "]"));
  return kit::async::WithCancel(ctx ? ctx : kit::async::Context::Background());
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  // A peer outside the host may not reach the host's own addresses.
  ContextPtr ectx = adapter::WithOutboundMetadata(
      common::dialer::WithLocalPeerGuard(ctx, destination), Tag(), destination);
  // Applied after the metadata is built, so the metadata holds the requested destination and the
  // dialer gets the overridden one.
  destination = Override(destination);
  network = NormalizeNetwork(network);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (network == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else if (network == "udp") {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  } else {
    co_return kit::Fail(kit::Errorf("unsupported network: {}", network));
  }
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr scope, DialScope(ectx));
  // Close ends dials in progress.
  auto stop = life_->AfterFunc([w = std::weak_ptr<kit::async::Context>(scope)] {
    if (auto s = w.lock()) s->Cancel();
  });
  auto conn = co_await dialer_->DialContext(scope, network, destination);
  // Unlinks the scope, so that a later Close does not cancel the context of a connection already
  // handed out.
  stop.Stop();
  if (!conn) co_return kit::Fail(conn.error());
  // Close may have run while the dial was finishing; the new connection is then closed here,
  // because nobody else knows of it.
  if (closed_.load()) {
    (*conn)->Close();
    co_return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "outbound/direct[" + Tag() + "]"));
  }
  co_return conn;
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialParallelNetwork(
    ContextPtr ctx, std::string network, Socksaddr destination,
    std::vector<kit::net::IpAddr> addresses, common::dialer::InterfaceStrategy strategy) {
  // A peer outside the host may not reach the host's own addresses.
  ContextPtr ectx = adapter::WithOutboundMetadata(
      common::dialer::WithLocalPeerGuard(ctx, destination), Tag(), destination);
  network = NormalizeNetwork(network);
  auto log_ctx = adapter::LogContextFrom(ectx);
  // The resolved addresses belong to the requested host and are useless once the host is replaced.
  // DialContext applies the override itself, so it gets the original destination.
  if (override_.option == 1 || override_.option == 2) {
    // An override of the address dials that address.
    co_return co_await DialContext(ectx, network, destination);
  }
  // Only a port override, or none, gets this far, so `addresses` still fit the host.
  destination = Override(destination);
  if (network == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  }
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr scope, DialScope(ectx));
  auto stop = life_->AfterFunc([w = std::weak_ptr<kit::async::Context>(scope)] {
    if (auto s = w.lock()) s->Cancel();
  });
  // The first address decides which family is preferred. An IPv4-mapped IPv6 address counts as
  // IPv4, and an empty list prefers IPv4.
  const bool prefer6 = !addresses.empty() && addresses.front().Is6() &&
                       !addresses.front().Is4In6();
  auto conn = co_await common::dialer::DialParallelNetwork(scope, dialer_.get(), network,
                                                           destination, addresses, prefer6,
                                                           strategy);
  stop.Stop();
  if (!conn) co_return kit::Fail(conn.error());
  if (closed_.load()) {
    (*conn)->Close();
    co_return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "outbound/direct[" + Tag() + "]"));
  }
  co_return conn;
}

adapter::Task<kit::Result<common::dialer::ListenResult>> Outbound::ListenSerialNetworkPacket(
    ContextPtr ctx, Socksaddr destination, std::vector<kit::net::IpAddr> addresses,
    common::dialer::InterfaceStrategy strategy) {
  // A peer outside the host may not reach the host's own addresses.
  ContextPtr ectx = adapter::WithOutboundMetadata(
      common::dialer::WithLocalPeerGuard(ctx, destination), Tag(), destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (override_.option == 1 || override_.option == 2) {
    auto pc = co_await ListenPacket(ectx, destination);
    if (!pc) co_return kit::Fail(pc.error());
    // The second member stays empty, as no address from the list was chosen.
    co_return common::dialer::ListenResult{*pc, {}};
  }
  destination = Override(destination);
  // A packet socket may be asked for without a destination, and then there is none to log.
  if (destination.IsValid()) {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  } else {
    logger_->InfoContext(log_ctx, "outbound packet connection");
  }
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr scope, DialScope(ectx));
  co_return co_await common::dialer::ListenSerialNetworkPacket(scope, dialer_.get(), destination,
                                                               addresses, strategy);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  // A peer outside the host may not reach the host's own addresses.
  ContextPtr ectx = adapter::WithOutboundMetadata(
      common::dialer::WithLocalPeerGuard(ctx, destination), Tag(), destination);
  // Kept from before the override, to compare with the new host below and to translate addresses
  // back.
  const Socksaddr requested = destination;
  destination = Override(destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (override_.option != 0) {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  } else {
    logger_->InfoContext(log_ctx, "outbound packet connection");
  }
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr scope, DialScope(ectx));
  KIT_CO_ASSIGN_OR_RETURN(kit::net::PacketConnPtr out,
                          co_await dialer_->ListenPacket(scope, destination));
  // A port override alone leaves the host equal, so no wrapper is added and packets keep the ports
  // they are sent to.
  if (destination.Host() != requested.Host()) {
    out = std::make_shared<TranslatedPacketConn>(out, requested, destination);
  }
  co_return out;
}

kit::Status Outbound::Close() {
  // The exchange lets one caller do the cancelling; repeated calls return Ok. The flag is set
  // before the cancel, so a dial that finishes at that moment still finds the outbound closed.
  if (closed_.exchange(true)) return kit::Ok();
  life_->Cancel();
  return kit::Ok();
}

}  // namespace pelorix::protocol::direct
