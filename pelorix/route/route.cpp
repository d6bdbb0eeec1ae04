// The routing entries: detour, reserved names, the rule engine's decision, trackers, and the
// outbound or connection manager that serves the connection on.
#include <type_traits>

#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/mux/mux_destination.h"
#include "pelorix/route/cached.h"
#include "pelorix/route/router.h"
#include "pelorix/route/rule/action.h"

namespace pelorix::route {

namespace {

struct ReservedName {
  std::string_view name;
  std::string_view message;
};

// The multiplex protocol's own stream destination, then the legacy and UDP-over-TCP names.
constexpr ReservedName kReserved[] = {
    {common::mux::kMuxDestination,
     "global multiplex is deprecated since Pelorix v1.7.0, enable multiplex in Inbound fields "
     "instead."},
    {"v1.mux.cool", "global multiplex (v2ray legacy) not supported since Pelorix v1.7.0."},
    {"sp.udp-over-tcp.arpa", "global UoT (legacy) not supported since Pelorix v1.7.0."},
    {"sp.v2.udp-over-tcp.arpa", "global UoT not supported since Pelorix v1.7.0."},
};

// The inbound that a detour names, after the checks both entries share: no loop back to the
// inbound the connection came from, and the inbound exists.
kit::Result<adapter::InboundPtr> DetourInbound(adapter::InboundManager* inbounds,
                                               const InboundContext& md) {
  if (md.last_inbound == md.inbound_detour) {
    return kit::Fail(kit::Error("routing loop on detour: " + md.inbound_detour));
  }
  if (inbounds) {
    auto [in, found] = inbounds->Get(md.inbound_detour);
    if (found && in) return in;
  }
  return kit::Fail(kit::Error("inbound detour not found: " + md.inbound_detour));
}

// Rewrites the metadata for the detour inbound, which routes the connection again as its own.
void EnterDetour(InboundContext& md) {
  md.last_inbound = md.inbound;
  md.inbound = md.inbound_detour;
  md.inbound_detour.clear();
}

// The error for a stream to one of the reserved destination names, none otherwise.
kit::Error ReservedNameError(const kit::net::Socksaddr& destination) {
  if (destination.IsIp()) return {};
  const std::string& fqdn = destination.Fqdn();
  for (const auto& r : kReserved) {
    if (fqdn == r.name) return kit::Error(std::string(r.message));
  }
  return {};
}

// The outbound of a "route" action, or the default one without a selected route, checked for
// `network` ("tcp" or "udp"). Only streams name the default outbound in the network error.
kit::Result<adapter::OutboundPtr> ChooseOutbound(adapter::OutboundManager* outbounds,
                                                 const rule::RuleActionRoute* route,
                                                 std::string_view network) {
  const bool stream = network == "tcp";
  const std::string upper = stream ? "TCP" : "UDP";
  adapter::OutboundPtr outbound;
  if (route) {
    if (outbounds) {
      auto [o, found] = outbounds->Outbound(route->outbound);
      if (found) outbound = o;
    }
    if (!outbound) return kit::Fail(kit::Error("outbound not found: " + route->outbound));
    if (!adapter::HasNetwork(*outbound, network)) {
      return kit::Fail(kit::Error(upper + " is not supported by outbound: " + outbound->Tag()));
    }
    return outbound;
  }
  if (outbounds) outbound = outbounds->Default();
  if (!outbound) return kit::Fail(kit::Error("missing default outbound"));
  if (!adapter::HasNetwork(*outbound, network)) {
    return kit::Fail(kit::Error(
        upper +
        (stream ? " is not supported by default outbound: " : " is not supported by outbound: ") +
        outbound->Tag()));
  }
  return outbound;
}

// The closing step of a failed (or ended) stream: fail the handshake when there is an error,
// else close; how it ended.
Task<kit::Error> CloseOnError(ConnPtr conn, kit::Error err) {
  if (!err.Empty()) co_return co_await kit::net::FailHandshake(conn, std::move(err));
  conn->Close();
  co_return kit::Error();
}

// What a matched rule asks for: the route to take (none: the default outbound), a rejection,
// or DNS hijacking.
struct Decision {
  const rule::RuleActionRoute* route = nullptr;
  kit::Error reject;
  bool hijack_dns = false;
};

Decision Decide(const adapter::Rule* rule, const ContextPtr& ctx) {
  Decision d;
  if (!rule) return d;
  const adapter::RuleAction* action = rule->Action();
  switch (action->Kind()) {
    case adapter::RuleActionKind::kRoute:
      d.route = static_cast<const rule::RuleActionRoute*>(action);
      break;
    case adapter::RuleActionKind::kReject:
      d.reject = static_cast<const rule::RuleActionReject&>(*action).Error(ctx);
      break;
    case adapter::RuleActionKind::kHijackDNS:
      d.hijack_dns = true;
      break;
    default:
      break;
  }
  return d;
}

}  // namespace

bool IsClosedOrRejected(const kit::Error& err) {
  return kit::IsOrdinaryEnding(err) || rule::AsRejected(err) != nullptr;
}

namespace {

// What differs between a stream and a packet flow on its way through the router; the steps
// themselves are one body (Router::route and its callers).
struct StreamFlow {
  using Ptr = ConnPtr;
  using Handler = adapter::ConnectionHandlerEx;
  static constexpr std::string_view kNetwork = "tcp";
  static constexpr std::string_view kNotInjectable = "inbound detour is not TCP injectable: ";
  // Only streams may name the multiplex and UDP-over-TCP destinations.
  static constexpr bool kCheckReservedNames = true;
  // A stream is refused the host's own addresses as a whole, before its client hears anything.
  static constexpr bool kRefuseHostFirst = true;

