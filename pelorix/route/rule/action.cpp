/*
 * Turns decoded rule options into action objects, gives each action a short text form, and holds
 * the run-time logic of the reject and predefined actions. NewRuleAction and NewDNSRuleAction pick
 * a class by the action name, copy the options into it through the fill helpers, and return a
 * shared pointer or an error. After that, String() renders the action, RuleActionReject::Error()
 * produces the error for a rejected connection, and RuleActionPredefined::Response() builds a DNS
 * reply. Reject actions are the ones that change while in use: they keep a mutex-guarded list of
 * recent rejection times.
 */
#include "pelorix/route/rule/action.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "kit/dns/types.h"
#include "kit/time/duration.h"
#include "kit/url/ip.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/common/dialer/dialer.h"

namespace pelorix::route::rule {
namespace {

// Both limits apply to each reject action separately: once more than 50 rejections fall within 30
// seconds, further ones are answered as drops instead of refusals.
constexpr auto kFloodWindow = std::chrono::seconds(30);
constexpr size_t kFloodLimit = 50;

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

// A configured prefix as the DNS query options carry it; invalid when absent.
kit::net::Prefix ToNetPrefix(const std::optional<option::Prefixable>& p) {
  if (!p || !p->value.IsValid()) return {};
  // The prefix is converted through its text form. Text that does not parse gives the same invalid
  // prefix as an absent option, so no error reaches the caller.
  auto parsed = kit::net::Prefix::Parse(p->value.String());
  return parsed ? *parsed : kit::net::Prefix();
}

// "override_address": an IP address (one pair of enclosing brackets removed) or a domain name,
// with port 0.
kit::net::Socksaddr ParseOverrideAddress(const std::string& text) {
  // Empty text gives a default address, which Descriptions() leaves out through its IsValid()
  // check.
  if (text.empty()) return {};
  std::string_view host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto addr = kit::url::ParseAddr(host); addr) {
    if (auto ip = kit::net::IpAddr::Parse(addr->String()); ip) return {*ip, 0};
  }
  // The domain is built from the original text, not from the stripped host, so brackets are
  // removed only for IP addresses: "[::1]" becomes ::1, while a bracketed name keeps its brackets.
  return kit::net::Socksaddr::FromFqdn(text, 0);
}

// Shared by the route and route-options actions, so an option added here reaches both. Each field
// is overwritten, whatever the action held before.
void FillRouteOptions(RuleActionRouteOptions& a, const option::RawRouteOptionsActionOptions& o) {
  a.override_address = ParseOverrideAddress(o.override_address);
  a.override_port = o.override_port;
  a.network_strategy = o.network_strategy;
  a.fallback_delay = std::chrono::nanoseconds(o.fallback_delay);
  a.udp_disable_domain_unmapping = o.udp_disable_domain_unmapping;
  a.udp_connect = o.udp_connect;
  a.udp_timeout = o.udp_timeout;
  a.tls_fragment = o.tls_fragment;
  a.tls_fragment_fallback_delay = o.tls_fragment_fallback_delay;
  a.tls_record_fragment = o.tls_record_fragment;
}

// Shows at most two entries to keep the text short: a, b and c give "(a,b,...)", and an empty list
// gives an empty string without parentheses.
std::string DirectDescription(const std::vector<std::string>& d) {
  if (d.empty()) return {};
  if (d.size() == 1) return "(" + d[0] + ")";
  if (d.size() == 2) return "(" + d[0] + "," + d[1] + ")";
  return "(" + d[0] + "," + d[1] + ",...)";
}

// A template because the route and route-options forms of a DNS rule use different option types
// that share these four field names.
template <class A, class O>
void FillDNSRouteOptions(A& a, const O& o) {
  a.strategy = o.strategy;
  a.disable_cache = o.disable_cache;
  a.rewrite_ttl = o.rewrite_ttl;
  a.client_subnet = ToNetPrefix(o.client_subnet);
}

std::vector<kit::dns::RR> Records(const option::Listable<option::DNSRecordOptions>& list) {
  std::vector<kit::dns::RR> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    // A record that does not build is skipped, so the result can be shorter than the configured
    // list.
    if (r.Build()) out.push_back(*r.Build());
  }
  return out;
}

}  // namespace

