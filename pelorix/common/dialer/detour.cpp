// The detour dialer, the resolving dialer, the default-outbound dialer and the chain builder.
#include <mutex>

#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::common::dialer {

// A reference to an object that is not destroyed, so it can still be used during program exit.
const kit::Error& ErrMissingDomainResolver =
    *new kit::Error("missing domain resolver for domain server address");

namespace {

// The detour tags a dial has passed through, so that a loop of detours fails instead of
// recursing for ever.
struct DetourChain {
  // In the order the dial entered them, outermost first.
  std::vector<std::string> tags;
};

// Returns a child context with the tag added and leaves the caller's context as it was, so dials
// that branch off the same context do not see each other's tags. With "a" and "b" already entered,
// entering "a" again fails with "detour loop: a -> b -> a".
kit::Result<ContextPtr> EnterDetour(const ContextPtr& ctx, const std::string& tag) {
  ContextPtr base = ctx ? ctx : kit::async::Context::Background();
  DetourChain chain;
  // Copied, because the stored chain belongs to the parent context and other dials may be reading
  // it.
  if (const auto* c = base->Value<DetourChain>()) chain = *c;
  for (const auto& t : chain.tags) {
    if (t == tag) {
      std::string path;
      for (const auto& x : chain.tags) path += x + " -> ";
      return kit::Fail(kit::Error("detour loop: " + path + tag));
    }
  }
  chain.tags.push_back(tag);
  return kit::async::WithValue(base, std::move(chain));
}

}  // namespace

// Shared with running dials, which hold their own pointer to it and so may outlast the
// DetourDialer.
struct DetourDialer::State {
  std::weak_ptr<adapter::OutboundManager> manager;  // the instance owns it
  std::string detour;
  // Lets the detour lead to an empty direct outbound, which is otherwise an error.
  bool legacy = false;
  std::once_flag once;
  adapter::OutboundPtr outbound;
  kit::Error err;

  // The first call settles the result for good, a failure included: an outbound registered
  // afterwards is not noticed. So it must not run before the outbounds are in place. call_once
  // also makes concurrent first dials wait, which is why err and outbound can be read below
  // without a lock.
  kit::Result<adapter::OutboundPtr> Lookup() {
    std::call_once(once, [this] {
      // A manager that is already gone gives the same "not found" error as an unknown tag.
      auto outbounds = manager.lock();
      auto [out, found] = outbounds ? outbounds->Outbound(detour)
                                    : std::pair<adapter::OutboundPtr, bool>{nullptr, false};
      if (!found || !out) {
        err = kit::Error("outbound detour not found: " + detour);
        return;
      }
      if (!legacy) {
        if (auto* direct = dynamic_cast<DirectDialer*>(out.get()); direct && direct->IsEmpty()) {
          err = kit::Error("detour to an empty direct outbound makes no sense");
          return;
        }
      }
      // Held strongly from here on, so the outbound lives at least as long as this state.
      outbound = std::move(out);
    });
    if (!err.Empty()) return kit::Fail(err);
    return outbound;
  }
};

// Stores the tag without looking it up, so a detour can name an outbound that is created later.
DetourDialer::DetourDialer(std::weak_ptr<adapter::OutboundManager> manager, std::string detour,
                           bool legacy_dns_dialer)
    : state_(std::make_shared<State>()) {
  state_->manager = std::move(manager);
  state_->detour = std::move(detour);
  state_->legacy = legacy_dns_dialer;
}
DetourDialer::~DetourDialer() = default;

kit::Result<adapter::OutboundPtr> DetourDialer::GetDialer() { return state_->Lookup(); }

// The lookup comes first, so a missing outbound is reported before a loop. The outbound gets the
// extended context; if its own dialer is again a detour, that one sees the tags entered so far and
// can detect the loop.
Task<kit::Result<ConnPtr>> DetourDialer::DialContext(ContextPtr ctx, std::string network,
                                                     Socksaddr destination) {
  // Keeps the state alive in the coroutine while the dial is suspended, even if the dialer is
  // dropped meanwhile.
  auto state = state_;
  KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr out, state->Lookup());
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr inner, EnterDetour(ctx, state->detour));
  co_return co_await out->DialContext(inner, network, destination);
}

Task<kit::Result<PacketConnPtr>> DetourDialer::ListenPacket(ContextPtr ctx,
                                                            Socksaddr destination) {
  auto state = state_;
  KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr out, state->Lookup());
  KIT_CO_ASSIGN_OR_RETURN(ContextPtr inner, EnterDetour(ctx, state->detour));
  co_return co_await out->ListenPacket(inner, destination);
}

