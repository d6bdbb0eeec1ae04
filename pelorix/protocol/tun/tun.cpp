/*
 * Turns a TUN device into an inbound. NewInbound checks the options and fills a shared State;
 * Start opens the device and builds the stack at kStart, then starts the stack and installs the
 * routes at kPostStart; Close undoes this in reverse. The running stack calls back into State:
 * Prepare decides on a new flow, and NewConnection or NewPacketFlow hands an accepted one to the
 * router. With auto_redirect, redirected TCP comes in through a listener and joins the same
 * NewConnection path. Start and Close share the device, stack and listener under State's `mu`.
 */
#include "pelorix/protocol/tun/tun.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "kit/async/timer.h"
#include "kit/async/wait_for_loop.h"
#include "kit/json/json.h"
#include "kit/net/tcp.h"
#include "kit/os/protect.h"
#include "kit/os/redirect_rules.h"
#include "kit/os/route.h"
#include "kit/os/tun.h"
#include "kit/text/number.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/common/ipset/ipset.h"
#include "pelorix/common/redir/redir.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"
#include "pelorix/experimental/deprecated/deprecated.h"
#include "pelorix/option/codec.h"
#include "pelorix/protocol/tun/stack.h"
#include "pelorix/route/rule/action.h"

namespace pelorix::protocol::tun {

namespace {

using kit::net::Socksaddr;
using kit::netstack::Transport;
using kit::netstack::Verdict;

constexpr auto kMonitorTimeout = std::chrono::seconds(10);

// Converts through the text form. A prefix that does not parse comes back default-constructed
// instead of as an error, and Split tests IsValid before it files a prefix.
kit::net::Prefix ToNet(const option::Prefix& p) {
  auto parsed = kit::net::Prefix::Parse(p.String());
  return parsed ? *parsed : kit::net::Prefix();
}

// Appends every list's prefixes to the IPv4 or the IPv6 list by family (an IPv4-mapped prefix
// counts as IPv6).
void Split(std::initializer_list<const option::Listable<option::Prefix>*> lists,
           std::vector<kit::net::Prefix>& v4, std::vector<kit::net::Prefix>& v6) {
  for (const auto* list : lists) {
    for (const auto& p : *list) {
      auto n = ToNet(p);
      if (!n.IsValid()) continue;
      (n.Addr().Is4() ? v4 : v6).push_back(n);
    }
  }
}

// The cast relies on the width of 32 given to the parser; a larger width would let it drop high
// bits silently.
kit::Result<uint32_t> ParseBound(std::string_view s) {
  auto v = kit::text::ParseUintBase(s, 0, 32);
  if (!v) return kit::Fail(v.error());
  return static_cast<uint32_t>(*v);
}

}  // namespace

// Splits at the first ':', so "1000:2000" gives {1000, 2000}. Both bounds are required: ":5" and
// "5:" fail before a number is parsed, and an empty text fails for want of the ':'.
kit::Result<std::pair<uint32_t, uint32_t>> ParseRange(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return kit::Fail(kit::Error("missing ':' in range: " + text));
  if (colon == 0) return kit::Fail(kit::Error("missing range start: " + text));
  // The text holds at least the ':' by now, so size() - 1 cannot wrap around.
  if (colon == text.size() - 1) return kit::Fail(kit::Error("missing range end: " + text));
  auto start = ParseBound(std::string_view(text).substr(0, colon));
  if (!start) return kit::Fail(kit::Error::Wrap(start.error(), "parse range start"));
  auto end = ParseBound(std::string_view(text).substr(colon + 1));
  if (!end) return kit::Fail(kit::Error::Wrap(end.error(), "parse range end"));
  return std::make_pair(*start, *end);
}

// "gvisor" is judged by the effective MTU, the other stacks by the configured one, where 0 means
// unset. With no MTU configured the effective one is 65535: "gvisor" gives false (65535 is not
// below 32768), while "system" gives true (0 <= 9000).
bool MultiPendingPackets(const std::string& stack, uint32_t configured_mtu, uint32_t mtu) {
  if (stack == "gvisor") return mtu < 32768;
  return configured_mtu <= 9000;
}

// Held by shared pointer from the Inbound, the stack and the redirect accept loop, so callbacks
// still running keep it alive. The stack holds it as handler while it owns the stack; Close breaks
// that cycle by moving the stack out.
struct Inbound::State : kit::netstack::Handler {
  std::string tag;
  ContextPtr ctx;
  adapter::Router* router = nullptr;
  // The instance's live connections: every flow the stack hands over is entered there.
  adapter::ConnectionRegistryPtr registry;
  std::weak_ptr<adapter::NetworkManager> network_manager;
  log::ContextLoggerPtr logger;
  option::InboundOptions inbound_options;
  option::TunInboundOptions raw;
  std::string stack_name;
  kit::os::TunOptions device;
  uint32_t mtu = 0;
  bool multi_pending = false;
  std::chrono::nanoseconds udp_timeout{std::chrono::minutes(5)};
  int table = 2022;
  int rule_index = 9000;
  uint32_t output_mark = 0x2024;
  std::vector<kit::net::Prefix> route4, route6, exclude4, exclude6;
  // A single uid is stored as a range with equal bounds, so both ends count as included.
  std::vector<std::pair<uint32_t, uint32_t>> include_uid, exclude_uid;
  // "loopback_address": destinations that stand for this host's loopback.
  std::vector<kit::net::IpAddr> loopback;

