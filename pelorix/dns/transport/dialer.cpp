/*
 * Turns a DNS server's options into a DNSDialer. Usual servers get the platform dial chain behind
 * PlatformDialer, a thin forwarder; servers flagged legacy_default_dialer get the default outbound
 * behind the same wrapper. When such a remote server also names an address resolver,
 * LegacyTransportDialer goes around that: it resolves a host name on each dial and tries the
 * addresses over the wrapped dialer. The resolver transport is looked up while the dialer is
 * built, so the transport manager must know it by then.
 */
#include "pelorix/dns/transport/dialer.h"

#include <boost/asio/this_coro.hpp>

#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::dns::transport {

namespace {

using adapter::ContextPtr;
using adapter::Task;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

// A platform dial chain (interface binding, detour, resolving) as a DNS server's dialer.
class PlatformDialer final : public DNSDialer {
 public:
  explicit PlatformDialer(adapter::DialerPtr inner) : inner_(std::move(inner)) {}

  kit::Status InitializeDetour() override {
    return common::dialer::InitializeDetour(inner_.get());
  }
  bool CarriesUDP() override { return common::dialer::CarriesNetwork(inner_.get(), "udp"); }
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    co_return co_await inner_->DialContext(ctx, network, destination);
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    co_return co_await inner_->ListenPacket(ctx, destination);
  }

 private:
  adapter::DialerPtr inner_;
};

DNSDialerPtr Wrap(adapter::DialerPtr inner) {
  return std::make_shared<PlatformDialer>(std::move(inner));
}

// A legacy server given by name: the name is resolved through another DNS server, then the
// addresses are tried in turn over the inner dialer.
class LegacyTransportDialer final : public DNSDialer {
 public:
  LegacyTransportDialer(DNSDialerPtr inner, ContextPtr ctx, adapter::DNSTransportPtr transport,
                        uint8_t strategy)
      : inner_(std::move(inner)),
        ctx_(std::move(ctx)),
        transport_(std::move(transport)),
        strategy_(strategy) {}

  bool CarriesUDP() override { return inner_->CarriesUDP(); }

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    if (destination.IsIp()) co_return co_await inner_->DialContext(ctx, network, destination);
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(ctx, destination.Fqdn()));
    // The caller sees this text if the look-up succeeds with an empty list; otherwise each failed
    // dial replaces it, so the last failure is reported.
    kit::Error last("no address for " + destination.Fqdn());
    for (const auto& address : addresses) {
      Socksaddr target(address, destination.Port());
      auto conn = co_await inner_->DialContext(ctx, network, target);
      if (conn) co_return conn;
      last = conn.error();
      // Once the caller's context is done, the remaining addresses are not tried and the error
      // just recorded is returned.
      if (ctx && ctx->Done()) break;
    }
    co_return kit::Fail(last);
  }

  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    if (destination.IsIp()) co_return co_await inner_->ListenPacket(ctx, destination);
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(ctx, destination.Fqdn()));
    kit::Error last("no address for " + destination.Fqdn());
    for (const auto& address : addresses) {
      Socksaddr target(address, destination.Port());
      auto conn = co_await inner_->ListenPacket(ctx, target);
      if (conn) co_return conn;
      last = conn.error();
    }
    co_return kit::Fail(last);
  }

 private:
  Task<kit::Result<std::vector<kit::net::IpAddr>>> Resolve(ContextPtr ctx, std::string name) {
    // The services come from the context given at construction, while the per-call context goes to
    // Lookup. The router may be gone by the time of a dial, which then ends with an error.
    auto router = adapter::ServicesOf(ctx_)->dns_router.lock();
    if (!router) co_return kit::Fail("missing DNS router");
    adapter::DNSQueryOptions options;
    options.transport = transport_;
    options.strategy = strategy_;
    auto addresses = co_await router->Lookup(ctx, name, options);
    if (!addresses) co_return kit::Fail(addresses.error());
    // The partition is stable, so the router's order survives within each family: v4a, v6a, v4b,
    // v6b becomes v6a, v6b, v4a, v4b. With other strategy values the list stays as the router
    // returned it.
    if (strategy_ == 2) {  // prefer IPv6
      std::stable_partition(addresses->begin(), addresses->end(),
                            [](const kit::net::IpAddr& a) { return a.Is6(); });
    }
    co_return std::move(*addresses);
  }

  DNSDialerPtr inner_;
  ContextPtr ctx_;
  adapter::DNSTransportPtr transport_;
  uint8_t strategy_;
};

kit::Result<DNSDialerPtr> NewPlatformDialer(const ContextPtr& ctx,
                                            const option::LocalDNSServerOptions& options,
                                            bool domain_server) {
  common::dialer::DialerBuildOptions o;
  o.context = ctx;
  o.dialer_options = options.dialer;
  o.domain_server = domain_server;
  o.for_dns_server = true;
  o.legacy_dns_detour = options.legacy;
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(std::move(o)));
  return Wrap(std::move(dialer));
}

}  // namespace

DNSDialerPtr NewDirectDialer() {
  auto dialer = NewPlatformDialer(kit::async::Context::Background(), {}, false);
  return dialer ? *dialer : nullptr;  // a dialer without options always builds
}

// With legacy_default_dialer set, the server's own dialer options are not consulted at all.
kit::Result<DNSDialerPtr> NewLocalDialer(const ContextPtr& ctx,
                                         const option::LocalDNSServerOptions& options) {
  if (options.legacy_default_dialer) return Wrap(common::dialer::NewDefaultOutbound(ctx));
  return NewPlatformDialer(ctx, options, false);
}

// With legacy_default_dialer set, a named resolver is used even if the server is an IP address, in
// which case LegacyTransportDialer passes the dial straight on. Without a resolver, a server given
// by name is refused here, before any dial, and an IP address goes to the default outbound
// directly.
kit::Result<DNSDialerPtr> NewRemoteDialer(const ContextPtr& ctx,
                                          const option::RemoteDNSServerOptions& options) {
  if (options.local.legacy_default_dialer) {
    const std::string& resolver = options.legacy_address_resolver;
    if (!resolver.empty()) {
      auto manager = adapter::ServicesOf(ctx)->dns_transports.lock();
      // A manager that is already gone yields {null, false}, so it ends in the same error as an
      // unknown tag.
      auto [transport, found] =
          manager ? manager->Transport(resolver) : std::pair<adapter::DNSTransportPtr, bool>{};
      if (!found) return kit::Fail("address resolver not found: " + resolver);
      return std::make_shared<LegacyTransportDialer>(
          Wrap(common::dialer::NewDefaultOutbound(ctx)), ctx, std::move(transport),
          static_cast<uint8_t>(options.legacy_address_strategy));
    }
    if (kit::net::IsDomainName(options.address.server)) {
      return kit::Fail("missing address resolver for server: " + options.address.server);
    }
    return Wrap(common::dialer::NewDefaultOutbound(ctx));
  }
  return NewPlatformDialer(ctx, options.local, options.address.ServerIsDomain());
}

}  // namespace pelorix::dns::transport