// Performs the lookup if no dial has done so yet, with its lasting result. The raw pointer stays
// valid as long as the state does, and is null when the lookup failed.
Dialer* DetourDialer::Upstream() {
  auto r = state_->Lookup();
  return r ? r->get() : nullptr;
}

std::shared_ptr<DetourDialer> NewDetour(std::weak_ptr<adapter::OutboundManager> manager,
                                        std::string tag, bool legacy_dns_dialer) {
  return std::make_shared<DetourDialer>(std::move(manager), std::move(tag), legacy_dns_dialer);
}

// Follows the wrappers down to the first detour and forces its lookup, so that a wrong tag fails
// here and not at the first dial. Detours behind that one are not visited. A chain without a
// detour succeeds. Call it once the outbounds are registered, because the lookup is not repeated.
kit::Status InitializeDetour(Dialer* dialer) {
  // The limit of 16 steps ends the walk even if the dialers form a circle.
  for (int depth = 0; dialer && depth < 16; ++depth) {
    if (auto* detour = dynamic_cast<DetourDialer*>(dialer)) {
      auto r = detour->GetDialer();
      if (!r) return kit::Fail(r.error());
      return kit::Ok();
    }
    auto* up = dynamic_cast<UpstreamDialer*>(dialer);
    if (!up) break;
    dialer = up->Upstream();
  }
  return kit::Ok();
}

// Answers false only when an outbound was reached and lacks the network. A chain that ends without
// one, or is longer than 16 steps, counts as carrying it.
bool CarriesNetwork(Dialer* dialer, std::string_view network) {
  for (int depth = 0; dialer && depth < 16; ++depth) {
    if (auto* out = dynamic_cast<adapter::Outbound*>(dialer)) {
      return adapter::HasNetwork(*out, network);
    }
    if (auto* detour = dynamic_cast<DetourDialer*>(dialer)) {
      auto r = detour->GetDialer();
      // A failed lookup counts as carrying the network; the dial itself then returns the error.
      return !r || adapter::HasNetwork(**r, network);
    }
    auto* up = dynamic_cast<UpstreamDialer*>(dialer);
    if (!up) break;
    dialer = up->Upstream();
  }
  return true;
}

namespace {

// Resolves a domain destination and dials the resulting addresses through the base dialer; IP
// destinations go to the base as they are. The work is done on a shared State, so a running dial
// does not depend on the dialer object.
class ResolveDialerImpl : public ResolveDialer {
 public:
  struct State {
    // The instance owns these.
    std::weak_ptr<adapter::DNSTransportManager> transports;
    std::weak_ptr<adapter::DNSRouter> router;
    DialerPtr base;
    bool parallel = false;
    std::string server;
    std::once_flag once;
    kit::Error err;
    adapter::DNSQueryOptions options;
    std::chrono::nanoseconds fallback_delay{0};

    // Has to succeed before Resolve copies the options, since it may still fill in their
    // transport. With no server name, or a transport set at build time, there is nothing to do. As
    // with a detour, the first outcome is final.
    kit::Status Lookup() {
      std::call_once(once, [this] {
        // Looked up at the first dial when the server was not known yet at build time.
        if (server.empty() || options.transport) return;
        auto manager = transports.lock();
        auto [t, found] = manager ? manager->Transport(server)
                                  : std::pair<adapter::DNSTransportPtr, bool>{nullptr, false};
        if (!found || !t) {
          err = kit::Error("domain resolver not found: " + server);
          return;
        }
        options.transport = t;
      });
      if (!err.Empty()) return kit::Fail(err);
      return kit::Ok();
    }
  };
  using StatePtr = std::shared_ptr<State>;

