/*
 * Converts route rules, headless rules, rule-set declarations and source rule-set files between
 * JSON and structs, and judges whether a rule holds enough to be usable. A switch key such as
 * "type" is read first and picks the record that the same JSON object is then decoded into, with
 * the switch keys set aside in a KeySet. A route rule keeps match fields and action fields side by
 * side in one object, so it takes two passes, the second run by DecodeRuleAction; a headless rule
 * has no action and takes one strict pass. Encoders leave out values the decoders fill in by
 * themselves, so both sides have to change together. Logical rules nest rules of their own kind,
 * which makes decoding and IsValid recursive.
 */
#include "pelorix/option/rule.h"

#include "kit/url/url.h"

namespace pelorix::option {

// DecodeRouteRule takes the match keys from this table. A match field without an entry here would
// be left for the action pass, where a strict action rejects it as unknown.
PELORIX_OPTION_RECORD(
    RawDefaultRule, FIELD("inbound", inbound), FIELD("ip_version", ip_version),
    FIELD("network", network), FIELD("auth_user", auth_user), FIELD("protocol", protocol),
    FIELD("client", client), FIELD("domain", domain), FIELD("domain_suffix", domain_suffix),
    FIELD("domain_keyword", domain_keyword), FIELD("domain_regex", domain_regex),
    FIELD("geosite", geosite), FIELD("source_geoip", source_geoip), FIELD("geoip", geoip),
    FIELD("source_ip_cidr", source_ip_cidr), FIELD("source_ip_is_private", source_ip_is_private),
    FIELD("ip_cidr", ip_cidr), FIELD("ip_is_private", ip_is_private),
    FIELD("source_port", source_port), FIELD("source_port_range", source_port_range),
    FIELD("port", port), FIELD("port_range", port_range), FIELD("process_name", process_name),
    FIELD("process_path", process_path), FIELD("process_path_regex", process_path_regex),
    FIELD("package_name", package_name), FIELD("user", user), FIELD("user_id", user_id),
    FIELD("clash_mode", clash_mode), FIELD("network_type", network_type),
    FIELD("network_is_expensive", network_is_expensive),
    FIELD("network_is_constrained", network_is_constrained), FIELD("wifi_ssid", wifi_ssid),
    FIELD("wifi_bssid", wifi_bssid), FIELD("rule_set", rule_set),
    FIELD("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source), FIELD("invert", invert),
    FIELD("rule_set_ipcidr_match_source", deprecated_rule_set_ipcidr_match_source))
PELORIX_OPTION_RECORD(RawLogicalRule, FIELD("mode", mode, kAlways), FIELD("rules", rules),
                      FIELD("invert", invert))
PELORIX_OPTION_RECORD(
    DefaultHeadlessRule, FIELD("query_type", query_type), FIELD("network", network),
    FIELD("domain", domain), FIELD("domain_suffix", domain_suffix),
    FIELD("domain_keyword", domain_keyword), FIELD("domain_regex", domain_regex),
    FIELD("source_ip_cidr", source_ip_cidr), FIELD("ip_cidr", ip_cidr),
    FIELD("source_port", source_port), FIELD("source_port_range", source_port_range),
    FIELD("port", port), FIELD("port_range", port_range), FIELD("process_name", process_name),
    FIELD("process_path", process_path), FIELD("process_path_regex", process_path_regex),
    FIELD("package_name", package_name), FIELD("network_type", network_type),
    FIELD("network_is_expensive", network_is_expensive),
    FIELD("network_is_constrained", network_is_constrained), FIELD("wifi_ssid", wifi_ssid),
    FIELD("wifi_bssid", wifi_bssid), FIELD("invert", invert))
PELORIX_OPTION_RECORD(LogicalHeadlessRule, FIELD("mode", mode, kAlways), FIELD("rules", rules),
                      FIELD("invert", invert))
PELORIX_OPTION_RECORD(PlainRuleSet, FIELD("rules", rules))
PELORIX_OPTION_RECORD(LocalRuleSet, FIELD("path", path))
PELORIX_OPTION_RECORD(RemoteRuleSet, FIELD("url", url, kAlways),
                      FIELD("download_detour", download_detour),
                      FIELD("update_interval", update_interval))

// ---- Route rules ----

bool DefaultRule::IsValid() const { return !(IsZeroIgnoringInvert(raw) && action.action.empty()); }

// A logical rule needs at least one nested rule, and a single invalid one at any depth makes the
// whole rule invalid, since Rule::IsValid comes back here for nested logical rules. The rule's own
// action plays no part.
bool LogicalRule::IsValid() const {
  if (raw.rules.empty()) return false;
  for (const auto& r : raw.rules) {
    if (!r.IsValid()) return false;
  }
  return true;
}

// Looks only at the options that type selects. An empty type is invalid here, so a Rule built in
// code must set it; decoding fills in "default".
bool Rule::IsValid() const {
  if (type == "default") return default_options.IsValid();
  if (type == "logical") return logical_options.IsValid();
  return false;
}

namespace {

// Match keys leniently, then the rest as the action; records inside a rule are decoded
// without the surrounding context.
template <class Raw>
kit::Status DecodeRouteRule(const Json& j, Raw& raw, RuleAction& action, const KeySet& skip) {
  // This pass has to be lenient because the action's keys sit in the same object: in {"domain":
  // "a.com", "outbound": "x"} the key "outbound" means nothing to Raw and is left for the second
  // pass.
  KIT_TRY(SubPass(nullptr, false,
                  [&](Decoder& inner) { return DecodeRecordSkipping(j, raw, inner, skip); }));
  // Covers every key Raw knows, plus "type" through the parent link. For a logical rule that is
  // just mode, rules and invert, so a "domain" next to "mode" reaches the action pass as a foreign
  // key. The set points at skip, which must outlive it.
  KeySet match_keys(&TableKeys<Raw>(), &skip);
  // Only the null context of this decoder matters: DecodeRuleAction passes on its context and
  // picks strict or lenient for each action itself.
  Decoder none(nullptr, true);
  return DecodeRuleAction(j, action, none, match_keys);
}

}  // namespace

// The caller's decoder is ignored, so nested records see no context. The DNS rule codec differs
// here and passes its context on.
kit::Status Codec<Rule>::Decode(const Json& j, Rule& out, Decoder&) {
  // Null succeeds and leaves out as it was, because the reset comes after this check.
  if (j.is_null()) return kit::Ok();
  out = Rule{};
  KIT_TRY(ReadSwitchKey(j, "type", out.type));
  if (out.type.empty()) out.type = "default";
  // "type" belongs to neither the match record nor the action, so both passes must be told to skip
  // it.
  KeySet skip{"type"};
  if (out.type == "default") {
    return DecodeRouteRule(j, out.default_options.raw, out.default_options.action, skip);
  }
  if (out.type == "logical") {
    return DecodeRouteRule(j, out.logical_options.raw, out.logical_options.action, skip);
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", out.type));
}

// Writes match fields and action into one flat object, the layout DecodeRouteRule expects. A
// default rule gets no "type" key, since Decode assumes that type when the key is absent.
kit::Status Codec<Rule>::Encode(const Rule& v, Json& out) {
  out = Json::object();
  if (v.type == "default") {
    // The match fields go in first; EncodeRuleAction then adds to the object and does not replace
    // it.
    KIT_TRY(EncodeRecord(v.default_options.raw, out));
    return EncodeRuleAction(v.default_options.action, out);
  }
  if (v.type == "logical") {
    out["type"] = v.type;
    KIT_TRY(EncodeRecord(v.logical_options.raw, out));
    return EncodeRuleAction(v.logical_options.action, out);
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", v.type));
}

// ---- Headless rules ----

bool DefaultHeadlessRule::IsValid() const {
  // The compiled matchers and adguard_domain are not in the field table, so they are tested one by
  // one. A rule filled only by a compiled matcher is valid, while one that sets nothing but invert
  // is not.
  return !(IsZeroIgnoringInvert(*this) && !domain_matcher && !source_ip_set && !ip_set &&
           adguard_domain.empty() && !adguard_domain_matcher);
}

// Same rule as for logical route rules: no nested rules, or one invalid nested rule, makes it
// invalid.
bool LogicalHeadlessRule::IsValid() const {
  if (rules.empty()) return false;
  for (const auto& r : rules) {
    if (!r.IsValid()) return false;
  }
  return true;
}

bool HeadlessRule::IsValid() const {
  // Unlike Rule::IsValid, this takes an empty type as "default", so a headless rule built in code
  // may leave type unset and still pass.
  if (type.empty() || type == "default") return default_options.IsValid();
  if (type == "logical") return logical_options.IsValid();
  return false;
}

// Leaves out untouched on null, and otherwise starts from a fresh rule so that nothing of an
// earlier value survives.
kit::Status Codec<HeadlessRule>::Decode(const Json& j, HeadlessRule& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  out = HeadlessRule{};
  KIT_TRY(ReadSwitchKey(j, "type", out.type));
  if (out.type.empty()) out.type = "default";
  // No action shares the object, so one strict pass is enough: apart from "type", each key must
  // belong to the chosen record. The lambda is generic because the two record types differ.
  auto strict = [&](auto& record) {
    return SubPass(nullptr, true, [&](Decoder& inner) {
      return DecodeRecordSkipping(j, record, inner, KeySet{"type"});
    });
  };
  if (out.type == "default") return strict(out.default_options);
  if (out.type == "logical") return strict(out.logical_options);
  return kit::Fail(kit::Errorf("unknown rule type: {}", out.type));
}

// Needs type to be set: an empty one ends in the error at the bottom, although IsValid accepts it.
// "default" is left unwritten because Decode restores it.
kit::Status Codec<HeadlessRule>::Encode(const HeadlessRule& v, Json& out) {
  out = Json::object();
  if (v.type == "default") return EncodeRecord(v.default_options, out);
  if (v.type == "logical") {
    out["type"] = v.type;
    return EncodeRecord(v.logical_options, out);
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", v.type));
}

// ---- Rule sets ----

std::string DefaultRuleSetFormat(std::string_view path_or_url) {
  std::string path(path_or_url);
  if (auto u = kit::url::Parse(path_or_url)) path = u->path;
  size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: in "conf.d/rules" the dot is
  // at 4 and the slash at 6, so there is no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
  std::string_view ext = std::string_view(path).substr(dot);
  // The comparison is case-sensitive, so ".SRS" gives an empty result and the caller must then
  // have an explicit format.
  if (ext == ".srs") return "binary";
  if (ext == ".json") return "source";
  return {};
}

// Reads the three shared keys, decodes the record for the type strictly, then settles the format.
// The format comes last because its default depends on the path or URL just decoded.
kit::Status Codec<RuleSet>::Decode(const Json& j, RuleSet& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  out = RuleSet{};
  KIT_TRY(ReadSwitchKey(j, "type", out.type));
  KIT_TRY(ReadSwitchKey(j, "tag", out.tag));
  KIT_TRY(ReadSwitchKey(j, "format", out.format));
  // The tag is checked before the type, so an entry lacking a tag fails with this message even if
  // its type is unknown too.
  if (out.tag.empty()) return kit::Fail("missing tag");
  if (out.type.empty()) out.type = "inline";
  auto strict = [&](auto& record) {
    return SubPass(nullptr, true, [&](Decoder& inner) {
      return DecodeRecordSkipping(j, record, inner, KeySet{"type", "tag", "format"});
    });
  };
  if (out.type == "inline") {
    KIT_TRY(strict(out.inline_options));
    // Inline rules have no format. One given in the JSON is accepted, since the key is skipped,
    // and then dropped.
    out.format.clear();
    return kit::Ok();
  }
  if (out.type == "local") {
    KIT_TRY(strict(out.local_options));
    if (out.format.empty()) out.format = DefaultRuleSetFormat(out.local_options.path);
  } else if (out.type == "remote") {
    KIT_TRY(strict(out.remote_options));
    if (out.format.empty()) out.format = DefaultRuleSetFormat(out.remote_options.url);
  } else {
    return kit::Fail(kit::Errorf("unknown rule-set type: {}", out.type));
  }
  // Only local and remote sets get here. A path of "rules.txt" with no format gives no default and
  // fails as missing, while a format of "yaml" fails as unknown.
  if (out.format == "binary" || out.format == "source") return kit::Ok();
  if (out.format.empty()) return kit::Fail("missing format");
  return kit::Fail(kit::Errorf("unknown rule-set format: {}", out.format));
}

kit::Status Codec<RuleSet>::Encode(const RuleSet& v, Json& out) {
  out = Json::object();
  // An empty type is treated as inline, and neither is written, matching the default in Decode.
  if (v.type != "inline" && !v.type.empty()) out["type"] = v.type;
  out["tag"] = v.tag;
  if (v.type == "inline" || v.type.empty()) return EncodeRecord(v.inline_options, out);
  if (v.type == "local") {
    // The format is written only when Decode could not derive it: "a.srs" with "binary" omits the
    // key, "a.srs" with "source" keeps it.
    if (v.format != DefaultRuleSetFormat(v.local_options.path)) out["format"] = v.format;
    return EncodeRecord(v.local_options, out);
  }
  if (v.type == "remote") {
    if (v.format != DefaultRuleSetFormat(v.remote_options.url)) out["format"] = v.format;
    return EncodeRecord(v.remote_options, out);
  }
  return kit::Fail(kit::Errorf("unknown rule-set type: {}", v.type));
}

// Versions 1 to 3 share one layout here, so the options are returned unchanged. A default-built
// object has version 0 and fails.
kit::Result<PlainRuleSet> PlainRuleSetCompat::Upgrade() const {
  if (version >= 1 && version <= 3) return options;
  return kit::Fail(kit::Errorf("unknown rule-set version: {}", version));
}

kit::Status Codec<PlainRuleSetCompat>::Decode(const Json& j, PlainRuleSetCompat& out, Decoder&) {
  if (j.is_null()) return kit::Ok();
  if (!j.is_object()) return kit::Fail(KindError(j, "object"));
  // Zero stands for "not given", so the old value must be cleared first, or a file without the key
  // would pass with it. An explicit 0 is reported as missing too.
  out.version = 0;
  if (const Json* v = FindKey(j, "version")) KIT_TRY(DecodeValue(*v, out.version, nullptr, false));
  if (out.version == 0) return kit::Fail("missing rule-set version");
  if (out.version > 3) return kit::Fail(kit::Errorf("unknown rule-set version: {}", out.version));
  // "version" was read above and is not a field of PlainRuleSet, so the strict pass would reject
  // it if it were not skipped.
  return SubPass(nullptr, true, [&](Decoder& inner) {
    return DecodeRecordSkipping(j, out.options, inner, KeySet{"version"});
  });
}

// Refuses versions that Decode would not accept back. raw_message is not written.
kit::Status Codec<PlainRuleSetCompat>::Encode(const PlainRuleSetCompat& v, Json& out) {
  if (v.version < 1 || v.version > 3) {
    return kit::Fail(kit::Errorf("unknown rule-set version: {}", v.version));
  }
  out = Json::object();
  out["version"] = v.version;
  // Encoded by hand and not through the PlainRuleSet table, so the "rules" key is present even
  // when the list is empty.
  Json rules;
  KIT_TRY(Codec<std::vector<HeadlessRule>>::Encode(v.options.rules, rules));
  out["rules"] = std::move(rules);
  return kit::Ok();
}

kit::Result<PlainRuleSetCompat> ReadSourceRuleSet(std::string_view text) {
  PlainRuleSetCompat out;
  KIT_TRY(DecodeText(text, out));
  // The codec sees only parsed JSON, so the original text is attached here, once decoding has
  // succeeded.
  out.raw_message = std::string(text);
  return out;
}

}  // namespace pelorix::option
