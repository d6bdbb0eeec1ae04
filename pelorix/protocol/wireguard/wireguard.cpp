/*
 * Builds WireGuard endpoints and the older WireGuard outbound on one transport engine, and carries
 * connections in both directions. Outward, Dialing resolves the destination if it is a name and
 * opens it through the engine. Inward, the engine calls PeerHandler, which first asks the Endpoint
 * for admission and later hands it the connection to route. An Endpoint is made before its engine,
 * so SetDialing must come before it is started, closed or dialed. The engine starts in two steps,
 * one for each of two start stages.
 */
#include "pelorix/protocol/wireguard/wireguard.h"

#include <set>

#include "kit/async/runtime.h"
#include "kit/wireguard/tunnel.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::protocol::wireguard {
namespace {

namespace tw = transport::wireguard;
using kit::net::IpAddr;

// Stands in when an endpoint's udp_timeout is zero; the older outbound sets no timeout at all.
constexpr auto kDefaultUdpTimeout = std::chrono::minutes(5);

// Converts by way of the text form. Text that does not parse gives a default-constructed prefix,
// not an error.
kit::net::Prefix ToNet(const option::Prefix& p) {
  auto parsed = kit::net::Prefix::Parse(p.String());
  return parsed ? *parsed : kit::net::Prefix();
}

// Keeps order and length: one prefix out for each one in, duplicates included.
std::vector<kit::net::Prefix> ToNet(const option::Listable<option::Prefix>& list) {
  std::vector<kit::net::Prefix> out;
  for (const auto& p : list) out.push_back(ToNet(p));
  return out;
}

// A lookup that ran out of time while the tunnel's handshake goes unanswered (the DNS server
// is often reached through the tunnel itself) failed for that reason: it is named.
adapter::Task<kit::Error> LookupFailure(kit::Error err,
                                        std::shared_ptr<kit::wireguard::Tunnel> tunnel) {
  // Errors other than timeouts are returned unchanged, and so is a timeout when there is no tunnel
  // to ask.
  if (!kit::IsTimeout(err) || tunnel == nullptr) co_return err;
  auto why = co_await tunnel->Unanswered();
  if (!why) co_return err;
  // The first message stays in front: "timed out" with the reason "no reply" reads "timed out: no
  // reply".
  co_return kit::Error(err.Message() + ": " + *why);
}

// Opens (dials or listens) towards the destination: an address at once, a name through the DNS
// router's addresses one after another; the first that opens, else the attempts' errors
// together.
template <class T>
adapter::Task<kit::Result<T>> OpenTowards(
    ContextPtr ctx, ContextPtr box_ctx, std::shared_ptr<kit::wireguard::Tunnel> tunnel,
    Socksaddr destination, std::function<adapter::Task<kit::Result<T>>(Socksaddr)> open) {
  // Returns before the DNS router is touched, so addresses can be opened even when there is none.
  if (destination.IsIp()) co_return co_await open(std::move(destination));
  if (!kit::net::IsDomainName(destination.Fqdn()))
    co_return kit::Fail(kit::Error("invalid destination: " + destination.ToString()));
  // The services come from the long-lived box context, while the lookup below runs under the
  // caller's. The router is held weakly there and may be gone; the lock keeps it alive across the
  // lookup.
  auto dns = adapter::ServicesOf(box_ctx)->dns_router.lock();
  if (dns == nullptr) co_return kit::Fail(kit::Error("no DNS router"));
  auto looked_up = co_await dns->Lookup(ctx, destination.Fqdn(), {});
  if (!looked_up)
    co_return kit::Fail(co_await LookupFailure(std::move(looked_up).error(), std::move(tunnel)));
  auto addrs = std::move(*looked_up);
  // Without this test an empty answer would skip the loop and fail with no error to join.
  if (addrs.empty()) co_return kit::Fail(kit::Error("no address found for " + destination.Fqdn()));
  std::vector<kit::Error> errors;
  // One attempt at a time, in the order of the answer: a name with two addresses and port 443
  // tries the first at 443, and the second only after that has failed.
  for (const IpAddr& a : addrs) {
    auto opened = co_await open(Socksaddr(a, destination.Port()));
    if (opened) co_return opened;
    errors.push_back(opened.error());
  }
  co_return kit::Fail(kit::Join(errors));
}

// Resolves peers given by name with the DNS router and the dialer's query options.
std::function<adapter::Task<kit::Result<IpAddr>>(std::string)> PeerResolver(
    ContextPtr ctx, adapter::DialerPtr dialer) {
  // The lambda is itself a coroutine and reads ctx and dialer from its closure, so the function
  // object must outlive the tasks it starts.
  return [ctx, dialer](std::string name) -> adapter::Task<kit::Result<IpAddr>> {
    auto dns = adapter::ServicesOf(ctx)->dns_router.lock();
    if (dns == nullptr) co_return kit::Fail(kit::Error("no DNS router to resolve " + name));
    adapter::DNSQueryOptions query;
    // Any other kind of dialer has no query options to offer, and the lookup then runs with the
    // defaults.
    if (auto* rd = dynamic_cast<common::dialer::ResolveDialer*>(dialer.get()))
      query = rd->QueryOptions();
    KIT_CO_ASSIGN_OR_RETURN(auto addrs, co_await dns->Lookup(ctx, name, query));
    if (addrs.empty()) co_return kit::Fail(kit::Error("no address found for " + name));
    // Just the first address is used; a peer's further addresses are not tried here, unlike in
    // OpenTowards.
    co_return addrs.front();
  };
}

// The stack's handler: asks and hands over to the endpoint.
class PeerHandler final : public kit::netstack::Handler {
 public:
  // Held weakly, since the endpoint leads to the engine that is given this handler: a strong
  // pointer could close a cycle and keep both alive. Every callback therefore locks it first.
  explicit PeerHandler(std::weak_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  kit::async::Task<kit::netstack::Verdict> Prepare(kit::netstack::Transport t, Socksaddr src,
                                                   Socksaddr dst) override {
    // The lock also keeps the endpoint alive while the coroutine waits for the verdict.
    auto e = endpoint_.lock();
    if (!e) co_return kit::netstack::Verdict::kReset;
    const char* network = t == kit::netstack::Transport::kTcp ? "tcp" : "udp";
    auto st = co_await e->PrepareConnection(network, src, dst);
    // The reason for a refusal goes no further: any failed status becomes a reset.
    co_return st ? kit::netstack::Verdict::kAccept : kit::netstack::Verdict::kReset;
  }
  void NewConnection(kit::net::ConnPtr conn, const Socksaddr& src, const Socksaddr& dst) override {
    auto e = endpoint_.lock();
    if (!e) return conn->Close();
    // A reference into the endpoint, valid because e holds it for the rest of this call.
    const ContextPtr& ctx = e->Context();
    // Picked before the next line moves conn away, as the choice looks at the connection.
    const kit::async::Executor loop = adapter::LoopOf(ctx, conn.get());
    adapter::SpawnConnection(loop, e->ServeConnection(ctx, std::move(conn), src, dst));
  }
  void NewPacketFlow(kit::net::PacketConnPtr flow, const Socksaddr& src,
                     const Socksaddr& dst) override {
    auto e = endpoint_.lock();
    if (!e) return flow->Close();
    // The loop is chosen from the context alone here, with no connection passed.
    adapter::SpawnConnection(adapter::LoopOf(e->Context()),
                             e->ServePacketConnection(e->Context(), std::move(flow), src, dst));
  }

 private:
  std::weak_ptr<Endpoint> endpoint_;
};

// The dialer of the encrypted datagrams, and its own plain sockets when it has no detour.
struct PeerDialers {
  adapter::DialerPtr dialer;
  // Null when a detour is configured, as the datagrams then leave through another outbound.
  common::dialer::DefaultDialerPtr direct;
};

kit::Result<PeerDialers> DialersFor(const ContextPtr& ctx, const option::DialerOptions& options,
                                    bool domain) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options;
  // True when at least one peer is given by name, so that the dialer is built to resolve names.
  build.domain_server = domain;
  build.resolve_on_detour = true;
  PeerDialers d;
  KIT_ASSIGN_OR_RETURN(d.dialer, common::dialer::NewWithOptions(build));
  // Built from the same options as the main dialer. An error in either one fails the whole build.
  if (options.detour.empty()) {
    KIT_ASSIGN_OR_RETURN(d.direct, common::dialer::NewDefault(ctx, options));
  }
  return d;
}

// A default socket dialer bound to the interface `name`. Its UDP sockets may fragment, as the
// system's own do: a datagram larger than the tunnel's MTU leaves in fragments instead of
// failing with "message too long".
std::function<kit::Result<adapter::DialerPtr>(std::string)> InterfaceDialer(ContextPtr ctx) {
  return [ctx](std::string name) -> kit::Result<adapter::DialerPtr> {
    option::DialerOptions o;
    // Set on fresh options, so nothing else from the user's dialer settings reaches this socket.
    o.bind_interface = std::move(name);
    o.udp_fragment = true;
    KIT_ASSIGN_OR_RETURN(auto d, common::dialer::NewDefault(ctx, o));
    return adapter::DialerPtr(std::move(d));
  };
}

}  // namespace

