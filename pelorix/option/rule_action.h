// Rule actions of route and DNS rules, DNS rules, and the DNS value types they use.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/dns/msg.h"
#include "pelorix/option/shared.h"

namespace pelorix::option {

// Exact keys a decoder skips (the switch keys, and a rule's match keys before its action).
class KeySet {
 public:
  KeySet() = default;
  // At most four keys; the texts must outlive the set.
  KeySet(std::initializer_list<std::string_view> list, const KeySet* parent = nullptr)
      : parent_(parent) {
    for (std::string_view k : list) {
      if (n_ < list_.size()) list_[n_++] = k;
    }
  }
  KeySet(const std::vector<std::string_view>* keys, const KeySet* parent = nullptr)
      : vec_(keys), parent_(parent) {}
  bool Contains(std::string_view key) const;
  // Contains(key) of the set at `set`, as a key filter for DecodeRows.
  static bool Skips(const void* set, std::string_view key) {
    return static_cast<const KeySet*>(set)->Contains(key);
  }

 private:
  std::array<std::string_view, 4> list_{};
  size_t n_ = 0;
  const std::vector<std::string_view>* vec_ = nullptr;
  const KeySet* parent_ = nullptr;
};

// Decodes the plain record without the keys in `skip`.
template <class R>
kit::Status DecodeRecordSkipping(const Json& j, R& out, Decoder& d, const KeySet& skip) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_object()) return d.TypeError(j, "object");
  KIT_TRY(DecodeRows(RecordTable<R>::Get(), j, &out, d, &KeySet::Skips, &skip));
  return AfterRecord(out, d);
}

// The keys of a plain record's table.
template <class R>
const std::vector<std::string_view>& TableKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const auto& row : RecordTable<R>::Get().rows) k.push_back(row.key);
    return k;
  }();
  return keys;
}

// True when every row but "invert" is empty.
template <class R>
bool IsZeroIgnoringInvert(const R& v) {
  return RowsAreEmpty(RecordTable<R>::Get(), &v, "invert");
}

// ---- DNS value types ----

// A DNS response code: a number, or its name ("NOERROR", ...; "NOTIMPL" read as 4).
struct DNSRCode {
  int value = 0;
  bool operator==(const DNSRCode&) const = default;
};
template <>
struct Codec<DNSRCode> {
  static kit::Status Decode(const Json& j, DNSRCode& out, Decoder& d);
  static kit::Status Encode(const DNSRCode& v, Json& out);
  static bool IsEmpty(const DNSRCode&) { return false; }
};

// One resource record, given in zone-file text or as base64 wire form (written back as given).
struct DNSRecordOptions {
  std::optional<kit::dns::RR> rr;
  bool from_base64 = false;
  const std::optional<kit::dns::RR>& Build() const { return rr; }
};
template <>
struct Codec<DNSRecordOptions> {
  static kit::Status Decode(const Json& j, DNSRecordOptions& out, Decoder& d);
  static kit::Status Encode(const DNSRecordOptions& v, Json& out);
  static bool IsEmpty(const DNSRecordOptions& v) { return !v.rr; }
};

// ---- Route rule actions ----

struct RawRouteOptionsActionOptions {
  std::string override_address;
  uint16_t override_port = 0;
  std::optional<NetworkStrategy> network_strategy;
  uint32_t fallback_delay = 0;  // nanoseconds, a plain number
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  Duration udp_timeout{0};
  bool tls_fragment = false;
  Duration tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;
};
PELORIX_OPTION_RECORD_DECL(RawRouteOptionsActionOptions);

struct RouteActionOptions {
  std::string outbound;
  RawRouteOptionsActionOptions options;
};
PELORIX_OPTION_RECORD_DECL(RouteActionOptions);

// Read leniently; fails when nothing is set or both fragment kinds are on.
struct RouteOptionsActionOptions {
  RawRouteOptionsActionOptions options;
};
PELORIX_OPTION_RECORD_DECL_AFTER(RouteOptionsActionOptions);

// Read leniently; "detour" must stay empty.
struct DirectActionOptions {
  DialerOptions dialer;
  // Texts of the set dialer options, for the action's description.
  std::vector<std::string> Descriptions() const;
};
PELORIX_OPTION_RECORD_DECL_AFTER(DirectActionOptions);

// Read leniently; "method" is "default" (also when empty) or "drop".
struct RejectActionOptions {
  std::string method;
  bool no_drop = false;
};
PELORIX_OPTION_RECORD_DECL_AFTER(RejectActionOptions);