// ---- route options and route ----

std::vector<std::string> RuleActionRouteOptions::Descriptions() const {
  // Unset options are left out and the order is fixed, so equal settings give equal text. Zero
  // counts as unset for the port and the durations. An action with no options yields an empty
  // list.
  std::vector<std::string> d;
  if (override_address.IsValid()) d.push_back("override-address=" + override_address.Host());
  if (override_port > 0) d.push_back(fmt::format("override-port={}", override_port));
  if (network_strategy) d.push_back("network-strategy=" + constant::String(*network_strategy));
  if (fallback_delay.count() > 0) {
    d.push_back("fallback-delay=" + kit::time::FormatDuration(fallback_delay));
  }
  if (udp_disable_domain_unmapping) d.emplace_back("udp-disable-domain-unmapping");
  if (udp_connect) d.emplace_back("udp-connect");
  if (udp_timeout.count() > 0) d.emplace_back("udp-timeout");
  if (tls_fragment) d.emplace_back("tls-fragment");
  if (tls_fragment_fallback_delay.count() > 0) {
    d.push_back("tls-fragment-fallback-delay=" +
                kit::time::FormatDuration(tls_fragment_fallback_delay));
  }
  if (tls_record_fragment) d.emplace_back("tls-record-fragment");
  return d;
}

std::string RuleActionRouteOptions::String() const {
  return "route-options(" + JoinComma(Descriptions()) + ")";
}

std::string RuleActionRoute::String() const {
  // The outbound comes first and is added even when empty; the inherited option texts follow it,
  // as in "route(proxy,udp-connect)".
  std::vector<std::string> parts{outbound};
  for (auto& d : Descriptions()) parts.push_back(std::move(d));
  return "route(" + JoinComma(parts) + ")";
}

// ---- reject ----

const kit::Error& ErrDrop = *new kit::Error("drop connections by rule");

// Wraps the cause as a typed payload, which lets AsRejected tell a rule's rejection from other
// failures and lets IsRejectedDrop look at the reason.
kit::Error NewRejectedError(kit::Error cause) {
  return kit::Error::WithPayload("rejected", RejectedError{std::move(cause)});
}

const RejectedError* AsRejected(const kit::Error& err) { return kit::As<RejectedError>(err); }

bool IsRejectedDrop(const kit::Error& err) {
  const RejectedError* r = AsRejected(err);
  return r && kit::Is(r->cause, ErrDrop);
}

kit::Error ConnectionRefusedError() {
  return kit::Error("connection refused", std::make_error_code(std::errc::connection_refused));
}

RuleActionReject::RuleActionReject(std::string method, bool no_drop,
                                   log::ContextLoggerPtr logger, kit::async::ClockPtr clock)
    : method_(method.empty() ? std::string(kRejectMethodDefault) : std::move(method)),
      no_drop_(no_drop),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : kit::async::SystemClock::Get()) {}

std::string RuleActionReject::String() const {
  if (method_ == kRejectMethodDefault) return "reject";
  return "reject(" + method_ + ")";
}