adapter::Task<kit::Result<adapter::ConnPtr>> Dialing::Dial(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) {
  // The names are compared exactly; any network other than "tcp" and "udp" is dialed without a log
  // line.
  if (network == "tcp")
    logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound connection to ",
                         destination.ToString());
  if (network == "udp")
    logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound packet connection to ",
                         destination.ToString());
  // The opener captures this as a raw pointer, so the Dialing must outlive the returned task. The
  // tunnel is passed along just to explain lookups that time out.
  return OpenTowards<adapter::ConnPtr>(ctx, ctx_, endpoint_->Tunnel(), destination,
                                       [this, ctx, network](Socksaddr to) {
                                         return endpoint_->DialContext(ctx, network, std::move(to));
                                       });
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Dialing::Listen(ContextPtr ctx,
                                                                   Socksaddr destination) {
  logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound packet connection to ",
                       destination.ToString());
  return OpenTowards<adapter::PacketConnPtr>(
      ctx, ctx_, endpoint_->Tunnel(), destination,
      [this, ctx](Socksaddr to) { return endpoint_->ListenPacket(ctx, std::move(to)); });
}

// The engine is started twice, with false at kStart and true at kPostStart. Other stages succeed
// without doing anything, so a caller can pass them all.
kit::Status Dialing::StartStage(adapter::StartStage stage) {
  if (stage == adapter::StartStage::kStart) return endpoint_->Start(false);
  if (stage == adapter::StartStage::kPostStart) return endpoint_->Start(true);
  return kit::Ok();
}