struct RouteActionSniff {
  bool override_destination = false;
  Listable<std::string> sniffer;
  Duration timeout{0};
};
PELORIX_OPTION_RECORD_DECL(RouteActionSniff);

struct RouteActionResolve {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefixable> client_subnet;
};
PELORIX_OPTION_RECORD_DECL(RouteActionResolve);

struct RuleAction {
  std::string action;
  RouteActionOptions route_options;
  RouteOptionsActionOptions route_options_options;
  DirectActionOptions direct_options;
  RejectActionOptions reject_options;
  RouteActionSniff sniff_options;
  RouteActionResolve resolve_options;
};
// Decodes the action from a rule object without the keys in `skip`; encodes its keys into
// `out` (an object).
kit::Status DecodeRuleAction(const Json& j, RuleAction& out, Decoder& d, const KeySet& skip);
kit::Status EncodeRuleAction(const RuleAction& v, Json& out);

// ---- DNS rule actions ----

struct DNSRouteActionOptions {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefixable> client_subnet;
};
PELORIX_OPTION_RECORD_DECL(DNSRouteActionOptions);

// Read leniently; fails when nothing is set.
struct DNSRouteOptionsActionOptions {
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefixable> client_subnet;
};
PELORIX_OPTION_RECORD_DECL_AFTER(DNSRouteOptionsActionOptions);

struct DNSRouteActionPredefined {
  std::optional<DNSRCode> rcode;  // absent: success
  Listable<DNSRecordOptions> answer;
  Listable<DNSRecordOptions> ns;
  Listable<DNSRecordOptions> extra;
};
PELORIX_OPTION_RECORD_DECL(DNSRouteActionPredefined);

struct DNSRuleAction {
  std::string action;
  DNSRouteActionOptions route_options;
  DNSRouteOptionsActionOptions route_options_options;
  RejectActionOptions reject_options;
  DNSRouteActionPredefined predefined_options;
};
kit::Status DecodeDNSRuleAction(const Json& j, DNSRuleAction& out, Decoder& d, const KeySet& skip);
kit::Status EncodeDNSRuleAction(const DNSRuleAction& v, Json& out);

// ---- DNS rules ----

struct DNSRule;

struct RawDefaultDNSRule {
  Listable<std::string> inbound;
  int ip_version = 0;
  Listable<DNSQueryType> query_type;
  Listable<std::string> network;
  Listable<std::string> auth_user;
  Listable<std::string> protocol;
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> domain_regex;
  Listable<std::string> geosite;
  Listable<std::string> source_geoip;
  Listable<std::string> geoip;
  Listable<std::string> ip_cidr;
  bool ip_is_private = false;
  bool ip_accept_any = false;
  Listable<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
  Listable<uint16_t> source_port;
  Listable<std::string> source_port_range;
  Listable<uint16_t> port;
  Listable<std::string> port_range;
  Listable<std::string> process_name;
  Listable<std::string> process_path;
  Listable<std::string> process_path_regex;
  Listable<std::string> package_name;
  Listable<std::string> user;
  Listable<int32_t> user_id;
  Listable<std::string> outbound;
  std::string clash_mode;
  Listable<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  Listable<std::string> wifi_ssid;
  Listable<std::string> wifi_bssid;
  Listable<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  bool rule_set_ip_cidr_accept_empty = false;
  bool invert = false;
  bool deprecated_rule_set_ipcidr_match_source = false;
};
PELORIX_OPTION_RECORD_DECL(RawDefaultDNSRule);

struct RawLogicalDNSRule {
  std::string mode;
  std::vector<DNSRule> rules;
  bool invert = false;
};
PELORIX_OPTION_RECORD_DECL(RawLogicalDNSRule);

struct DefaultDNSRule {
  RawDefaultDNSRule raw;
  DNSRuleAction action;
  bool IsValid() const;
};

struct LogicalDNSRule {
  RawLogicalDNSRule raw;
  DNSRuleAction action;
  bool IsValid() const;
};

struct DNSRule {
  std::string type;  // "default" or "logical"
  DefaultDNSRule default_options;
  LogicalDNSRule logical_options;
  bool IsValid() const;
};
template <>
struct Codec<DNSRule> {
  static kit::Status Decode(const Json& j, DNSRule& out, Decoder& d);
  static kit::Status Encode(const DNSRule& v, Json& out);
  static bool IsEmpty(const DNSRule&) { return false; }
};

}  // namespace pelorix::option