  static Task<kit::Error> Hand(Handler* h, ContextPtr ctx, Ptr conn, InboundContext md) {
    return h->ServeConnection(std::move(ctx), std::move(conn), std::move(md));
  }
  // The bytes the sniffers read go out first.
  static Ptr Replay(Ptr conn, Router::MatchResult& m, const InboundContext&) {
    return NewCachedConn(std::move(conn), std::move(m.buffers));
  }
  static Ptr Track(adapter::ConnectionTracker& t, const ContextPtr& ctx, Ptr conn,
                   const InboundContext& md, const adapter::Rule* rule,
                   const adapter::Outbound& outbound) {
    return t.RoutedConnection(ctx, std::move(conn), md, rule, outbound);
  }
  // After tracking: nothing for streams.
  static Ptr Finish(Ptr conn, const InboundContext&) { return conn; }
  static Task<kit::Error> Manage(adapter::ConnectionManager& m, ContextPtr ctx,
                                 adapter::OutboundPtr o, Ptr conn, InboundContext md) {
    return m.ServeConnection(std::move(ctx), std::move(o), std::move(conn), std::move(md));
  }
  // Serves DNS on the stream, then closes it (failing the handshake on an error); `ended` is
  // how it ended.
  static Task<kit::Status> HijackDNS(DNSHijacker* hijacker, ContextPtr ctx, Ptr conn,
                                     Router::MatchResult& m, const InboundContext& md,
                                     kit::Error& ended) {
    conn = NewCachedConn(std::move(conn), std::move(m.buffers));
    kit::Error err;
    if (!hijacker) {
      err = kit::Error("missing DNS router");
    } else {
      auto st = co_await hijacker->HijackStream(ctx, conn, md);
      if (!st) err = st.error();
    }
    ended = co_await CloseOnError(conn, err);
    co_return kit::Ok();
  }
  static Task<kit::Error> Fail(Ptr conn, kit::Error err) {
    co_return co_await CloseOnError(std::move(conn), std::move(err));
  }
};

struct PacketFlow {
  using Ptr = PacketConnPtr;
  using Handler = adapter::PacketConnectionHandlerEx;
  static constexpr std::string_view kNetwork = "udp";
  static constexpr std::string_view kNotInjectable = "inbound detour is not UDP injectable: ";
  static constexpr bool kCheckReservedNames = false;
  // Datagrams to the host's own addresses are dropped one by one, the flow goes on.
  static constexpr bool kRefuseHostFirst = false;