// dialing_ is still empty after this. registry_ is read from the member ctx_, not from the moved
// parameter, so ctx_ must be declared ahead of it in the class.
Endpoint::Endpoint(ContextPtr ctx, adapter::Router* router, log::ContextLoggerPtr logger,
                   std::string tag, std::vector<std::string> deps,
                   std::vector<kit::net::Prefix> local_addresses)
    : Adapter("wireguard", std::move(tag), {"tcp", "udp"}, std::move(deps)),
      ctx_(std::move(ctx)),
      router_(router),
      registry_(adapter::RegistryOf(ctx_)),
      logger_(std::move(logger)),
      local_addresses_(std::move(local_addresses)) {}

kit::Status Endpoint::Start(adapter::StartStage stage) { return dialing_->StartStage(stage); }
// Goes through dialing_, so it needs SetDialing to have run, just as Start does.
kit::Status Endpoint::Close() { return dialing_->Engine().Close(); }

adapter::Task<kit::Result<adapter::ConnPtr>> Endpoint::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  return dialing_->Dial(std::move(ctx), std::move(network), std::move(destination));
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Endpoint::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  return dialing_->Listen(std::move(ctx), std::move(destination));
}

adapter::Task<kit::Status> Endpoint::PrepareConnection(std::string network, Socksaddr source,
                                                       Socksaddr destination) {
  // Nothing of this machine answers on the endpoint's own addresses: its loopback-only
  // services stay out of the peers' reach.
  for (const auto& p : local_addresses_)
    if (p.Contains(destination.Addr()))
      co_return kit::Fail(kit::Error("connection to the endpoint's own address refused"));
  // Admission passes without a router, but the two Serve methods then refuse the connection.
  if (router_ == nullptr) co_return kit::Ok();
  adapter::InboundContext m;
  m.inbound = Tag();
  m.inbound_type = "wireguard";
  m.network = network;
  m.source = source;
  m.destination = destination;
  co_return co_await router_->Admit(std::move(m));
}