  // Chosen at kStart and empty before that. The stack, the flow callbacks and the wait in Close
  // all use this one loop.
  kit::async::Executor loop;
  mutable std::mutex mu;  // the parts below change at start and close
  std::unique_ptr<kit::os::TunDevice> tun_if;
  std::unique_ptr<TunStack> tun_stack;
  bool routes_installed = false;
  // With auto_redirect: the listener the nftables rules send TCP to.
  kit::net::TcpListenerPtr redirect_listener;

  // The address is unmapped first, so an IPv4-mapped IPv6 destination needs an IPv4 address on the
  // device.
  bool HasFamily(const kit::net::IpAddr& a) const {
    return a.Unmap().Is4() ? !device.inet4_address.empty() : !device.inet6_address.empty();
  }

  // Asked by the stack before it answers a new flow's first packet. The rules are matched
  // here, on the stack's loop, while the stack goes on with other flows.
  kit::async::Task<Verdict> Prepare(Transport t, Socksaddr src, Socksaddr dst) override {
    const bool tcp = t == Transport::kTcp;
    // A refusal is answered, in the way that fits the protocol, so that the program fails at once
    // instead of waiting for a timeout.
    const Verdict refuse = tcp ? Verdict::kReset : Verdict::kUnreachable;
    // A family the device has no address in is captured only to be refused, so that it never
    // leaves outside the tunnel.
    if (!HasFamily(dst.Addr())) co_return refuse;
    std::optional<adapter::ProcessInfo> process;
    auto st = co_await router->AdmitFlow(Metadata(tcp ? "tcp" : "udp", src, dst), process);
    if (st) {
      // Kept on acceptance only: a refused flow is not handed over later, so nothing would take
      // its entry out again.
      if (process) KeepAdmitted(tcp, src, dst, std::move(*process));
      co_return Verdict::kAccept;
    }
    // A drop rule asks for silence, so it is told apart from the other errors, which get the
    // answering refusal.
    if (route::rule::IsRejectedDrop(st.error())) co_return Verdict::kDrop;
    co_return refuse;
  }

  // The owners the admission found, until their flows reach the router, which then need not
  // look them up again. Bounded: a flow admitted whose handshake never completes is forgotten
  // once kMaxAdmitted newer ones came.
  static constexpr size_t kMaxAdmitted = 4096;
  // Guards the two containers below. It is separate from `mu` because Start holds that one while
  // it installs routes, and flows must not wait for this.
  std::mutex admitted_mu;
  std::map<std::string, adapter::ProcessInfo> admitted;
  // Keys in order of first insertion, including those already taken from the map. It is therefore
  // never shorter than the map, and bounding its length bounds both.
  std::deque<std::string> admitted_order;

