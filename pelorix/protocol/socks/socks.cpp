/*
 * Builds the SOCKS inbound and implements the outbound that reaches destinations through a SOCKS
 * server. NewOutbound stacks the parts: a platform dialer that reaches the server, a SOCKS client
 * on top of it, and optionally a UDP-over-TCP client on top of that. DialContext and ListenPacket
 * then choose the route for a destination: UDP goes to the UDP-over-TCP client when there is one,
 * a domain name is looked up locally first for SOCKS4, and the rest goes straight to the SOCKS
 * client. Failures travel back as results.
 */
#include "pelorix/protocol/socks/socks.h"

#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::protocol::socks {

// Translates the socks options into those of the shared proxy inbound. The service value is what
// narrows that general inbound to SOCKS.
std::shared_ptr<Inbound> NewInboundWithRouter(ContextPtr ctx, adapter::ConnectionRouterEx* router,
                                              log::ContextLoggerPtr logger, std::string tag,
                                              option::SocksInboundOptions options) {
  common::proxyinbound::ProxyInboundOptions o;
  o.type = "socks";
  o.tag = std::move(tag);
  o.service = common::proxyinbound::Service::kSocks;
  o.listen = std::move(options.listen);
  o.users = std::move(options.users);
  return std::make_shared<Inbound>(std::move(ctx), router, std::move(logger), std::move(o));
}

kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::SocksInboundOptions options) {
  return NewInboundWithRouter(std::move(ctx), router, std::move(logger), std::move(tag),
                              std::move(options));
}

// resolve_ is read through client_, because the parameter has been moved from by then. This works
// only while client_ is declared before resolve_ in the class, since members are initialised in
// declaration order. The client must not be null.
Outbound::Outbound(std::string tag, std::vector<std::string> network, std::vector<std::string> deps,
                   log::ContextLoggerPtr logger, std::weak_ptr<adapter::DNSRouter> dns_router,
                   std::unique_ptr<common::socks::Client> client,
                   std::unique_ptr<common::uot::Client> uot_client)
    : Adapter("socks", std::move(tag), std::move(network), std::move(deps)),
      logger_(std::move(logger)),
      dns_router_(std::move(dns_router)),
      client_(std::move(client)),
      resolve_(client_->GetVersion() == common::socks::Version::kSocks4),
      uot_client_(std::move(uot_client)) {}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::SOCKSOutboundOptions options) {
  common::socks::Version version = common::socks::Version::kSocks5;
  // No version means SOCKS5. An unknown one, such as "6", ends construction here, before a dialer
  // is built.
  if (!options.version.empty()) {
    KIT_ASSIGN_OR_RETURN(version, common::socks::ParseVersion(options.version));
  }
  // The platform's dial chain (binding, detour, a domain-name server resolved first); its
  // errors are returned unchanged.
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr platform, common::dialer::NewWithOptions(build));
  common::socks::ClientDialer dialer;
  // Both callbacks hold the platform dialer by shared pointer, so it lives as long as the SOCKS
  // client that keeps them.
  dialer.tcp = [platform](ContextPtr c, Socksaddr server) {
    std::string network = "tcp";
    return platform->DialContext(std::move(c), std::move(network), std::move(server));
  };
  dialer.udp = [platform](ContextPtr c, Socksaddr relay) {
    return platform->ListenPacket(std::move(c), std::move(relay));
  };
  // The outbound logs without testing the pointer, so a null logger is replaced by one that
  // discards.
  if (!logger) logger = log::NopFactory()->Logger();
  auto client = std::make_unique<common::socks::Client>(
      std::move(dialer), options.server.Build(), version, options.username, options.password);
  std::unique_ptr<common::uot::Client> uot;
  if (options.udp_over_tcp && options.udp_over_tcp->enabled) {
    // The raw pointer stays valid when the unique_ptr is moved into the Outbound, since the client
    // object itself does not move. The UDP-over-TCP client thus opens its TCP streams on the SOCKS
    // client directly, without passing through Outbound::DialContext.
    common::socks::Client* c = client.get();
    uot = std::make_unique<common::uot::Client>(
        [c](ContextPtr dctx, Socksaddr magic) { return c->DialContext(dctx, "tcp", magic); },
        options.udp_over_tcp->version);
  }
  auto dns = adapter::ServicesOf(ctx)->dns_router;
  return std::make_shared<Outbound>(std::move(tag), options.network.Build(),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger), dns, std::move(client), std::move(uot));
}