  explicit ResolveDialerImpl(StatePtr state) : state_(std::move(state)) {}

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    auto st = state_;
    // Done for IP destinations too, so an unknown resolver fails these dials as well.
    KIT_CO_TRY(st->Lookup());
    if (!destination.IsFqdn()) {
      co_return co_await st->base->DialContext(ctx, network, destination);
    }
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(st, ctx, destination));
    InterfaceStrategy none;
    none.fallback_delay = st->fallback_delay;
    if (st->parallel) {
      // Only kPreferIPv6 turns this on; any other strategy, or none, passes false.
      const bool prefer6 = st->options.strategy == static_cast<uint8_t>(
                                                       option::DomainStrategy::kPreferIPv6);
      co_return co_await DialParallelNetwork(ctx, st->base.get(), network, destination,
                                             addresses, prefer6, none);
    }
    // The fallback delay is left out here; on this path only the parallel dial receives it.
    InterfaceStrategy plain;
    co_return co_await DialSerialNetwork(ctx, st->base.get(), network, destination, addresses,
                                         plain);
  }

  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    auto st = state_;
    KIT_CO_TRY(st->Lookup());
    if (!destination.IsFqdn()) co_return co_await st->base->ListenPacket(ctx, destination);
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(st, ctx, destination));
    InterfaceStrategy plain;
    KIT_CO_ASSIGN_OR_RETURN(
        ListenResult r,
        co_await ListenSerialNetworkPacket(ctx, st->base.get(), destination, addresses, plain));
    // The socket was opened for one of the resolved addresses while the caller knows the domain,
    // so the result is wrapped to map between the two.
    co_return Translate(std::move(r), destination);
  }

  // Does not run Lookup: if the server was left to be found at the first dial, the transport can
  // still be empty here.
  adapter::DNSQueryOptions QueryOptions() const override { return state_->options; }
  Dialer* Upstream() override { return state_->base.get(); }

 protected:
  // Static, with the state passed by value, so the coroutine owns what it needs and does not touch
  // the dialer object.
  static Task<kit::Result<std::vector<IpAddr>>> Resolve(StatePtr st, ContextPtr ctx,
                                                        Socksaddr destination) {
    auto router = st->router.lock();
    if (!router) co_return kit::Fail(kit::Error("missing DNS router"));
    // The resolver's own dials are not the destination's: a guard against local destinations
    // stays with the dial.
    ContextPtr base = WithoutLocalPeerGuard(ctx ? ctx : kit::async::Context::Background());
    // Lookups made for a dial are logged at debug level at most.
    ContextPtr quiet = adapter::WithLogContext(
        base, log::ContextWithOverrideLevel(adapter::LogContextFrom(base), log::kLevelDebug));
    adapter::DNSQueryOptions options = st->options;
    co_return co_await router->Lookup(quiet, destination.Fqdn(), options);
  }
  // Only the address changes: for example.org:443 resolved to some address, the target is that
  // address with port 443.
  static PacketConnPtr Translate(ListenResult r, const Socksaddr& destination) {
    Socksaddr target(r.address, destination.Port());
    return NewTranslatingPacketConn(std::move(r.conn), destination, target,
                                    TranslateMode::kAddressTwoWay);
  }

  StatePtr state_;
};

// Used when the base can choose interfaces. It offers the same interface itself, so a caller's
// interface strategy gets through the resolving layer to the base.
class ResolveParallelDialer final : public ResolveDialerImpl, public ParallelInterfaceDialer {
 public:
  ResolveParallelDialer(StatePtr state, ParallelInterfaceDialer* base)
      : ResolveDialerImpl(std::move(state)), base_(base) {}

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    return ResolveDialerImpl::DialContext(std::move(ctx), std::move(network),
                                          std::move(destination));
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    return ResolveDialerImpl::ListenPacket(std::move(ctx), std::move(destination));
  }

  Task<kit::Result<ConnPtr>> DialParallelInterface(ContextPtr ctx, std::string network,
                                                   Socksaddr destination,
                                                   InterfaceStrategy strategy) override {
    auto st = state_;
    // Points into st->base, which the copied state keeps alive for the whole dial.
    auto* base = base_;
    KIT_CO_TRY(st->Lookup());
    if (!destination.IsFqdn()) {
      co_return co_await base->DialParallelInterface(ctx, network, destination, strategy);
    }
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(st, ctx, destination));
    // The caller's delay wins and zero means unset: with 300 ms on the dialer, a strategy of 0
    // becomes 300 ms and one of 100 ms stays.
    if (strategy.fallback_delay.count() == 0) strategy.fallback_delay = st->fallback_delay;
    if (st->parallel) {
      const bool prefer6 = st->options.strategy == static_cast<uint8_t>(
                                                       option::DomainStrategy::kPreferIPv6);
      co_return co_await DialParallelNetwork(ctx, st->base.get(), network, destination,
                                             addresses, prefer6, strategy);
    }
    // The serial dial gets the caller's strategy too, unlike DialContext, which passes an empty
    // one.
    co_return co_await DialSerialNetwork(ctx, st->base.get(), network, destination, addresses,
                                         strategy);
  }

  Task<kit::Result<PacketConnPtr>> ListenSerialInterfacePacket(
      ContextPtr ctx, Socksaddr destination, InterfaceStrategy strategy) override {
    auto st = state_;
    auto* base = base_;
    KIT_CO_TRY(st->Lookup());
    if (!destination.IsFqdn()) {
      co_return co_await base->ListenSerialInterfacePacket(ctx, destination, strategy);
    }
    KIT_CO_ASSIGN_OR_RETURN(auto addresses, co_await Resolve(st, ctx, destination));
    if (strategy.fallback_delay.count() == 0) strategy.fallback_delay = st->fallback_delay;
    KIT_CO_ASSIGN_OR_RETURN(
        ListenResult r, co_await ListenSerialNetworkPacket(ctx, st->base.get(), destination,
                                                           addresses, strategy));
    co_return Translate(std::move(r), destination);
  }

 private:
  // The same object as state_->base seen through its other interface; state_ owns it.
  ParallelInterfaceDialer* base_;
};