  // The protocol leads the key so that a TCP and a UDP flow between the same addresses and ports
  // stay apart. Addresses are unwrapped so that the mapped and plain forms of one address match.
  static std::string FlowKey(bool tcp, const Socksaddr& src, const Socksaddr& dst) {
    return (tcp ? "tcp " : "udp ") + src.Unwrap().ToString() + " " + dst.Unwrap().ToString();
  }
  void KeepAdmitted(bool tcp, const Socksaddr& src, const Socksaddr& dst,
                    adapter::ProcessInfo process) {
    std::string key = FlowKey(tcp, src, dst);
    std::lock_guard lock(admitted_mu);
    // Only a new key is queued; a repeated admission replaces the owner and keeps its place in the
    // order.
    if (admitted.insert_or_assign(key, std::move(process)).second) admitted_order.push_back(key);
    while (admitted_order.size() > kMaxAdmitted) {
      // The key may have been taken already, in which case this erases nothing.
      admitted.erase(admitted_order.front());
      admitted_order.pop_front();
    }
  }
  // Removes what it returns, so one admission serves one flow. Finding nothing is normal and
  // leaves the lookup to the router.
  std::optional<adapter::ProcessInfo> TakeAdmitted(bool tcp, const Socksaddr& src,
                                                   const Socksaddr& dst) {
    std::lock_guard lock(admitted_mu);
    if (admitted.empty()) return std::nullopt;
    auto it = admitted.find(FlowKey(tcp, src, dst));
    if (it == admitted.end()) return std::nullopt;
    std::optional<adapter::ProcessInfo> found = std::move(it->second);
    admitted.erase(it);
    return found;
  }

  // Draws a new log ID per call, so that the lines logged for one flow can be matched. The stack's
  // loop is put in the context as well, for code that must choose where to run the flow.
  std::pair<ContextPtr, log::Context> FlowContext() {
    auto log_ctx = log::ContextWithNewID(adapter::LogContextFrom(ctx));
    ContextPtr c = adapter::WithLogContext(ctx, log_ctx);
    c = kit::async::WithValue(c, adapter::ConnectionLoop{loop});
    return {c, log_ctx};
  }

  // The flow's metadata. A destination of "loopback_address" is routed as the loopback address
  // of its family (the port kept), with the address it was sent to as the origin destination.
  adapter::InboundContext Metadata(const char* network, const Socksaddr& src,
                                   const Socksaddr& dst) const {
    adapter::InboundContext md;
    md.inbound = tag;
    md.inbound_type = "tun";
    md.network = network;
    md.source = src.Unwrap();
    md.destination = dst.Unwrap();
    md.inbound_options = inbound_options;
    if (md.destination.IsIp()) {
      const auto a = md.destination.Addr().Unmap();
      for (const auto& l : loopback) {
        if (l.Unmap() != a) continue;
        md.origin_destination = md.destination;
        md.destination = Socksaddr(
            a.Is4() ? kit::net::IpAddr::Loopback4() : kit::net::IpAddr::Loopback6(), dst.Port());
        break;
      }
    }
    return md;
  }

  void NewConnection(kit::net::ConnPtr conn, const Socksaddr& src, const Socksaddr& dst) override {
    auto [c, log_ctx] = FlowContext();
    auto md = Metadata("tcp", src, dst);
    // Looked up by the addresses as delivered, the ones Prepare stored it under; md.destination
    // may already be the loopback address.
    md.process_info = TakeAdmitted(true, src, dst);
    logger->InfoContext(log_ctx, "inbound connection from ", md.source.ToString());
    logger->InfoContext(log_ctx, "inbound connection to ", dst.Unwrap().ToString());
    // On the connection's own loop: a redirected socket's, else the stack's.
    const kit::async::Executor home = adapter::LoopOf(c, conn.get());
    auto routed = router->ServeConnection(std::move(c), conn, std::move(md));
    adapter::SpawnConnection(home,
                             adapter::ServeEntered(registry, std::move(conn), std::move(routed)));
  }

