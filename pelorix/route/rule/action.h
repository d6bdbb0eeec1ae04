// Rule actions: what a matched route rule or DNS rule does. They are built once with their rule
// and then shared, read-only, by every connection or query that matches the rule; the reject
// action's flood counter is the one piece of state, guarded by its own lock.
//
// Users switch on Type() and cast to the concrete class:
//   route rules: "route" RuleActionRoute, "route-options" RuleActionRouteOptions, "direct"
//     RuleActionDirect, "reject" RuleActionReject, "hijack-dns" RuleActionHijackDNS, "sniff"
//     RuleActionSniff, "resolve" RuleActionResolve;
//   DNS rules: "route" RuleActionDNSRoute, "route-options" RuleActionDNSRouteOptions, "reject"
//     RuleActionReject, "predefined" RuleActionPredefined.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async/clock.h"
#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/dns/msg.h"
#include "kit/net/addr.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/router.h"
#include "pelorix/constant/constant.h"
#include "pelorix/log/log.h"
#include "pelorix/option/rule_action.h"

namespace pelorix::route::rule {

inline constexpr std::string_view kActionTypeRoute = "route";
inline constexpr std::string_view kActionTypeRouteOptions = "route-options";
inline constexpr std::string_view kActionTypeDirect = "direct";
inline constexpr std::string_view kActionTypeReject = "reject";
inline constexpr std::string_view kActionTypeHijackDNS = "hijack-dns";
inline constexpr std::string_view kActionTypeSniff = "sniff";
inline constexpr std::string_view kActionTypeResolve = "resolve";
inline constexpr std::string_view kActionTypePredefined = "predefined";

inline constexpr std::string_view kRejectMethodDefault = "default";
inline constexpr std::string_view kRejectMethodDrop = "drop";

using ActionPtr = std::shared_ptr<adapter::RuleAction>;

// ---- route options and route ----

class RuleActionRouteOptions : public adapter::RuleAction {
 public:
  // An IP address or a domain name with port 0; not valid (IsValid false) when unset.
  kit::net::Socksaddr override_address;
  uint16_t override_port = 0;  // 0: none
  std::optional<constant::NetworkStrategy> network_strategy;
  // No configuration key fills these two; they stay empty.
  std::vector<constant::InterfaceType> network_type;
  std::vector<constant::InterfaceType> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  std::chrono::nanoseconds udp_timeout{0};
  bool tls_fragment = false;
  std::chrono::nanoseconds tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;

  // One text per set option: "override-address=1.2.3.4", "override-port=443",
  // "network-strategy=hybrid", "fallback-delay=300ms", "udp-disable-domain-unmapping",
  // "udp-connect", "udp-timeout", "tls-fragment", "tls-fragment-fallback-delay=...",
  // "tls-record-fragment", in that order.
  std::vector<std::string> Descriptions() const;

  std::string Type() const override { return std::string(kActionTypeRouteOptions); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kRouteOptions; }
  // "route-options(" + descriptions joined by "," + ")".
  std::string String() const override;
};

class RuleActionRoute : public RuleActionRouteOptions {
 public:
  std::string outbound;

  std::string Type() const override { return std::string(kActionTypeRoute); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kRoute; }
  // "route(" + outbound, then the descriptions, joined by "," + ")".
  std::string String() const override;
};

// ---- direct ----

class RuleActionDirect : public adapter::RuleAction {
 public:
  adapter::DialerPtr dialer;
  // The bracketed summary of the dialer options: "", "(a)", "(a,b)" or "(a,b,...)".
  std::string description;

  std::string Type() const override { return std::string(kActionTypeDirect); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kDirect; }
  std::string String() const override { return "direct" + description; }
};

// ---- reject ----

// Carried by every error a reject returns; its own text is "rejected". The cause says which
// kind of reject: ErrDrop (drop silently) or a "connection refused" error.
struct RejectedError {
  kit::Error cause;
};

// "drop connections by rule": inbounds that see it drop the connection or packet silently.
extern const kit::Error& ErrDrop;

// The error a rejected connection is answered with: text "rejected", payload RejectedError.
kit::Error NewRejectedError(kit::Error cause);
// The RejectedError anywhere in the chain of `err`, or nullptr.
const RejectedError* AsRejected(const kit::Error& err);
// A reject whose cause is ErrDrop.
bool IsRejectedDrop(const kit::Error& err);
// The system's "connection refused" error (std::errc::connection_refused).
kit::Error ConnectionRefusedError();

class RuleActionReject : public adapter::RuleAction {
 public:
  // `method` is "default" (or empty, the same) or "drop"; `logger` may be null; `clock` null
  // means the system clock.
  RuleActionReject(std::string method, bool no_drop, log::ContextLoggerPtr logger,
                   kit::async::ClockPtr clock = nullptr);

  const std::string& Method() const { return method_; }
  bool NoDrop() const { return no_drop_; }

  std::string Type() const override { return std::string(kActionTypeReject); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kReject; }
  // "reject" for the default method, else "reject(" + method + ")".
  std::string String() const override;

