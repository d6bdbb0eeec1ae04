/*
 * Builds the HTTP proxy inbound and outbound from their options. The inbound is the shared proxy
 * inbound set to its HTTP service, so the work here is translating options. The outbound puts a
 * dialer to the proxy server, plain TCP or TLS over TCP, inside an HTTP proxy client, and
 * DialContext hands each TCP destination to that client. UDP is refused both when dialled and when
 * a packet connection is asked for.
 */
#include "pelorix/protocol/http/http.h"

#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/common/tls/server.h"

namespace pelorix::protocol::http {

namespace {

// The dialer to the proxy: TCP, and the standard TLS client over it when "tls" is enabled.
kit::Result<common::httpproxy::ProxyDialer> NewProxyDialer(const ContextPtr& ctx,
                                                           const option::HTTPOutboundOptions& o) {
  // The platform's dial chain (binding, detour, a domain-name server resolved first).
  common::dialer::DialerBuildOptions build;
  // The build options tell the platform dialer whether the proxy server is given by name, so that
  // it can take care of resolving it.
  build.context = ctx;
  build.dialer_options = o.dialer;
  build.domain_server = o.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr platform, common::dialer::NewWithOptions(build));
  // Captures the platform dialer by value, since the returned dialer outlives this function and is
  // called once for each connection to the proxy.
  auto tcp = [platform](ContextPtr c, Socksaddr server) {
    std::string network = "tcp";
    return platform->DialContext(std::move(c), std::move(network), std::move(server));
  };
  // Missing TLS options and options that are present but disabled both lead to plain TCP.
  if (!o.tls.tls || !o.tls.tls->enabled) return common::httpproxy::ProxyDialer(tcp);
  // The platform's TLS client: versions, suites, trusted certificates, insecure, fingerprints
  // and fragmentation as the options say.
  KIT_ASSIGN_OR_RETURN(common::tls::ConfigPtr tls,
                       common::tls::NewClient(ctx, o.server.server, *o.tls.tls));
  // The TLS configuration is built once and shared by all connections of this dialer, so bad TLS
  // options fail at construction and not at the first dial. Each call opens TCP first and starts
  // the handshake only when that succeeded.
  return common::httpproxy::ProxyDialer(
      [tcp, tls](ContextPtr ctx, Socksaddr server) -> adapter::Task<kit::Result<kit::net::ConnPtr>> {
        KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr raw, co_await tcp(ctx, server));
        co_return co_await common::tls::ClientHandshake(ctx, raw, tls);
      });
}

}  // namespace

// The entry point for callers that have only a connection router; NewInbound ends up here too,
// with the full router passed as its base type.
kit::Result<std::shared_ptr<Inbound>> NewInboundWithRouter(
    ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
    std::string tag, option::HTTPMixedInboundOptions options) {
  common::proxyinbound::ProxyInboundOptions o;
  o.type = "http";
  o.tag = std::move(tag);
  o.service = common::proxyinbound::Service::kHTTP;
  o.listen = std::move(options.listen);
  o.users = std::move(options.users);
  o.set_system_proxy = options.set_system_proxy;
  // This port speaks HTTP only, so the system proxy setting must not announce SOCKS on it.
  o.system_proxy_socks = false;
  if (options.tls.tls) {
    // An error from the TLS server setup ends construction here. The context and logger are still
    // needed for the inbound, so they are moved only in the last statement.
    KIT_ASSIGN_OR_RETURN(o.tls, common::tls::NewServer(ctx, logger, *options.tls.tls));
  }
  return std::make_shared<Inbound>(std::move(ctx), router, std::move(logger), std::move(o));
}

kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::HTTPMixedInboundOptions options) {
  return NewInboundWithRouter(std::move(ctx), router, std::move(logger), std::move(tag),
                              std::move(options));
}

// Announces TCP alone as its network. The dependencies are the tags its dialer relies on, as
// collected by NewOutbound.
Outbound::Outbound(std::string tag, std::vector<std::string> deps, log::ContextLoggerPtr logger,
                   std::unique_ptr<common::httpproxy::Client> client)
    : Adapter("http", std::move(tag), {"tcp"}, std::move(deps)),
      logger_(std::move(logger)),
      client_(std::move(client)) {}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::HTTPOutboundOptions options) {
  // Comes first so that bad dialer or TLS options end construction before anything else is built.
  // The options are only read, and options.dialer is needed again below for the dependencies.
  KIT_ASSIGN_OR_RETURN(auto dialer, NewProxyDialer(ctx, options));
  common::httpproxy::ClientOptions co;
  co.dialer = std::move(dialer);
  co.server = options.server.Build();
  co.username = options.username;
  co.password = options.password;
  co.path = options.path;
  for (auto& [name, values] : option::BuildHeaders(options.headers)) {
    // Host goes into its own field instead of the header list. Only its first value counts: for
    // Host with the values "a" and "b", co.host becomes "a" and "b" is dropped. A Host without
    // values leaves co.host as it was.
    if (name == "Host") {
      if (!values.empty()) co.host = values.front();
      continue;
    }
    // One entry for each header name, carrying all of its values in order.
    co.headers.emplace_back(name, std::move(values));
  }
  // DialContext logs without a null check, so a missing logger is replaced by one that discards
  // its output.
  if (!logger) logger = log::NopFactory()->Logger();
  return std::make_shared<Outbound>(std::move(tag),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger),
                                    std::make_unique<common::httpproxy::Client>(std::move(co)));
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  // The derived context carries this outbound's tag and the destination, and both the log line and
  // the client use it.
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  logger_->InfoContext(adapter::LogContextFrom(ectx), "outbound connection to ",
                       destination.ToString());
  const std::string family = adapter::NetworkFamily(network);
  // The network is checked after the log line, so a refused dial is logged as well. UDP gets the
  // invalid-argument error, the same as ListenPacket gives, while an unknown network is named in
  // the message.
  if (family == "udp") co_return kit::Fail(adapter::ErrInvalidArgument);
  if (family != "tcp") co_return kit::Fail(kit::Errorf("unknown network: {}", network));
  co_return co_await client_->DialContext(ectx, destination);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr, Socksaddr) {
  // The proxy client is used here for TCP streams only, so the request fails without contacting
  // the server.
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

}  // namespace pelorix::protocol::http