// Asks the manager for the default outbound at each dial, so a changed default applies from the
// next dial on.
class DefaultOutboundDialer final : public Dialer, public UpstreamDialer {
 public:
  explicit DefaultOutboundDialer(std::weak_ptr<adapter::OutboundManager> manager)
      : manager_(std::move(manager)) {}
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override {
    // This strong reference keeps the outbound alive until the dial is finished, even if the
    // default changes meanwhile.
    adapter::OutboundPtr out = DefaultOutbound();
    if (!out) co_return kit::Fail(kit::Error("missing default outbound"));
    co_return co_await out->DialContext(ctx, network, destination);
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    adapter::OutboundPtr out = DefaultOutbound();
    if (!out) co_return kit::Fail(kit::Error("missing default outbound"));
    co_return co_await out->ListenPacket(ctx, destination);
  }
  // The strong reference ends with this call, so the pointer is good only while something else,
  // such as the manager, holds the outbound. Null when there is no default.
  Dialer* Upstream() override { return DefaultOutbound().get(); }

 private:
  adapter::OutboundPtr DefaultOutbound() const {
    auto manager = manager_.lock();
    return manager ? manager->Default() : nullptr;
  }
  std::weak_ptr<adapter::OutboundManager> manager_;  // the instance owns it
};

}  // namespace

// Takes weak references to the services and does not look the server up, so an unknown name shows
// at the first dial.
std::shared_ptr<ResolveDialer> NewResolveDialer(ContextPtr ctx, DialerPtr base, bool parallel,
                                                std::string server,
                                                adapter::DNSQueryOptions query_options,
                                                std::chrono::nanoseconds fallback_delay) {
  auto st = std::make_shared<ResolveDialerImpl::State>();
  st->transports = adapter::ServicesOf(ctx)->dns_transports;
  st->router = adapter::ServicesOf(ctx)->dns_router;
  st->parallel = parallel;
  st->server = std::move(server);
  st->options = query_options;
  st->fallback_delay = fallback_delay;
  st->base = std::move(base);
  // The kind of base decides the wrapper. The cast pointer remains valid after the state is moved,
  // because the base object itself stays where it is.
  if (auto* pi = dynamic_cast<ParallelInterfaceDialer*>(st->base.get())) {
    return std::make_shared<ResolveParallelDialer>(std::move(st), pi);
  }
  return std::make_shared<ResolveDialerImpl>(std::move(st));
}

DialerPtr NewDefaultOutbound(ContextPtr ctx) {
  return std::make_shared<DefaultOutboundDialer>(adapter::ServicesOf(ctx)->outbounds);
}

