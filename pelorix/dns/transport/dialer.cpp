#include "pelorix/dns/transport/dialer.h"

#include <boost/asio/this_coro.hpp>

#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/services.h"

namespace pelorix::dns::transport {

namespace {

using adapter::ContextPtr;
using adapter::Task;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

bool IsTCP(std::string_view network) { return network.starts_with("tcp"); }

kit::net::SocketOptions SocketOptionsOf(const option::DialerOptions& o) {
  kit::net::SocketOptions s;
  s.bind_interface = o.bind_interface;
  s.reuse_address = o.reuse_addr;
  return s;
}

class DirectDialer final : public DNSDialer {
 public:
  explicit DirectDialer(kit::net::SocketOptions options) : options_(std::move(options)) {}

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    if (!IsTCP(network)) co_return kit::Fail("unsupported network: " + network);
    co_return co_await kit::net::DialTcp(ctx, destination, options_);
  }

  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr destination) override {
    if (!destination.IsIp()) {
      co_return kit::Fail("no resolver for server name: " + destination.Host());
    }
    auto ex = co_await boost::asio::this_coro::executor;
    Socksaddr bind(destination.Addr().Is6() ? kit::net::IpAddr::Any6() : kit::net::IpAddr::Any4(),
                   0);
    co_return kit::net::ListenUdp(ex, bind, options_);
  }

 private:
  kit::net::SocketOptions options_;
};

// Dials through the outbound named by the detour, looked up at the start stage or on first use.
class DetourDialer final : public DNSDialer {
 public:
  DetourDialer(ContextPtr ctx, std::string tag) : ctx_(std::move(ctx)), tag_(std::move(tag)) {}

  kit::Status InitializeDetour() override {
    auto* manager = adapter::FindService<adapter::OutboundManager>(ctx_);
    if (manager) {
      auto [outbound, found] = manager->Outbound(tag_);
      if (found) {
        std::lock_guard lock(mu_);
        outbound_ = std::move(outbound);
        return kit::Ok();
      }
    }
    return kit::Fail("outbound detour not found: " + tag_);
  }

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr outbound, Get());
    co_return co_await outbound->DialContext(ctx, network, destination);
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr outbound, Get());
    co_return co_await outbound->ListenPacket(ctx, destination);
  }

 private:
  kit::Result<adapter::OutboundPtr> Get() {
    {
      std::lock_guard lock(mu_);
      if (outbound_) return outbound_;
    }
    KIT_TRY(InitializeDetour());
    std::lock_guard lock(mu_);
    return outbound_;
  }

  ContextPtr ctx_;
  std::string tag_;
  std::mutex mu_;
  adapter::OutboundPtr outbound_;
};

// Every dial goes through whatever outbound is the default at that moment.
class DefaultOutboundDialer final : public DNSDialer {
 public:
  explicit DefaultOutboundDialer(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr outbound, Get());
    co_return co_await outbound->DialContext(ctx, network, destination);
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr outbound, Get());
    co_return co_await outbound->ListenPacket(ctx, destination);
  }

 private:
  kit::Result<adapter::OutboundPtr> Get() const {
    auto* manager = adapter::FindService<adapter::OutboundManager>(ctx_);
    adapter::OutboundPtr outbound = manager ? manager->Default() : nullptr;
    if (!outbound) return kit::Fail("missing default outbound");
    return outbound;
  }

  ContextPtr ctx_;
};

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

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    if (destination.IsIp()) co_return co_await inner_->DialContext(ctx, network, destination);
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(ctx, destination.Fqdn()));
    kit::Error last("no address for " + destination.Fqdn());
    for (const auto& address : addresses) {
      Socksaddr target(address, destination.Port());
      auto conn = co_await inner_->DialContext(ctx, network, target);
      if (conn) co_return conn;
      last = conn.error();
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
    auto* router = adapter::FindService<adapter::DNSRouter>(ctx_);
    if (!router) co_return kit::Fail("missing DNS router");
    adapter::DNSQueryOptions options;
    options.transport = transport_.get();
    options.strategy = strategy_;
    auto addresses = co_await router->Lookup(ctx, name, options);
    if (!addresses) co_return kit::Fail(addresses.error());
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

DNSDialerPtr NewPlainDialer(const ContextPtr& ctx, const option::LocalDNSServerOptions& options) {
  if (options.legacy_default_dialer) return std::make_shared<DefaultOutboundDialer>(ctx);
  if (!options.dialer.detour.empty()) {
    return std::make_shared<DetourDialer>(ctx, options.dialer.detour);
  }
  return std::make_shared<DirectDialer>(SocketOptionsOf(options.dialer));
}

}  // namespace

DNSDialerPtr NewDirectDialer() { return std::make_shared<DirectDialer>(kit::net::SocketOptions{}); }

kit::Result<DNSDialerPtr> NewLocalDialer(const ContextPtr& ctx,
                                         const option::LocalDNSServerOptions& options) {
  return NewPlainDialer(ctx, options);
}

kit::Result<DNSDialerPtr> NewRemoteDialer(const ContextPtr& ctx,
                                          const option::RemoteDNSServerOptions& options) {
  if (options.local.legacy_default_dialer) {
    const std::string& resolver = options.legacy_address_resolver;
    if (!resolver.empty()) {
      auto* manager = adapter::FindService<adapter::DNSTransportManager>(ctx);
      auto [transport, found] =
          manager ? manager->Transport(resolver) : std::pair<adapter::DNSTransportPtr, bool>{};
      if (!found) return kit::Fail("address resolver not found: " + resolver);
      return std::make_shared<LegacyTransportDialer>(
          std::make_shared<DefaultOutboundDialer>(ctx), ctx, std::move(transport),
          static_cast<uint8_t>(options.legacy_address_strategy));
    }
    if (kit::net::IsDomainName(options.address.server)) {
      return kit::Fail("missing address resolver for server: " + options.address.server);
    }
    return DNSDialerPtr(std::make_shared<DefaultOutboundDialer>(ctx));
  }
  return NewPlainDialer(ctx, options.local);
}

}  // namespace pelorix::dns::transport