  static Task<kit::Error> Hand(Handler* h, ContextPtr ctx, Ptr conn, InboundContext md) {
    return h->ServePacketConnection(std::move(ctx), std::move(conn), std::move(md));
  }
  static Ptr Replay(Ptr conn, Router::MatchResult& m, const InboundContext&) {
    return NewCachedPacketConn(std::move(conn), std::move(m.packets));
  }
  static Ptr Track(adapter::ConnectionTracker& t, const ContextPtr& ctx, Ptr conn,
                   const InboundContext& md, const adapter::Rule* rule,
                   const adapter::Outbound& outbound) {
    return t.RoutedPacketConnection(ctx, std::move(conn), md, rule, outbound);
  }
  // Replies from a fake address's real destination go back as from the fake one.
  static Ptr Finish(Ptr conn, const InboundContext& md) {
    if (!md.fake_ip) return conn;
    return NewFakeIPPacketConn(std::move(conn), md.origin_destination, md.destination);
  }
  static Task<kit::Error> Manage(adapter::ConnectionManager& m, ContextPtr ctx,
                                 adapter::OutboundPtr o, Ptr conn, InboundContext md) {
    return m.ServePacketConnection(std::move(ctx), std::move(o), std::move(conn), std::move(md));
  }
  // The hijacker serves the flow to its end; a failure is the router's to log and close.
  static Task<kit::Status> HijackDNS(DNSHijacker* hijacker, ContextPtr ctx, Ptr conn,
                                     Router::MatchResult& m, const InboundContext& md,
                                     kit::Error& ended) {
    if (!hijacker) co_return kit::Fail(kit::Error("missing DNS router"));
    KIT_CO_TRY(co_await hijacker->HijackPacket(ctx, conn, std::move(m.packets), md));
    ended = kit::Error();
    co_return kit::Ok();
  }
  static Task<kit::Error> Fail(Ptr conn, kit::Error err) {
    conn->Close();
    co_return err;
  }
};

}  // namespace

template <class Flow>
Task<kit::Status> Router::route(ContextPtr ctx, typename Flow::Ptr conn, InboundContext md,
                                kit::Error& ended, HandOff& next) {
  if (!md.inbound_detour.empty()) {
    auto detour = DetourInbound(services_->inbounds.lock().get(), md);
    if (!detour) co_return kit::Fail(detour.error());
    auto* injectable = dynamic_cast<typename Flow::Handler*>(detour->get());
    if (!injectable) {
      co_return kit::Fail(kit::Error(std::string(Flow::kNotInjectable) + md.inbound_detour));
    }
    EnterDetour(md);
    next.serve.emplace(Flow::Hand(injectable, std::move(ctx), std::move(conn), std::move(md)));
    next.hold = std::move(*detour);
    co_return kit::Ok();
  }
  md.network = std::string(Flow::kNetwork);
  if constexpr (Flow::kCheckReservedNames) {
    if (kit::Error reserved = ReservedNameError(md.destination); !reserved.Empty()) {
      co_return kit::Fail(reserved);
    }
  }
  if constexpr (Flow::kRefuseHostFirst) {
    // A peer outside this host asking for one of the host's own addresses is refused before
    // anything answers it; the direct dial refuses the same for names and datagrams.
    if (md.destination.IsIp()) {
      KIT_CO_TRY(common::dialer::CheckPeerDestination(md.source.Addr(), md.destination.Addr()));
    }
  }
  // Every kit::net connection honours read deadlines itself, so no deadline wrapper is needed.
  ConnPtr stream;
  PacketConnPtr packet;
  if constexpr (std::is_same_v<Flow, StreamFlow>) {
    stream = conn;
  } else {
    packet = conn;
  }
  MatchResult m = co_await matchRule(ctx, md, false, std::move(stream), std::move(packet));
  if (!m.error.Empty()) co_return kit::Fail(m.error);

  Decision d = Decide(m.rule.get(), ctx);
  if (!d.reject.Empty()) co_return kit::Fail(d.reject);
  if (d.hijack_dns) {
    co_return co_await Flow::HijackDNS(hijacker_.get(), ctx, std::move(conn), m, md, ended);
  }
  auto chosen = ChooseOutbound(services_->outbounds.lock().get(), d.route, Flow::kNetwork);
  if (!chosen) co_return kit::Fail(chosen.error());
  adapter::OutboundPtr outbound = std::move(*chosen);
  md.outbound = outbound->Tag();
  conn = Flow::Replay(std::move(conn), m, md);
  for (const auto& t : trackers_) {
    conn = Flow::Track(*t, ctx, std::move(conn), md, m.rule.get(), *outbound);
  }
  conn = Flow::Finish(std::move(conn), md);
  if (auto* handler = dynamic_cast<typename Flow::Handler*>(outbound.get())) {
    next.serve.emplace(Flow::Hand(handler, std::move(ctx), std::move(conn), std::move(md)));
  } else if (auto manager = services_->connection_manager.lock()) {
    next.serve.emplace(
        Flow::Manage(*manager, std::move(ctx), outbound, std::move(conn), std::move(md)));
    next.hold_manager = std::move(manager);
  } else {
    co_return kit::Fail(kit::Error("missing connection manager"));
  }
  next.hold = std::move(outbound);
  co_return kit::Ok();
}

template <class Flow>
Task<kit::Error> Router::serve(std::shared_ptr<Router> self, ContextPtr ctx,
                               typename Flow::Ptr conn, std::unique_ptr<InboundContext> md) {
  // `self` keeps the router, and `rules` its rules, for as long as this routes.
  auto rules = UseRules();
  if (!rules) {
    conn->Close();
    co_return kit::Error::Wrap(kit::ErrClosed, "router");
  }
  kit::Error ended;
  HandOff next;
  auto st = co_await route<Flow>(ctx, conn, std::move(*md), ended, next);
  md.reset();
  rules.reset();
  if (!st) {
    kit::Error err = st.error();
    LogRouteError(ctx, err);
    co_return co_await Flow::Fail(std::move(conn), std::move(err));
  }
  if (!next.serve) co_return ended;
  // The routing is over and the router is not touched again: from here on this frame holds
  // only the task it awaits and what that goes through, not the router.
  ctx.reset();
  conn.reset();
  self.reset();
  co_return co_await std::move(*next.serve);
}

void Router::LogRouteError(const ContextPtr& ctx, const kit::Error& err) {
  auto lctx = adapter::LogContextFrom(ctx);
  if (IsClosedOrRejected(err)) {
    logger_->DebugContext(lctx, "connection closed: ", err.Message());
  } else {
    logger_->ErrorContext(lctx, err.Message());
  }
}

Task<kit::Error> Router::ServeConnection(ContextPtr ctx, ConnPtr conn, InboundContext metadata) {
  return serve<StreamFlow>(shared_from_this(), std::move(ctx), std::move(conn),
                           std::make_unique<InboundContext>(std::move(metadata)));
}

Task<kit::Error> Router::ServePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                               InboundContext metadata) {
  return serve<PacketFlow>(shared_from_this(), std::move(ctx), std::move(conn),
                           std::make_unique<InboundContext>(std::move(metadata)));
}