// A plain function, not a coroutine: the log lines are written and the router is called before the
// returned task is first awaited.
adapter::Task<kit::Error> Endpoint::ServeConnection(ContextPtr ctx, adapter::ConnPtr conn,
                                                    Socksaddr source, Socksaddr destination) {
  adapter::InboundContext m;
  m.inbound = Tag();
  m.inbound_type = "wireguard";
  m.source = source;
  m.destination = destination;
  logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound connection from ", source.ToString());
  logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound connection to ",
                       destination.ToString());
  if (router_ == nullptr) {
    return adapter::RefuseConnection(std::move(conn), kit::Error("wireguard: no router"));
  }
  // conn is copied here, not moved, because ServeEntered needs it on the next line along with the
  // routing task.
  auto routed = router_->ServeConnection(std::move(ctx), conn, std::move(m));
  return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
}

// The same path as ServeConnection, for UDP flows; a change to the metadata in one usually belongs
// in the other.
adapter::Task<kit::Error> Endpoint::ServePacketConnection(ContextPtr ctx,
                                                          adapter::PacketConnPtr conn,
                                                          Socksaddr source, Socksaddr destination) {
  adapter::InboundContext m;
  m.inbound = Tag();
  m.inbound_type = "wireguard";
  m.source = source;
  m.destination = destination;
  logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound packet connection from ",
                       source.ToString());
  logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound packet connection to ",
                       destination.ToString());
  if (router_ == nullptr) {
    return adapter::RefuseConnection(std::move(conn), kit::Error("wireguard: no router"));
  }
  auto routed = router_->ServePacketConnection(std::move(ctx), conn, std::move(m));
  return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
}

// Takes its Dialing ready-made, so unlike Endpoint it can be used as soon as it is constructed.
Outbound::Outbound(std::string tag, std::vector<std::string> deps, std::unique_ptr<Dialing> dialing)
    : Adapter("wireguard", std::move(tag), {"tcp", "udp"}, std::move(deps)),
      dialing_(std::move(dialing)) {}