  void NewPacketFlow(kit::net::PacketConnPtr flow, const Socksaddr& src,
                     const Socksaddr& dst) override {
    auto [c, log_ctx] = FlowContext();
    auto md = Metadata("udp", src, dst);
    md.process_info = TakeAdmitted(false, src, dst);
    logger->InfoContext(log_ctx, "inbound packet connection from ", md.source.ToString());
    logger->InfoContext(log_ctx, "inbound packet connection to ", dst.Unwrap().ToString());
    // Metadata sets the origin only for a loopback address, so other flows skip the wrapper. The
    // wrapping must precede the router call, which takes the flow and consumes `md`.
    if (md.origin_destination.IsIp()) {
      // Datagrams read go to the loopback address; replies from it reach the client as from
      // the address it sent to.
      flow = common::dialer::NewTranslatingPacketConn(std::move(flow), md.destination,
                                                      md.origin_destination,
                                                      common::dialer::TranslateMode::kHostTwoWay);
    }
    auto routed = router->ServePacketConnection(std::move(c), flow, std::move(md));
    adapter::SpawnConnection(loop,
                             adapter::ServeEntered(registry, std::move(flow), std::move(routed)));
  }
};

// The base is initialized before the member, so the tag is read before `state` is moved from.
Inbound::Inbound(std::shared_ptr<State> state)
    : adapter::inbound::Adapter("tun", state->tag), state_(std::move(state)) {}

// After an explicit Close this finds the parts already moved out and has nothing left to undo.
Inbound::~Inbound() { (void)Close(); }

// Gives the configured name until kStart, which replaces it with the opened device's name under
// the same lock.
std::string Inbound::InterfaceName() const {
  std::lock_guard lock(state_->mu);
  return state_->device.name;
}

// Zero means unset. NewInbound and ConfiguredProtectMark both go through here, so they agree on
// the mark for the same options.
uint32_t OutputMark(const option::TunInboundOptions& options) {
  return options.auto_redirect_output_mark.value != 0 ? options.auto_redirect_output_mark.value
                                                      : 0x2024;
}

// Finds the mark from the configuration text alone, without creating an inbound. The first "tun"
// entry decides, even if later ones differ; text that cannot be read, a failed decode or no
// auto_route gives 0.
uint32_t ConfiguredProtectMark(std::string_view config) {
  auto doc = kit::json::ReadOrdered(config, {.keep_numbers = true});
  if (!doc || !doc->is_object()) return 0;
  auto inbounds = doc->find("inbounds");
  if (inbounds == doc->end() || !inbounds->is_array()) return 0;
  for (const auto& in : *inbounds) {
    if (!in.is_object() || in.value("type", "") != "tun") continue;
    option::TunInboundOptions o;
    if (!option::DecodeValue(in, o, nullptr, false)) return 0;
    return o.auto_route ? OutputMark(o) : 0;
  }
  return 0;
}

// Works on options and lookups alone: the device, the routes and the listener wait for Start, so
// an error return here has none of them to undo.
kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::TunInboundOptions o) {
  auto s = std::make_shared<Inbound::State>();
  s->tag = std::move(tag);
  s->ctx = ctx;
  s->router = router;
  s->registry = adapter::RegistryOf(ctx);
  s->logger = std::move(logger);
  s->inbound_options = o.inbound_options;
  s->stack_name = o.stack;
  s->device.name = o.interface_name;
  // The prefix's own family decides the list, not the option's name: an IPv6 prefix under
  // inet4_address still lands in the IPv6 list.
  Split({&o.address, &o.inet4_address, &o.inet6_address}, s->device.inet4_address,
        s->device.inet6_address);
  Split({&o.route_address, &o.inet4_route_address, &o.inet6_route_address}, s->route4, s->route6);
  Split({&o.route_exclude_address, &o.inet4_route_exclude_address, &o.inet6_route_exclude_address},
        s->exclude4, s->exclude6);
  auto deprecated = adapter::ServicesOf(ctx)->deprecated.lock();
  if (!o.inet4_address.empty() || !o.inet6_address.empty() || !o.inet4_route_address.empty() ||
      !o.inet6_route_address.empty() || !o.inet4_route_exclude_address.empty() ||
      !o.inet6_route_exclude_address.empty()) {
    experimental::deprecated::Report(deprecated.get(), experimental::deprecated::OptionTUNAddressX);
  }
  if (o.gso)
    experimental::deprecated::Report(deprecated.get(), experimental::deprecated::OptionTUNGSO);
  s->mtu = o.mtu != 0 ? o.mtu : 65535;
  s->device.mtu = s->mtu;
  for (uint32_t uid : o.include_uid) s->include_uid.emplace_back(uid, uid);
  for (const auto& r : o.include_uid_range) {
    auto range = ParseRange(r);
    if (!range) return kit::Fail(kit::Error::Wrap(range.error(), "parse include_uid_range"));
    s->include_uid.push_back(*range);
  }
  for (uint32_t uid : o.exclude_uid) s->exclude_uid.emplace_back(uid, uid);
  for (const auto& r : o.exclude_uid_range) {
    auto range = ParseRange(r);
    if (!range) return kit::Fail(kit::Error::Wrap(range.error(), "parse exclude_uid_range"));
    s->exclude_uid.push_back(*range);
  }
  for (const auto& a : o.loopback_address) {
    auto ip = kit::net::IpAddr::Parse(a.String());
    if (!ip) return kit::Fail(kit::Error::Wrap(ip.error(), "parse loopback_address"));
    s->loopback.push_back(*ip);
  }
  s->network_manager = adapter::ServicesOf(ctx)->network;
  s->table = o.iproute2_table_index != 0 ? o.iproute2_table_index : 2022;
  s->rule_index = o.iproute2_rule_index != 0 ? o.iproute2_rule_index : 9000;
  s->output_mark = OutputMark(o);
  // A zero or negative timeout leaves the default of five minutes.
  if (o.udp_timeout.value.count() > 0) s->udp_timeout = o.udp_timeout.value;
  s->multi_pending = MultiPendingPackets(o.stack, o.mtu, s->mtu);
  // A wrong tag has to fail here, because AddRuleSetPrefixes would merely warn about it at
  // kPostStart. The router must therefore know its rule sets before this inbound is created.
  for (const auto& t : o.route_address_set) {
    if (!router || !router->RuleSetByTag(t).second) {
      return kit::Fail(kit::Error("parse route_address_set: rule-set not found: " + t));
    }
  }
  for (const auto& t : o.route_exclude_address_set) {
    if (!router || !router->RuleSetByTag(t).second) {
      return kit::Fail(kit::Error("parse route_exclude_address_set: rule-set not found: " + t));
    }
  }
  // The redirect is set up inside Start's auto_route branch and takes its address, uid and
  // interface lists from there.
  if (o.auto_redirect && !o.auto_route) {
    return kit::Fail(kit::Error("`auto_route` is required by `auto_redirect`"));
  }
  // Moved last, since the steps above still read `o`.
  s->raw = std::move(o);
  return std::make_shared<Inbound>(std::move(s));
}