// Settles the network first: an unknown one fails before any lookup or dial. The tag and
// destination are attached to the context up front, so logging, lookup and dialing share them.
adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  // The SOCKS client is later given this family and not the caller's original string.
  const std::string family = adapter::NetworkFamily(network);
  if (family == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else if (family == "udp") {
    if (uot_client_) {
      logger_->InfoContext(log_ctx, "outbound UoT connect packet connection to ",
                           destination.ToString());
      // Leaves before the lookup below, so a domain name goes to the UDP-over-TCP client
      // unresolved, even with a SOCKS4 server.
      co_return co_await uot_client_->DialConn(ectx, destination);
    }
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  } else {
    co_return kit::Fail(kit::Errorf("unknown network: {}", network));
  }
  // A plain SOCKS4 request carries an IPv4 address and no name, so the name is looked up on this
  // side. For the other versions the name is passed on to the client as it is.
  if (resolve_ && destination.IsFqdn()) {
    // The lock fails when no router was supplied or its owner has gone. The shared pointer then
    // keeps the router alive across the awaited lookup.
    auto dns_router = dns_router_.lock();
    if (!dns_router) co_return kit::Fail("missing DNS router");
    adapter::DNSQueryOptions q;
    KIT_CO_ASSIGN_OR_RETURN(auto addrs, co_await dns_router->Lookup(ectx, destination.Fqdn(), q));
    std::vector<kit::Error> errs;
    // Tries the addresses one at a time in lookup order. With two addresses, of which the first is
    // refused and the second answers, the second connection is returned and the first error is
    // dropped.
    for (const auto& ip : addrs) {
      Socksaddr each(ip, destination.Port());
      auto conn = co_await client_->DialContext(ectx, family, each);
      if (conn) co_return conn;
      errs.push_back(conn.error());
    }
    // A failed try adds an error and a successful one returns, so an empty list here means that
    // the lookup gave no addresses.
    if (errs.empty()) co_return kit::Fail(kit::Errorf("lookup {}: no addresses", destination.Fqdn()));
    co_return kit::Fail(kit::Join(std::move(errs)));
  }
  co_return co_await client_->DialContext(ectx, family, destination);
}

// Follows the same order as DialContext, UDP over TCP first, then the local lookup for SOCKS4,
// then the client, but with no network name to check.
adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (uot_client_) {
    logger_->InfoContext(log_ctx, "outbound UoT packet connection to ", destination.ToString());
    co_return co_await uot_client_->ListenPacket(ectx, destination);
  }
  if (resolve_ && destination.IsFqdn()) {
    auto dns_router = dns_router_.lock();
    if (!dns_router) co_return kit::Fail("missing DNS router");
    adapter::DNSQueryOptions q;
    KIT_CO_ASSIGN_OR_RETURN(auto addrs, co_await dns_router->Lookup(ectx, destination.Fqdn(), q));
    std::vector<kit::Error> errs;
    // The first address for which the client opens a packet connection wins; if none does, the
    // errors are joined into one.
    for (const auto& ip : addrs) {
      Socksaddr each(ip, destination.Port());
      auto pc = co_await client_->ListenPacket(ectx, each);
      if (pc) co_return pc;
      errs.push_back(pc.error());
    }
    if (errs.empty()) co_return kit::Fail(kit::Errorf("lookup {}: no addresses", destination.Fqdn()));
    co_return kit::Fail(kit::Join(std::move(errs)));
  }
  logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  co_return co_await client_->ListenPacket(ectx, destination);
}

}  // namespace pelorix::protocol::socks