kit::Result<std::shared_ptr<Endpoint>> NewEndpoint(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::WireGuardEndpointOptions options) {
  // Replaced up front, since the endpoint and the Dialing call the logger without testing it.
  if (!logger) logger = log::NopFactory()->Logger();
  // With a detour the datagrams leave through another outbound, so there is no local socket to
  // bind to the port.
  if (!options.dialer.detour.empty() && options.listen_port != 0)
    return kit::Fail(kit::Error("`listen_port` is conflict with `detour`"));
  bool domain = false;
  for (const auto& p : options.peers)
    if (!IpAddr::Parse(p.address)) domain = true;
  KIT_ASSIGN_OR_RETURN(PeerDialers dialers, DialersFor(ctx, options.dialer, domain));

  // Made ahead of the engine because the engine's options need a handler that points back to it.
  auto endpoint = std::make_shared<Endpoint>(ctx, router, logger, tag,
                                             adapter::outbound::DependenciesOf(options.dialer),
                                             ToNet(options.address));
  tw::EndpointOptions eo;
  eo.context = ctx;
  eo.logger = logger;
  eo.system = options.system;
  eo.handler = std::make_shared<PeerHandler>(endpoint);
  // Zero counts as not set and gives five minutes.
  eo.udp_timeout = options.udp_timeout.count() != 0
                       ? options.udp_timeout
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultUdpTimeout);
  eo.dialer = dialers.dialer;
  eo.direct = dialers.direct;
  eo.create_dialer = InterfaceDialer(ctx);
  eo.name = options.name;
  eo.mtu = options.mtu;
  eo.address = ToNet(options.address);
  eo.private_key = options.private_key;
  eo.listen_port = options.listen_port;
  eo.resolve_peer = PeerResolver(ctx, dialers.dialer);
  for (const auto& p : options.peers) {
    tw::PeerOptions po;
    po.endpoint = Socksaddr::FromHost(p.address, p.port);
    po.public_key = p.public_key;
    po.pre_shared_key = p.pre_shared_key;
    po.allowed_ips = ToNet(p.allowed_ips);
    po.persistent_keepalive_interval = p.persistent_keepalive_interval;
    po.reserved = p.reserved.data;
    eo.peers.push_back(std::move(po));
  }
  eo.workers = options.workers;
  // On failure the half-built endpoint is dropped here and never reaches the caller.
  KIT_ASSIGN_OR_RETURN(auto engine, tw::Endpoint::New(std::move(eo)));
  // The last step that makes the endpoint usable; nothing before it may start or dial through it.
  endpoint->SetDialing(std::make_unique<Dialing>(ctx, logger, std::move(engine)));
  return endpoint;
}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::LegacyWireGuardOutboundOptions options) {
  namespace dep = experimental::deprecated;
  // Reporting does not stop the build: the outbound is still created.
  dep::Report(nullptr, dep::OptionWireGuardOutbound);
  if (options.gso) dep::Report(nullptr, dep::OptionWireGuardGSO);
  if (!logger) logger = log::NopFactory()->Logger();
  if (!options.dialer.detour.empty() && options.gso)
    return kit::Fail(kit::Error("gso is conflict with detour"));
  // The single server counts even when a peer list is given and that server is not used as a peer.
  bool domain = options.server.ServerIsDomain();
  for (const auto& p : options.peers) domain = domain || p.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(PeerDialers dialers, DialersFor(ctx, options.dialer, domain));

  // No handler, UDP timeout, listen port or keepalive is set, so those keep the defaults of
  // EndpointOptions and PeerOptions. This form dials out and routes nothing that comes in.
  tw::EndpointOptions eo;
  eo.context = ctx;
  eo.logger = logger;
  eo.system = options.system_interface;
  eo.dialer = dialers.dialer;
  eo.direct = dialers.direct;
  eo.create_dialer = InterfaceDialer(ctx);
  eo.name = options.interface_name;
  eo.mtu = options.mtu;
  eo.address = ToNet(options.local_address);
  eo.private_key = options.private_key;
  eo.resolve_peer = PeerResolver(ctx, dialers.dialer);
  for (const auto& p : options.peers) {
    tw::PeerOptions po;
    po.endpoint = p.server.Build();
    po.public_key = p.public_key;
    po.pre_shared_key = p.pre_shared_key;
    po.allowed_ips = ToNet(p.allowed_ips);
    po.reserved = p.reserved.data;
    eo.peers.push_back(std::move(po));
  }
  // The single-server fields make one peer only when the list is empty; with a list they are not
  // merged into it.
  if (options.peers.empty()) {
    tw::PeerOptions po;
    po.endpoint = options.server.Build();
    po.public_key = options.peer_public_key;
    po.pre_shared_key = options.pre_shared_key;
    // Both default routes, so that this sole peer takes every IPv4 and IPv6 destination. The
    // literals always parse, which is why the results are dereferenced unchecked.
    po.allowed_ips = {*kit::net::Prefix::Parse("0.0.0.0/0"), *kit::net::Prefix::Parse("::/0")};
    po.reserved = options.reserved.data;
    eo.peers.push_back(std::move(po));
  }
  eo.workers = options.workers;
  KIT_ASSIGN_OR_RETURN(auto engine, tw::Endpoint::New(std::move(eo)));
  return std::make_shared<Outbound>(std::move(tag),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::make_unique<Dialing>(ctx, logger, std::move(engine)));
}

// The same type name is used below for the older outbound; the two do not clash, as they go into
// separate registries.
void RegisterEndpoint(adapter::endpoint::Registry& registry) {
  adapter::endpoint::Register<option::WireGuardEndpointOptions>(registry, "wireguard", NewEndpoint);
}

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::LegacyWireGuardOutboundOptions>(registry, "wireguard",
                                                                      NewOutbound);
}

}  // namespace pelorix::protocol::wireguard