namespace {

// Appends the destination "ip_cidr" prefixes of the rule sets `tags` by family; a set without
// any is reported.
void AddRuleSetPrefixes(const Inbound::State& s, const std::vector<std::string>& tags,
                        const char* option, std::vector<kit::net::Prefix>& v4,
                        std::vector<kit::net::Prefix>& v6) {
  for (const auto& tag : tags) {
    // Without a router the tag counts as not found, which ends in the warning below.
    auto [set, found] =
        s.router ? s.router->RuleSetByTag(tag) : std::pair{adapter::RuleSetPtr(), false};
    size_t added = 0;
    if (found && set) {
      for (const auto& ips : set->ExtractIPSet()) {
        for (const auto& p : ips->Prefixes()) {
          (p.Addr().Is4() ? v4 : v6).push_back(p);
          ++added;
        }
      }
    }
    if (added == 0) {
      s.logger->Warn(option, ": no destination IP CIDR rules found in rule-set: ", tag);
    }
  }
}

// Hands every redirected connection, with the destination it was sent to, to the router as
// the stack's connections are; a connection to the listener itself is refused.
kit::async::Task<void> AcceptRedirected(std::shared_ptr<Inbound::State> s,
                                        kit::net::TcpListenerPtr listener) {
  for (;;) {
    auto conn = co_await listener->Accept(s->loop);
    if (!conn) {
      if (kit::Is(conn.error(), kit::ErrClosed)) co_return;
      // Other accept errors may last, such as running out of descriptors; the pause before the
      // retry keeps the loop from spinning.
      s->logger->Error("auto-redirect: accept: ", conn.error().Message());
      (void)co_await kit::async::Sleep(s->ctx, std::chrono::milliseconds(100));
      continue;
    }
    auto dst = common::redir::GetOriginalDestination(**conn);
    // Passing such a connection on could make the router dial this listener again. Comparing the
    // port alone covers whichever local address was used, as the listener is bound to the wildcard
    // address.
    if (!dst || dst->Port() == listener->Addr().Port()) {
      (*conn)->Close();
      continue;
    }
    // No Prepare call precedes this path, so there is usually no stored process owner to take.
    s->NewConnection(*conn, (*conn)->RemoteAddr(), *dst);
  }
}

kit::Status StartAutoRedirect(const std::shared_ptr<Inbound::State>& state,
                              const kit::os::AutoRouteOptions& routes) {
  auto& s = *state;
  // Port 0 lets the kernel pick a free port, which is read back for the rules. The listener has to
  // exist before they are installed, since they may send it connections at once.
  KIT_ASSIGN_OR_RETURN(auto listener,
                       kit::net::ListenTcp(s.loop, Socksaddr(kit::net::IpAddr::Any6(), 0)));
  kit::os::AutoRedirectOptions ro;
  ro.port = listener->Addr().Port();
  ro.output_mark = s.output_mark;
  // These lists already include the rule-set prefixes, so the redirect selects the same traffic as
  // the routes.
  ro.route4 = routes.route4;
  ro.route6 = routes.route6;
  ro.exclude4 = routes.exclude4;
  ro.exclude6 = routes.exclude6;
  ro.include_uid = routes.include_uid;
  ro.exclude_uid = routes.exclude_uid;
  ro.include_interface = routes.include_interface;
  ro.exclude_interface = routes.exclude_interface;
  // On failure the listener is closed here, because State does not hold it yet and Inbound::Close
  // could not reach it.
  if (auto st = kit::os::InstallAutoRedirect(ro); !st) {
    listener->Close();
    return st;
  }
  // Written under `mu`, which Start holds during this call.
  s.redirect_listener = listener;
  kit::async::Spawn(s.loop, AcceptRedirected(state, listener));
  return kit::Ok();
}

}  // namespace