// Decides between refusing and dropping. The drop method always drops; the default method refuses
// until the flood limit is passed, unless no_drop_ is set, in which case it refuses every time and
// records nothing. The order matters: no_drop_ has no effect on the drop method.
kit::Error RuleActionReject::Error(const kit::async::ContextPtr& ctx) const {
  if (method_ == kRejectMethodDrop) return NewRejectedError(ErrDrop);
  if (method_ != kRejectMethodDefault) {
    // Decoding refuses other methods; answer like a refusal rather than fail open.
    return NewRejectedError(kit::Errorf("unknown reject method: {}", method_));
  }
  if (no_drop_) return NewRejectedError(ConnectionRefusedError());
  bool flooding = false;
  {
    // Reading the clock under the lock keeps the queue in time order when several threads reject
    // at once, and the pruning loop relies on that by checking only the front.
    std::lock_guard lock(drop_mu_);
    const auto now = clock_->Now();
    while (!drop_counter_.empty() && now - drop_counter_.front() > kFloodWindow) {
      drop_counter_.pop_front();
    }
    // The current rejection is recorded before counting, so 50 within the window are still refused
    // and the 51st is dropped. Dropped ones are recorded too, so a steady flood keeps the action
    // dropping until enough entries are older than 30 seconds.
    drop_counter_.push_back(now);
    flooding = drop_counter_.size() > kFloodLimit;
  }
  if (flooding) {
    // Logging happens after the lock is released, so a slow logger does not hold up other
    // rejections. Without a context or a logger the drop is silent.
    if (ctx && logger_) logger_->DebugContext(adapter::LogContextFrom(ctx), "dropped due to flooding");
    return NewRejectedError(ErrDrop);
  }
  return NewRejectedError(ConnectionRefusedError());
}

// ---- sniff ----

std::string_view SnifferName(Sniffer sniffer) {
  switch (sniffer) {
    case Sniffer::kHTTPHost: return "HTTPHost";
    case Sniffer::kTLSClientHello: return "TLSClientHello";
    case Sniffer::kQUICClientHello: return "QUICClientHello";
    case Sniffer::kStreamDomainNameQuery: return "StreamDomainNameQuery";
    case Sniffer::kDomainNameQuery: return "DomainNameQuery";
    case Sniffer::kBitTorrent: return "BitTorrent";
    case Sniffer::kUTP: return "UTP";
    case Sniffer::kUDPTracker: return "UDPTracker";
    case Sniffer::kDTLSRecord: return "DTLSRecord";
    case Sniffer::kSTUNMessage: return "STUNMessage";
    case Sniffer::kRDP: return "RDP";
    case Sniffer::kSSH: return "SSH";
    case Sniffer::kNTP: return "NTP";
  }
  return "";
}

// Translates names into two lists, one for streams and one for packets, in the configured order.
// Some names feed both: "dns" adds one sniffer to each, and "bittorrent" adds one stream and two
// packet sniffers. Entries are appended, so call it once per action; after an unknown name the
// lists may be partly filled and the action should be discarded.
kit::Status BuildSniffers(RuleActionSniff& a) {
  auto& s = a.stream_sniffers;
  auto& p = a.packet_sniffers;
  for (const std::string& name : a.sniffer_names) {
    if (name == "http") {
      s.push_back(Sniffer::kHTTPHost);
    } else if (name == "tls") {
      s.push_back(Sniffer::kTLSClientHello);
    } else if (name == "quic") {
      p.push_back(Sniffer::kQUICClientHello);
    } else if (name == "dns") {
      s.push_back(Sniffer::kStreamDomainNameQuery);
      p.push_back(Sniffer::kDomainNameQuery);
    } else if (name == "bittorrent") {
      s.push_back(Sniffer::kBitTorrent);
      p.push_back(Sniffer::kUTP);
      p.push_back(Sniffer::kUDPTracker);
    } else if (name == "dtls") {
      p.push_back(Sniffer::kDTLSRecord);
    } else if (name == "stun") {
      p.push_back(Sniffer::kSTUNMessage);
    } else if (name == "rdp") {
      s.push_back(Sniffer::kRDP);
    } else if (name == "ssh") {
      s.push_back(Sniffer::kSSH);
    } else if (name == "ntp") {
      p.push_back(Sniffer::kNTP);
    } else {
      return kit::Fail(kit::Errorf("unknown sniffer: {}", name));
    }
  }
  return kit::Ok();
}