  // The error for one rejected connection, packet flow or query. Method "drop": a drop. Method
  // "default": "connection refused", except that without no_drop more than 50 rejects of this
  // rule within 30 seconds turn into drops (logged once per drop at debug level, "dropped due
  // to flooding", when `ctx` is given). `ctx` may be null.
  kit::Error Error(const kit::async::ContextPtr& ctx) const;

 private:
  std::string method_;
  bool no_drop_ = false;
  log::ContextLoggerPtr logger_;
  kit::async::ClockPtr clock_;
  mutable std::mutex drop_mu_;
  mutable std::deque<kit::async::Clock::TimePoint> drop_counter_;
};

// ---- hijack-dns ----

class RuleActionHijackDNS : public adapter::RuleAction {
 public:
  std::string Type() const override { return std::string(kActionTypeHijackDNS); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kHijackDNS; }
  std::string String() const override { return "hijack-dns"; }
};

// ---- sniff ----

// The sniffers a sniff action may name. The action keeps these identifiers; the router maps
// them to the sniff functions.
enum class Sniffer : uint8_t {
  kHTTPHost,
  kTLSClientHello,
  kQUICClientHello,
  kStreamDomainNameQuery,
  kDomainNameQuery,
  kBitTorrent,
  kUTP,
  kUDPTracker,
  kDTLSRecord,
  kSTUNMessage,
  kRDP,
  kSSH,
  kNTP,
};
// "HTTPHost", "TLSClientHello", ...
std::string_view SnifferName(Sniffer sniffer);

class RuleActionSniff : public adapter::RuleAction {
 public:
  std::vector<std::string> sniffer_names;  // as configured
  std::vector<Sniffer> stream_sniffers;    // both empty: the router's default lists
  std::vector<Sniffer> packet_sniffers;
  std::chrono::nanoseconds timeout{0};  // 0: the default wait (300 ms)
  bool override_destination = false;

  std::string Type() const override { return std::string(kActionTypeSniff); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kSniff; }
  // "sniff", "sniff(tls,quic)", "sniff(1s)" or "sniff(tls,quic,1s)".
  std::string String() const override;
};

// Fills the sniffer lists from `sniffer_names`, in order: "http", "tls", "quic", "dns",
// "bittorrent", "dtls", "stun", "rdp", "ssh", "ntp". Error: "unknown sniffer: <name>".
kit::Status BuildSniffers(RuleActionSniff& action);

// ---- resolve ----

class RuleActionResolve : public adapter::RuleAction {
 public:
  std::string server;  // DNS server tag; empty: the DNS rules choose
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  kit::net::Prefix client_subnet;  // not valid when unset

  std::string Type() const override { return std::string(kActionTypeResolve); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kResolve; }
  // "resolve", or "resolve(" + server, strategy, "disable_cache", "rewrite_ttl=N",
  // "client_subnet=P" (each when set) joined by "," + ")".
  std::string String() const override;
};

// ---- DNS route and route options ----

class RuleActionDNSRouteOptions : public adapter::RuleAction {
 public:
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  kit::net::Prefix client_subnet;  // not valid when unset

  std::string Type() const override { return std::string(kActionTypeRouteOptions); }
  // "route-options(" + "disable-cache", "rewrite-ttl=N", "client-subnet=P" (each when set)
  // joined by "," + ")"; the strategy is not shown.
  std::string String() const override;

 protected:
  std::vector<std::string> Parts() const;
};

class RuleActionDNSRoute : public RuleActionDNSRouteOptions {
 public:
  std::string server;

  std::string Type() const override { return std::string(kActionTypeRoute); }
  // "route(" + server and the route-options parts joined by "," + ")".
  std::string String() const override;
};

// ---- predefined ----

class RuleActionPredefined : public adapter::RuleAction {
 public:
  int rcode = 0;
  std::vector<kit::dns::RR> answer;
  std::vector<kit::dns::RR> ns;
  std::vector<kit::dns::RR> extra;

  std::string Type() const override { return std::string(kActionTypePredefined); }
  adapter::RuleActionKind Kind() const override { return adapter::RuleActionKind::kPredefined; }
  // "predefined(" + the rcode's mnemonic, then every record's zone-file text, joined by ","
  // + ")".
  std::string String() const override;

  // The fixed reply to `request`: its identifier and question, flags response, authoritative,
  // recursion desired and available, the rcode, and the three record lists. A record whose
  // owner starts with "*" and whose owner without that character ends the question's name
  // (byte for byte) is answered under the question's name.
  kit::dns::Msg Response(const kit::dns::Msg& request) const;
};

// ---- constructors ----

// The action of a route rule; null for an empty action name. "direct" builds its dialer from
// the context's services; "sniff" fails with "unknown sniffer: <name>"; an unknown action
// name fails with "unknown rule action: <name>".
kit::Result<ActionPtr> NewRuleAction(const kit::async::ContextPtr& ctx,
                                     log::ContextLoggerPtr logger,
                                     const option::RuleAction& options);

// The action of a DNS rule; null for an empty action name. An unknown action name fails with
// "unknown rule action: <name>" (decoding never produces one).
kit::Result<ActionPtr> NewDNSRuleAction(log::ContextLoggerPtr logger,
                                        const option::DNSRuleAction& options);

}  // namespace pelorix::route::rule