kit::Status Inbound::Start(adapter::StartStage stage) {
  auto& s = *state_;
  if (stage == adapter::StartStage::kStart) {
    common::taskmonitor::Monitor monitor(s.logger, kMonitorTimeout);
    monitor.Start("open interface");
    s.device.offload = true;
    auto dev = kit::os::TunDevice::Open(s.device);
    monitor.Finish();
    if (!dev) return kit::Fail(kit::Error::Wrap(dev.error(), "configure tun interface"));
    s.logger->Trace("creating stack");
    std::string name = s.stack_name.empty() ? "mixed" : s.stack_name;
    StackOptions so;
    s.loop = adapter::RuntimeOf(s.ctx).NextExecutor();
    so.loop = s.loop;
    so.netstack.mtu = s.mtu;
    so.netstack.udp_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.udp_timeout);
    so.handler = state_;
    // The stack gets the first address of each family. A family without one stays unset, and the
    // system stack then leaves its TCP to the userspace stack.
    if (!s.device.inet4_address.empty()) so.inet4_address = s.device.inet4_address[0].Addr();
    if (!s.device.inet6_address.empty()) so.inet6_address = s.device.inet6_address[0].Addr();
    // Starts out as the error, which an unknown name keeps; the descriptor then stays with `dev`.
    kit::Result<std::unique_ptr<TunStack>> stack = kit::Fail(kit::Error("unknown stack: " + name));
    if (name == "gvisor" || name == "mixed" || name == "system") {
      // The stack owns the descriptor from here on, also when it fails.
      so.vnet_header = (*dev)->VnetHeader();
      // The device object gives up the descriptor but is still needed for its name and for the
      // index that the routes use.
      so.fd = (*dev)->Release();
      stack = name == "system" ? NewSystemStack(std::move(so)) : NewUserspaceStack(std::move(so));
    }
    std::lock_guard lock(s.mu);
    s.device.name = (*dev)->Name();
    if (!stack) return kit::Fail(stack.error());
    s.tun_if = std::move(*dev);
    s.tun_stack = std::move(*stack);
    s.logger->Info("started at ", s.device.name);
    // Set one stage before the routes, which get the same value as protect_mark, so the mark is in
    // place before traffic is captured.
    if (s.raw.auto_route) kit::os::SetProtectMark(s.output_mark);
    return kit::Ok();
  }
  if (stage == adapter::StartStage::kPostStart) {
    common::taskmonitor::Monitor monitor(s.logger, kMonitorTimeout);
    std::lock_guard lock(s.mu);
    // Without a successful kStart, or after Close, there is nothing to start.
    if (!s.tun_stack) return kit::Ok();
    monitor.Start("starting tun stack");
    // The stack reads the device before the routes lead traffic to it; otherwise the first
    // captured packets would wait unread.
    auto st = s.tun_stack->Start();
    monitor.Finish();
    if (!st) return kit::Fail(kit::Error::Wrap(st.error(), "starting tun stack"));
    if (s.raw.auto_route) {
      monitor.Start("starting tun interface");
      kit::os::AutoRouteOptions ro;
      ro.interface_index = s.tun_if->Index();
      ro.table = s.table;
      ro.rule_index = s.rule_index;
      ro.protect_mark = s.output_mark;
      ro.inet4 = true;
      // IPv6 is captured even without an IPv6 address, to be refused rather than leak.
      ro.inet6 = true;
      ro.strict = s.raw.strict_route;
      ro.route4 = s.route4;
      ro.route6 = s.route6;
      ro.exclude4 = s.exclude4;
      ro.exclude6 = s.exclude6;
      // The destination prefixes of the rule sets, as loaded by now.
      AddRuleSetPrefixes(s, s.raw.route_address_set, "route_address_set", ro.route4, ro.route6);
      AddRuleSetPrefixes(s, s.raw.route_exclude_address_set, "route_exclude_address_set",
                         ro.exclude4, ro.exclude6);
      ro.include_uid = s.include_uid;
      ro.exclude_uid = s.exclude_uid;
      ro.include_interface = s.raw.include_interface;
      ro.exclude_interface = s.raw.exclude_interface;
      st = kit::os::InstallAutoRoute(ro);
      monitor.Finish();
      if (!st) return kit::Fail(kit::Error::Wrap(st.error(), "starting TUN interface"));
      // From here on Close removes the routes, also when the auto-redirect step below fails.
      s.routes_installed = true;
      if (s.raw.auto_redirect) {
        st = StartAutoRedirect(state_, ro);
        if (!st) return kit::Fail(kit::Error::Wrap(st.error(), "initialize auto-redirect"));
      } else {
        // What a killed run with auto_redirect left (nothing to do without nft).
        (void)kit::os::RemoveAutoRedirect(kit::os::AutoRedirectOptions{}.table);
      }
    }
    return kit::Ok();
  }
  return kit::Ok();
}