std::string RuleActionSniff::String() const {
  std::vector<std::string> parts = sniffer_names;
  if (timeout.count() > 0) parts.push_back(kit::time::FormatDuration(timeout));
  if (parts.empty()) return "sniff";
  return "sniff(" + JoinComma(parts) + ")";
}

// ---- resolve ----

std::string RuleActionResolve::String() const {
  std::vector<std::string> parts;
  if (!server.empty()) parts.push_back(server);
  if (strategy != option::DomainStrategy::kAsIs) parts.push_back(option::String(strategy));
  if (disable_cache) parts.emplace_back("disable_cache");
  // The TTL is optional, so an explicit 0 is still printed, unlike an absent value.
  if (rewrite_ttl) parts.push_back(fmt::format("rewrite_ttl={}", *rewrite_ttl));
  if (client_subnet.IsValid()) parts.push_back("client_subnet=" + client_subnet.ToString());
  if (parts.empty()) return "resolve";
  return "resolve(" + JoinComma(parts) + ")";
}

// ---- DNS route and route options ----

std::vector<std::string> RuleActionDNSRouteOptions::Parts() const {
  std::vector<std::string> parts;
  if (disable_cache) parts.emplace_back("disable-cache");
  if (rewrite_ttl) parts.push_back(fmt::format("rewrite-ttl={}", *rewrite_ttl));
  if (client_subnet.IsValid()) parts.push_back("client-subnet=" + client_subnet.ToString());
  return parts;
}

std::string RuleActionDNSRouteOptions::String() const {
  return "route-options(" + JoinComma(Parts()) + ")";
}

std::string RuleActionDNSRoute::String() const {
  std::vector<std::string> parts{server};
  for (auto& p : Parts()) parts.push_back(std::move(p));
  return "route(" + JoinComma(parts) + ")";
}

// ---- predefined ----

std::string RuleActionPredefined::String() const {
  std::vector<std::string> parts{std::string(kit::dns::RcodeName(rcode))};
  // Records of the three sections follow the response code in one flat list, without marking which
  // section each came from.
  for (const auto* list : {&answer, &ns, &extra}) {
    for (const auto& rr : *list) parts.push_back(rr.ToText());
  }
  return "predefined(" + JoinComma(parts) + ")";
}

// Builds a fresh reply per request: the id and question come from the request, while the flags,
// response code and records are the same each time. The configured records are copied, so renaming
// a wildcard owner never alters the action.
kit::dns::Msg RuleActionPredefined::Response(const kit::dns::Msg& request) const {
  kit::dns::Msg reply;
  reply.id = request.id;
  reply.response = true;
  reply.authoritative = true;
  reply.recursion_desired = true;
  reply.recursion_available = true;
  reply.opcode = kit::dns::kOpcodeQuery;
  reply.rcode = rcode;
  reply.question = request.question;
  const std::string* qname = request.question.empty() ? nullptr : &request.question.front().name;
  auto fill = [&](const std::vector<kit::dns::RR>& from, std::vector<kit::dns::RR>& to) {
    to.reserve(from.size());
    for (const auto& rr : from) {
      to.push_back(rr);
      if (!qname || rr.name.empty() || rr.name.front() != '*') continue;
      // Dropping the star leaves the suffix to match. For a record "*.example.com." and the
      // question "a.b.example.com.", the suffix ".example.com." matches and the copy takes the
      // question's name. The question "example.com." does not match, so the record keeps its star.
      // Only the first question is considered.
      std::string_view suffix = std::string_view(rr.name).substr(1);
      if (std::string_view(*qname).ends_with(suffix)) to.back().name = *qname;
    }
  };
  fill(answer, reply.answer);
  fill(ns, reply.ns);
  fill(extra, reply.extra);
  return reply;
}

// ---- constructors ----