Task<kit::Status> Router::RouteConnection(ContextPtr ctx, ConnPtr conn, InboundContext metadata) {
  return routeConnection(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata));
}

Task<kit::Status> Router::routeConnection(std::shared_ptr<Router> self, ContextPtr ctx,
                                          ConnPtr conn, InboundContext metadata) {
  auto rules = UseRules();
  if (!rules) co_return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
  kit::Error ended;
  HandOff next;
  KIT_CO_TRY(co_await route<StreamFlow>(std::move(ctx), std::move(conn), std::move(metadata), ended,
                                        next));
  // As in serve: what is handed on no longer holds the router.
  rules.reset();
  self.reset();
  if (next.serve) (void)co_await std::move(*next.serve);
  co_return kit::Ok();
}

namespace {
Task<kit::Status> OkAfter(Task<kit::Error> served) {
  (void)co_await std::move(served);
  co_return kit::Ok();
}
}  // namespace

Task<kit::Status> Router::RoutePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                                InboundContext metadata) {
  return OkAfter(serve<PacketFlow>(shared_from_this(), std::move(ctx), std::move(conn),
                                   std::make_unique<InboundContext>(std::move(metadata))));
}

namespace {
Task<kit::Status> AdmitAlone(std::shared_ptr<Router> router, InboundContext metadata) {
  std::optional<adapter::ProcessInfo> process;
  co_return co_await router->AdmitFlow(std::move(metadata), process);
}
}  // namespace

Task<kit::Status> Router::Admit(InboundContext metadata) {
  return AdmitAlone(shared_from_this(), std::move(metadata));
}

Task<kit::Status> Router::AdmitFlow(InboundContext metadata,
                                    std::optional<adapter::ProcessInfo>& process) {
  return admitFlow(shared_from_this(), std::move(metadata), process);
}

Task<kit::Status> Router::admitFlow(std::shared_ptr<Router> self, InboundContext metadata,
                                    std::optional<adapter::ProcessInfo>& process) {
  // Holds the router (`self`, for the coroutine's life) and its rules while it matches
  // (closing_ stops its waits).
  (void)self;
  auto rules = UseRules();
  if (!rules) co_return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
  ConnPtr no_stream;
  PacketConnPtr no_packet;
  auto ctx = ctx_;
  MatchResult m = co_await matchRule(ctx, metadata, true, no_stream, no_packet);
  process = metadata.process_info;
  if (!m.error.Empty()) co_return kit::Fail(m.error);
  Decision d = Decide(m.rule.get(), kit::async::Context::Background());
  co_return d.reject.Empty() ? kit::Ok() : kit::Fail(d.reject);
}

Task<kit::Status> Router::AdmitPacketAssociation(InboundContext metadata) {
  auto entry = registry_->Enter([] {});
  if (!entry) co_return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "router"));
  metadata.network = "udp";
  ConnPtr no_stream;
  PacketConnPtr no_packet;
  auto ctx = ctx_;
  MatchResult m = co_await matchRule(ctx, metadata, true, no_stream, no_packet);
  // A failed matching is reported for each datagram's own flow.
  if (!m.error.Empty()) co_return kit::Ok();
  Decision d = Decide(m.rule.get(), kit::async::Context::Background());
  // Rejections and DNS hijacking answer the datagrams themselves.
  if (!d.reject.Empty() || d.hijack_dns) co_return kit::Ok();
  auto chosen = ChooseOutbound(services_->outbounds.lock().get(), d.route, "udp");
  if (!chosen) co_return kit::Fail(chosen.error());
  co_return kit::Ok();
}

}  // namespace pelorix::route