// Builds the chain from the inside out: first a detour or a default dialer, then, if the server
// address may be a domain, a resolving dialer around it. The resolver comes from the dialer's own
// options, else from the route's default, else from the transport list.
kit::Result<DialerPtr> NewWithOptions(DialerBuildOptions o) {
  const auto& d = o.dialer_options;
  DialerPtr base;
  if (!d.detour.empty()) {
    auto manager = adapter::ServicesOf(o.context)->outbounds.lock();
    if (!manager) return kit::Fail(kit::Error("missing outbound manager"));
    base = NewDetour(manager, d.detour, o.legacy_dns_detour);
  } else {
    KIT_ASSIGN_OR_RETURN(base, NewDefault(o.context, d));
  }
  if (!o.domain_server) return base;
  const bool has_server = d.domain_resolver && !d.domain_resolver->server.empty();
  // Over a detour the domain is passed on unresolved, unless the caller asks for resolving or the
  // options name a resolver.
  if (!d.detour.empty() && !o.resolve_on_detour && !has_server) return base;

  auto transports = adapter::ServicesOf(o.context)->dns_transports.lock();
  auto notes = adapter::ServicesOf(o.context)->deprecated.lock();
  adapter::DNSQueryOptions query;
  std::string server;
  std::chrono::nanoseconds delay{0};
  if (has_server) {
    const auto& r = *d.domain_resolver;
    // For a DNS server the transport is not looked up yet; its name goes into the state, and the
    // first dial finds it. Other dialers need the transport to exist now.
    if (!o.for_dns_server) {
      auto [t, found] = transports ? transports->Transport(r.server)
                                   : std::pair<adapter::DNSTransportPtr, bool>{nullptr, false};
      if (!found || !t) return kit::Fail(kit::Error("domain resolver not found: " + r.server));
      query.transport = t;
    }
    // The resolver's own strategy wins. The dialer's older `domain_strategy` fills in only when
    // that is kAsIs, and its use is reported as deprecated.
    if (r.strategy != option::DomainStrategy::kAsIs) {
      query.strategy = static_cast<uint8_t>(r.strategy);
    } else if (d.domain_strategy != option::DomainStrategy::kAsIs) {
      query.strategy = static_cast<uint8_t>(d.domain_strategy);
      experimental::deprecated::Report(notes.get(),
                                       experimental::deprecated::OptionLegacyDomainStrategyOptions);
    }
    query.disable_cache = r.disable_cache;
    query.rewrite_ttl = r.rewrite_ttl;
    // A subnet that is absent, invalid or unparsable is left unset without an error.
    if (r.client_subnet && r.client_subnet->value.IsValid()) {
      auto p = kit::net::Prefix::Parse(r.client_subnet->value.String());
      if (p) query.client_subnet = *p;
    }
    server = r.server;
    delay = d.fallback_delay;
  } else if (o.for_dns_server) {
    return kit::Fail(ErrMissingDomainResolver);
  } else {
    auto network = adapter::ServicesOf(o.context)->network.lock();
    const adapter::NetworkOptions defaults = network ? network->DefaultOptions()
                                                     : adapter::NetworkOptions{};
    if (!defaults.domain_resolver.empty()) {
      // The route's `default_domain_resolver`.
      auto [t, found] = transports ? transports->Transport(defaults.domain_resolver)
                                   : std::pair<adapter::DNSTransportPtr, bool>{nullptr, false};
      if (!found || !t) {
        return kit::Fail(kit::Error("default domain resolver not found: " +
                                    defaults.domain_resolver));
      }
      // The whole set is assigned before the transport; the other way round would overwrite the
      // transport just found.
      query = defaults.domain_resolve_options;
      query.transport = t;
      delay = d.fallback_delay;
    } else if (transports && transports->Transports().size() < 2) {
      auto def = transports->Default();
      query.transport = def;
    } else {
      // With two or more transports and no resolver named, the query keeps an empty transport and
      // the use is reported as deprecated.
      experimental::deprecated::Report(notes.get(),
                                       experimental::deprecated::OptionMissingDomainResolver);
    }
    // Here `domain_strategy` replaces a strategy from the route's default options, the reverse of
    // the order used with `domain_resolver` above.
    if (d.domain_strategy != option::DomainStrategy::kAsIs) {
      query.strategy = static_cast<uint8_t>(d.domain_strategy);
      experimental::deprecated::Report(notes.get(),
                                       experimental::deprecated::OptionLegacyDomainStrategyOptions);
    }
  }
  // With fast open, DialPlain returns before it has connected, so racing several addresses would
  // not show which one answers. Dials over a detour also try the addresses serially.
  const bool parallel = d.detour.empty() && !d.tcp_fast_open;
  return std::static_pointer_cast<Dialer>(
      NewResolveDialer(o.context, std::move(base), parallel, server, query, delay));
}

kit::Result<DialerPtr> New(ContextPtr ctx, const option::DialerOptions& options,
                           bool domain_server) {
  DialerBuildOptions o;
  o.context = std::move(ctx);
  o.dialer_options = options;
  o.domain_server = domain_server;
  return NewWithOptions(std::move(o));
}

}  // namespace pelorix::common::dialer