kit::Result<ActionPtr> NewRuleAction(const kit::async::ContextPtr& ctx,
                                     log::ContextLoggerPtr logger,
                                     const option::RuleAction& options) {
  const std::string& name = options.action;
  // An empty action name is a success with a null pointer, so callers must check the pointer as
  // well as the status.
  if (name.empty()) return ActionPtr();
  if (name == kActionTypeRoute) {
    auto a = std::make_shared<RuleActionRoute>();
    a->outbound = options.route_options.outbound;
    FillRouteOptions(*a, options.route_options.options);
    return a;
  }
  if (name == kActionTypeRouteOptions) {
    auto a = std::make_shared<RuleActionRouteOptions>();
    FillRouteOptions(*a, options.route_options_options.options);
    return a;
  }
  if (name == kActionTypeDirect) {
    auto a = std::make_shared<RuleActionDirect>();
    common::dialer::DialerBuildOptions build;
    build.context = ctx;
    build.dialer_options = options.direct_options.dialer;
    // Clears the detour in the builder's own copy, so the dialer is built without one and the
    // caller's options stay unchanged.
    build.dialer_options.detour.clear();
    KIT_ASSIGN_OR_RETURN(a->dialer, common::dialer::NewWithOptions(std::move(build)));
    a->description = DirectDescription(options.direct_options.Descriptions());
    return a;
  }
  if (name == kActionTypeReject) {
    return std::make_shared<RuleActionReject>(options.reject_options.method,
                                              options.reject_options.no_drop, std::move(logger));
  }
  if (name == kActionTypeHijackDNS) return std::make_shared<RuleActionHijackDNS>();
  if (name == kActionTypeSniff) {
    auto a = std::make_shared<RuleActionSniff>();
    a->sniffer_names = options.sniff_options.sniffer;
    a->timeout = options.sniff_options.timeout;
    a->override_destination = options.sniff_options.override_destination;
    // Needs sniffer_names to be set already, since the sniffer lists are derived from it. An
    // unknown name fails the whole construction.
    KIT_TRY(BuildSniffers(*a));
    return a;
  }
  if (name == kActionTypeResolve) {
    const auto& o = options.resolve_options;
    auto a = std::make_shared<RuleActionResolve>();
    a->server = o.server;
    a->strategy = o.strategy;
    a->disable_cache = o.disable_cache;
    a->rewrite_ttl = o.rewrite_ttl;
    a->client_subnet = ToNetPrefix(o.client_subnet);
    return a;
  }
  return kit::Fail(kit::Errorf("unknown rule action: {}", name));
}

// Accepts a different set of names from NewRuleAction: "predefined" exists only here, while
// direct, sniff, resolve and DNS hijacking end in the unknown-action error. An empty name again
// gives a null action.
kit::Result<ActionPtr> NewDNSRuleAction(log::ContextLoggerPtr logger,
                                        const option::DNSRuleAction& options) {
  const std::string& name = options.action;
  if (name.empty()) return ActionPtr();
  if (name == kActionTypeRoute) {
    auto a = std::make_shared<RuleActionDNSRoute>();
    a->server = options.route_options.server;
    FillDNSRouteOptions(*a, options.route_options);
    return a;
  }
  if (name == kActionTypeRouteOptions) {
    auto a = std::make_shared<RuleActionDNSRouteOptions>();
    FillDNSRouteOptions(*a, options.route_options_options);
    return a;
  }
  if (name == kActionTypeReject) {
    return std::make_shared<RuleActionReject>(options.reject_options.method,
                                              options.reject_options.no_drop, std::move(logger));
  }
  if (name == kActionTypePredefined) {
    const auto& o = options.predefined_options;
    auto a = std::make_shared<RuleActionPredefined>();
    // Without a configured code the reply carries 0, which is NOERROR in DNS.
    a->rcode = o.rcode ? o.rcode->value : 0;
    a->answer = Records(o.answer);
    a->ns = Records(o.ns);
    a->extra = Records(o.extra);
    return a;
  }
  return kit::Fail(kit::Errorf("unknown rule action: {}", name));
}

}  // namespace pelorix::route::rule