kit::Status Inbound::Close() {
  auto& s = *state_;
  // The parts are moved out under the lock and closed after it is released. A second Close then
  // finds them gone, and InterfaceName does not block during the wait for the loop.
  std::unique_ptr<TunStack> stack;
  std::unique_ptr<kit::os::TunDevice> dev;
  bool routes = false;
  kit::net::TcpListenerPtr redirect;
  {
    std::lock_guard lock(s.mu);
    stack = std::move(s.tun_stack);
    dev = std::move(s.tun_if);
    routes = std::exchange(s.routes_installed, false);
    redirect = std::move(s.redirect_listener);
  }
  // A failed step does not stop the later ones; the last error is what the caller gets.
  kit::Status last;
  if (redirect) {
    redirect->Close();
    // StartAutoRedirect leaves the table at its default, so a default-constructed options struct
    // names the right one.
    if (auto st = kit::os::RemoveAutoRedirect(kit::os::AutoRedirectOptions{}.table); !st) last = st;
  }
  if (routes) {
    // Table and rule index must be those given to InstallAutoRoute, which is why State keeps them.
    if (auto st = kit::os::RemoveAutoRoute(s.table, s.rule_index); !st) last = st;
  }
  if (stack) {
    stack->Close();
    // The stack closes on its loop, and until then it may still hand a flow, or a question
    // about one, to the router, which the caller closes next and may then free (a reconnect).
    kit::async::WaitForLoop(s.loop, std::chrono::seconds(10));
  }
  dev.reset();
  // `stack` is still set after its Close, so this tells whether this call shut something down. A
  // repeated Close leaves the mark alone, which another instance may have set by then.
  if (s.raw.auto_route && (routes || stack)) kit::os::SetProtectMark(0);
  return last;
}

}  // namespace pelorix::protocol::tun
