/*
 * Decodes and encodes the action part of route and DNS rules, whole DNS rules, and the DNS value
 * types their predefined answers use. An action shares its JSON object with the rule's match
 * fields, so the caller passes in a KeySet of keys already claimed, and ActionPass adds "action"
 * before decoding the record the action name selects. Some actions are decoded strictly; the
 * others are decoded leniently, and those records have After hooks that check or complete them.
 * The encoders mirror this by adding action keys to the object that already holds the match
 * fields. An absent action means "route" on reading and is left out again on writing.
 */
#include "pelorix/option/rule_action.h"

#include <fmt/format.h>

#include "kit/dns/text.h"
#include "kit/dns/types.h"
#include "kit/text/base64.h"
#include "kit/time/duration.h"

namespace pelorix::option {

// Looks through the set's own list, then an optional borrowed vector, then its parents. For a
// logical DNS rule the chain is "action", then the match keys, then "type", and a hit in any link
// is enough. The links are plain pointers, so outer sets must outlive inner ones.
bool KeySet::Contains(std::string_view key) const {
  for (size_t i = 0; i < n_; ++i) {
    if (list_[i] == key) return true;
  }
  if (vec_) {
    for (std::string_view k : *vec_) {
      if (k == key) return true;
    }
  }
  return parent_ && parent_->Contains(key);
}

namespace {
// A record without keys: every key but the skipped ones is unknown.
struct NoKeys {};
}  // namespace
PELORIX_OPTION_RECORD_DECL(NoKeys);
// An empty table lets an action without options go through the same ActionPass as the others.
PELORIX_OPTION_RECORD(NoKeys)

// ---- DNS value types ----

kit::Status Codec<DNSRCode>::Decode(const Json& j, DNSRCode& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (IsNumber(j)) {
    auto v = IntegerValue(j);
    // Range-checked before the cast below, which would otherwise change the value: 2147483648 is
    // refused, 2147483647 is kept.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return kit::Fail(KindError(j, "int"));
    out.value = static_cast<int>(*v);
    return kit::Ok();
  }
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  KIT_ASSIGN_OR_RETURN(out.value, kit::dns::RcodeFromName(j.get_ref<const std::string&>()));
  return kit::Ok();
}

kit::Status Codec<DNSRCode>::Encode(const DNSRCode& v, Json& out) {
  // Codes with a name are written as that name, others as a number. Decode accepts both forms, so
  // either can be read back.
  std::string_view name = kit::dns::RcodeName(v.value);
  if (name.empty()) {
    out = v.value;
  } else {
    out = std::string(name);
  }
  return kit::Ok();
}

kit::Status Codec<DNSRecordOptions>::Decode(const Json& j, DNSRecordOptions& out, Decoder&) {
  // The reset comes before the null check, so null clears an earlier record here, whereas for
  // DNSRCode it leaves the old value.
  out = DNSRecordOptions{};
  if (j.is_null()) return kit::Ok();
  if (!j.is_string()) return kit::Fail(KindError(j, "string"));
  const auto& text = j.get_ref<const std::string&>();
  if (auto wire = kit::text::base64::Std.Decode(text)) {
    auto rr = kit::dns::UnpackRecord(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
    // Once the text has decoded as base64 there is no second try as record text; bytes that do not
    // unpack are an error.
    if (!rr) return kit::Fail("parse binary DNS record");
    out.rr = std::move(*rr);
    // Remembered so that Encode writes the record back in the form it was read in.
    out.from_base64 = true;
    return kit::Ok();
  }
  KIT_ASSIGN_OR_RETURN(out.rr, kit::dns::ParseRecord(text));
  return kit::Ok();
}

kit::Status Codec<DNSRecordOptions>::Encode(const DNSRecordOptions& v, Json& out) {
  // Without a record there is nothing to pack or print, and the checks below dereference rr.
  if (!v.rr) {
    out = "";
    return kit::Ok();
  }
  if (v.from_base64) {
    KIT_ASSIGN_OR_RETURN(std::vector<uint8_t> wire, kit::dns::PackRecord(*v.rr));
    out = kit::text::base64::Std.Encode(
        std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
    return kit::Ok();
  }
  out = kit::dns::RecordToText(*v.rr);
  return kit::Ok();
}

// ---- Route rule action records ----

PELORIX_OPTION_RECORD(RawRouteOptionsActionOptions, FIELD("override_address", override_address),
                      FIELD("override_port", override_port),
                      FIELD("network_strategy", network_strategy),
                      FIELD("fallback_delay", fallback_delay),
                      FIELD("udp_disable_domain_unmapping", udp_disable_domain_unmapping),
                      FIELD("udp_connect", udp_connect), FIELD("udp_timeout", udp_timeout),
                      FIELD("tls_fragment", tls_fragment),
                      FIELD("tls_fragment_fallback_delay", tls_fragment_fallback_delay),
                      FIELD("tls_record_fragment", tls_record_fragment))
PELORIX_OPTION_RECORD(RouteActionOptions, FIELD("outbound", outbound), EMBED(options))
PELORIX_OPTION_RECORD(RouteOptionsActionOptions, EMBED(options))
PELORIX_OPTION_RECORD(DirectActionOptions, EMBED(dialer))
PELORIX_OPTION_RECORD(RejectActionOptions, FIELD("method", method), FIELD("no_drop", no_drop))
PELORIX_OPTION_RECORD(RouteActionSniff, FIELD("override_destination", override_destination),
                      FIELD("sniffer", sniffer), FIELD("timeout", timeout))
PELORIX_OPTION_RECORD(RouteActionResolve, FIELD("server", server), FIELD("strategy", strategy),
                      FIELD("disable_cache", disable_cache), FIELD("rewrite_ttl", rewrite_ttl),
                      FIELD("client_subnet", client_subnet))

kit::Status RecordTable<RouteOptionsActionOptions>::After(RouteOptionsActionOptions& o, Decoder&) {
  // A "route-options" action exists only to set options, so one that sets none is refused:
  // {"port": 443, "action": "route-options"} fails, because port is a match field.
  if (RecordIsZero(o.options)) return kit::Fail("empty route option action");
  if (o.options.tls_fragment && o.options.tls_record_fragment) {
    return kit::Fail("`tls_fragment` and `tls_record_fragment` are mutually exclusive");
  }
  return kit::Ok();
}

kit::Status RecordTable<DirectActionOptions>::After(DirectActionOptions& o, Decoder&) {
  // DialerOptions is embedded whole, so "detour" is a known key to the table and has to be refused
  // by hand.
  if (!o.dialer.detour.empty()) return kit::Fail("detour is not available in the current context");
  return kit::Ok();
}

kit::Status RecordTable<RejectActionOptions>::After(RejectActionOptions& o, Decoder&) {
  // Filling in the name lets the check below, and later readers, deal with two values only.
  // EncodeReject takes it out again.
  if (o.method.empty()) o.method = "default";
  if (o.method != "default" && o.method != "drop") {
    return kit::Fail(kit::Errorf("unknown reject method: {}", o.method));
  }
  // Placed after the default is filled in, so no_drop passes with "default" or with no method, and
  // fails only with "drop".
  if (o.method == "drop" && o.no_drop) {
    return kit::Fail("no_drop is not available in current context");
  }
  return kit::Ok();
}

// Lists only the options that differ from their unset value, in a fixed order: plain flags by
// name, the rest as name=value. With all of them unset the result is empty.
std::vector<std::string> DirectActionOptions::Descriptions() const {
  std::vector<std::string> out;
  const DialerOptions& o = dialer;
  if (!o.bind_interface.empty()) out.push_back("bind_interface=" + o.bind_interface);
  if (o.inet4_bind_address) out.push_back("inet4_bind_address=" + o.inet4_bind_address->String());
  if (o.inet6_bind_address) out.push_back("inet6_bind_address=" + o.inet6_bind_address->String());
  // The mark is printed in hexadecimal, so 255 appears as "routing_mark=0xff".
  if (o.routing_mark.value != 0)
    out.push_back(fmt::format("routing_mark=0x{:x}", o.routing_mark.value));
  if (o.reuse_addr) out.emplace_back("reuse_addr");
  if (o.connect_timeout.count() != 0) {
    out.push_back("connect_timeout=" + kit::time::FormatDuration(o.connect_timeout));
  }
  if (o.tcp_fast_open) out.emplace_back("tcp_fast_open");
  if (o.tcp_multi_path) out.emplace_back("tcp_multi_path");
  // This one is optional, so an explicit false is listed too and only an unset value is left out.
  if (o.udp_fragment)
    out.push_back(std::string("udp_fragment=") + (*o.udp_fragment ? "true" : "false"));
  if (o.domain_strategy != DomainStrategy::kAsIs) {
    out.push_back("domain_strategy=" + String(o.domain_strategy));
  }
  if (o.fallback_delay.count() != 0) {
    out.push_back("fallback_delay=" + kit::time::FormatDuration(o.fallback_delay));
  }
  return out;
}

namespace {

// Decodes the record of an action from the rule object without `skip` and "action", in a
// pass of its own: strict for plain field lists, lenient for records that check themselves.
template <class R>
kit::Status ActionPass(const Json& j, R& record, Decoder& d, const KeySet& skip, bool strict) {
  // Extends the caller's set by "action" without copying it, through the parent pointer. The set
  // lives on this stack frame, which is enough because the pass finishes before the function
  // returns.
  KeySet keys({"action"}, &skip);
  return SubPass(d.ctx_ptr(), strict,
                 [&](Decoder& inner) { return DecodeRecordSkipping(j, record, inner, keys); });
}

// Adds the action name and then the record's fields to out, keeping the match fields the caller
// has already written there.
template <class R>
kit::Status EncodeWithAction(std::string_view action, const R& record, Json& out) {
  out["action"] = std::string(action);
  return EncodeRecord(record, out);
}

kit::Status EncodeReject(const RejectActionOptions& r, Json& out) {
  // Works on a copy because the options are const. Clearing "default" undoes what the After hook
  // filled in, so a method nobody wrote does not turn up in the output.
  RejectActionOptions copy = r;
  if (copy.method == "default") copy.method.clear();
  return EncodeWithAction("reject", copy, out);
}

}  // namespace

// Resets the action, reads its name and decodes only the matching options. skip must hold every
// key the rule itself has claimed, or the strict actions report those match fields as unknown.
kit::Status DecodeRuleAction(const Json& j, RuleAction& out, Decoder& d, const KeySet& skip) {
  out = RuleAction{};
  KIT_TRY(ReadSwitchKey(j, "action", out.action));
  if (out.action.empty()) out.action = "route";
  // Refers into out, which is fine because the passes below write only to the option members and
  // not to action.
  const std::string& a = out.action;
  // The third argument from the match fields' side is skip: whatever it does not cover must be a
  // route option, so a misspelled match key is caught here as well.
  if (a == "route") return ActionPass(j, out.route_options, d, skip, true);
  // This action and the next two are read leniently and rely on their After hooks for the checks.
  if (a == "route-options") return ActionPass(j, out.route_options_options, d, skip, false);
  if (a == "direct") return ActionPass(j, out.direct_options, d, skip, false);
  if (a == "reject") return ActionPass(j, out.reject_options, d, skip, false);
  // Takes no options, so the strict pass over NoKeys only looks for leftovers: {"port": 53,
  // "action": "hijack-dns"} passes since both keys are skipped, while an added "outbound" is
  // unknown.
  if (a == "hijack-dns") {
    NoKeys none;
    return ActionPass(j, none, d, skip, true);
  }
  if (a == "sniff") return ActionPass(j, out.sniff_options, d, skip, true);
  if (a == "resolve") return ActionPass(j, out.resolve_options, d, skip, true);
  return kit::Fail(kit::Errorf("unknown rule action: {}", a));
}

kit::Status EncodeRuleAction(const RuleAction& v, Json& out) {
  // An existing object is kept because it already holds the match fields; replacing it would lose
  // them.
  if (!out.is_object()) out = Json::object();
  const std::string& a = v.action;
  // An action that was never set adds nothing and is not an error. After decoding this does not
  // arise, as the name is filled in.
  if (a.empty()) return kit::Ok();
  // Written without an "action" key, because DecodeRuleAction takes a missing one as "route".
  if (a == "route") return EncodeRecord(v.route_options, out);
  if (a == "route-options") return EncodeWithAction(a, v.route_options_options, out);
  if (a == "direct") return EncodeWithAction(a, v.direct_options, out);
  if (a == "reject") return EncodeReject(v.reject_options, out);
  if (a == "hijack-dns") {
    out["action"] = a;
    return kit::Ok();
  }
  if (a == "sniff") return EncodeWithAction(a, v.sniff_options, out);
  if (a == "resolve") return EncodeWithAction(a, v.resolve_options, out);
  return kit::Fail(kit::Errorf("unknown rule action: {}", a));
}

// ---- DNS rule actions ----

PELORIX_OPTION_RECORD(DNSRouteActionOptions, FIELD("server", server), FIELD("strategy", strategy),
                      FIELD("disable_cache", disable_cache), FIELD("rewrite_ttl", rewrite_ttl),
                      FIELD("client_subnet", client_subnet))
PELORIX_OPTION_RECORD(DNSRouteOptionsActionOptions, FIELD("strategy", strategy),
                      FIELD("disable_cache", disable_cache), FIELD("rewrite_ttl", rewrite_ttl),
                      FIELD("client_subnet", client_subnet))
PELORIX_OPTION_RECORD(DNSRouteActionPredefined, FIELD("rcode", rcode), FIELD("answer", answer),
                      FIELD("ns", ns), FIELD("extra", extra))

kit::Status RecordTable<DNSRouteOptionsActionOptions>::After(DNSRouteOptionsActionOptions& o,
                                                             Decoder&) {
  // As with the route version, an options action that sets nothing is refused.
  if (RecordIsZero(o)) return kit::Fail("empty DNS route option action");
  return kit::Ok();
}

// The DNS counterpart of DecodeRuleAction, with its own set of names: "direct", "sniff" and the
// like are errors here, and "predefined" exists only here. Reject shares its record and checks
// with route rules.
kit::Status DecodeDNSRuleAction(const Json& j, DNSRuleAction& out, Decoder& d, const KeySet& skip) {
  out = DNSRuleAction{};
  KIT_TRY(ReadSwitchKey(j, "action", out.action));
  if (out.action.empty()) out.action = "route";
  const std::string& a = out.action;
  if (a == "route") return ActionPass(j, out.route_options, d, skip, true);
  if (a == "route-options") return ActionPass(j, out.route_options_options, d, skip, false);
  if (a == "reject") return ActionPass(j, out.reject_options, d, skip, false);
  if (a == "predefined") return ActionPass(j, out.predefined_options, d, skip, true);
  return kit::Fail(kit::Errorf("unknown DNS rule action: {}", a));
}

// Follows EncodeRuleAction: adds to an existing object, writes nothing for an empty action and
// leaves the name out for "route".
kit::Status EncodeDNSRuleAction(const DNSRuleAction& v, Json& out) {
  if (!out.is_object()) out = Json::object();
  const std::string& a = v.action;
  if (a.empty()) return kit::Ok();
  if (a == "route") return EncodeRecord(v.route_options, out);
  if (a == "route-options") return EncodeWithAction(a, v.route_options_options, out);
  if (a == "reject") return EncodeReject(v.reject_options, out);
  if (a == "predefined") return EncodeWithAction(a, v.predefined_options, out);
  return kit::Fail(kit::Errorf("unknown DNS rule action: {}", a));
}

// ---- DNS rules ----

PELORIX_OPTION_RECORD(
    RawDefaultDNSRule, FIELD("inbound", inbound), FIELD("ip_version", ip_version),
    FIELD("query_type", query_type), FIELD("network", network), FIELD("auth_user", auth_user),
    FIELD("protocol", protocol), FIELD("domain", domain), FIELD("domain_suffix", domain_suffix),
    FIELD("domain_keyword", domain_keyword), FIELD("domain_regex", domain_regex),
    FIELD("geosite", geosite), FIELD("source_geoip", source_geoip), FIELD("geoip", geoip),
    FIELD("ip_cidr", ip_cidr), FIELD("ip_is_private", ip_is_private),
    FIELD("ip_accept_any", ip_accept_any), FIELD("source_ip_cidr", source_ip_cidr),
    FIELD("source_ip_is_private", source_ip_is_private), FIELD("source_port", source_port),
    FIELD("source_port_range", source_port_range), FIELD("port", port),
    FIELD("port_range", port_range), FIELD("process_name", process_name),
    FIELD("process_path", process_path), FIELD("process_path_regex", process_path_regex),
    FIELD("package_name", package_name), FIELD("user", user), FIELD("user_id", user_id),
    FIELD("outbound", outbound), FIELD("clash_mode", clash_mode),
    FIELD("network_type", network_type), FIELD("network_is_expensive", network_is_expensive),
    FIELD("network_is_constrained", network_is_constrained), FIELD("wifi_ssid", wifi_ssid),
    FIELD("wifi_bssid", wifi_bssid), FIELD("rule_set", rule_set),
    FIELD("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source),
    FIELD("rule_set_ip_cidr_accept_empty", rule_set_ip_cidr_accept_empty), FIELD("invert", invert),
    FIELD("rule_set_ipcidr_match_source", deprecated_rule_set_ipcidr_match_source))
PELORIX_OPTION_RECORD(RawLogicalDNSRule, FIELD("mode", mode, kAlways), FIELD("rules", rules),
                      FIELD("invert", invert))

namespace {

// A rule record: its match keys read leniently, then the other keys as its action.
template <class Raw, class Action, class DecodeAction>
kit::Status DecodeRuleWithAction(const Json& j, Raw& raw, Action& action, Decoder& d,
                                 const KeySet& skip, DecodeAction&& decode_action) {
  // Lenient because the action's keys are in the same object. Unlike DecodeRouteRule, it hands the
  // caller's context to the nested records.
  KIT_TRY(SubPass(d.ctx_ptr(), false,
                  [&](Decoder& inner) { return DecodeRecordSkipping(j, raw, inner, skip); }));
  // Without the match keys in this set, a strict action would reject the rule's own conditions as
  // unknown.
  KeySet match_keys(&TableKeys<Raw>(), &skip);
  return decode_action(j, action, d, match_keys);
}

}  // namespace

bool DefaultDNSRule::IsValid() const {
  // Invalid only if both halves are empty; invert alone does not count as a condition.
  return !(IsZeroIgnoringInvert(raw) && action.action.empty());
}

// Requires at least one nested rule and checks each through DNSRule::IsValid, which returns here
// for deeper logical rules.
bool LogicalDNSRule::IsValid() const {
  if (raw.rules.empty()) return false;
  for (const auto& r : raw.rules) {
    if (!r.IsValid()) return false;
  }
  return true;
}

bool DNSRule::IsValid() const {
  if (type == "default") return default_options.IsValid();
  if (type == "logical") return logical_options.IsValid();
  return false;  // decoding never leaves another type
}

// Passes d on to the match fields and the action, so nested logical rules are decoded with the
// same context. Null leaves out unchanged.
kit::Status Codec<DNSRule>::Decode(const Json& j, DNSRule& out, Decoder& d) {
  if (j.is_null()) return kit::Ok();
  // Clears both option members, so the one that type does not select holds defaults and nothing
  // from an earlier decode.
  out = DNSRule{};
  KIT_TRY(ReadSwitchKey(j, "type", out.type));
  if (out.type.empty()) out.type = "default";
  KeySet skip{"type"};
  if (out.type == "default") {
    return DecodeRuleWithAction(j, out.default_options.raw, out.default_options.action, d, skip,
                                DecodeDNSRuleAction);
  }
  if (out.type == "logical") {
    return DecodeRuleWithAction(j, out.logical_options.raw, out.logical_options.action, d, skip,
                                DecodeDNSRuleAction);
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", out.type));
}

// Needs type to be set, since an empty one is an error here. "type" is written only for logical
// rules, and the action goes in after the match fields.
kit::Status Codec<DNSRule>::Encode(const DNSRule& v, Json& out) {
  out = Json::object();
  if (v.type == "default") {
    KIT_TRY(EncodeRecord(v.default_options.raw, out));
    return EncodeDNSRuleAction(v.default_options.action, out);
  }
  if (v.type == "logical") {
    out["type"] = v.type;
    KIT_TRY(EncodeRecord(v.logical_options.raw, out));
    return EncodeDNSRuleAction(v.logical_options.action, out);
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", v.type));
}

}  // namespace pelorix::option
