// Route rules, rule-set rules ("headless" rules), rule-set declarations and source rule-set
// files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/option/rule_action.h"

namespace pelorix::option {

// Declared early because RawLogicalRule holds a vector of Rule, while Rule in turn contains
// RawLogicalRule through LogicalRule. std::vector allows an incomplete element type as long as it
// is completed before the vector's members are used.
struct Rule;

// The match part of a default route rule. A new field needs an entry in the table in rule.cpp as
// well, or its key is taken for one of the action's.
struct RawDefaultRule {
  Listable<std::string> inbound;
  // Stays 0 when the key is absent.
  int ip_version = 0;
  Listable<std::string> network;
  Listable<std::string> auth_user;
  Listable<std::string> protocol;
  Listable<std::string> client;
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> domain_regex;
  Listable<std::string> geosite;
  Listable<std::string> source_geoip;
  Listable<std::string> geoip;
  Listable<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
  Listable<std::string> ip_cidr;
  bool ip_is_private = false;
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
  std::string clash_mode;
  Listable<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  Listable<std::string> wifi_ssid;
  Listable<std::string> wifi_bssid;
  Listable<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  // Does not count as a condition: DefaultRule::IsValid ignores it when it checks whether the
  // record is empty.
  bool invert = false;
  // Filled from the older key spelling "rule_set_ipcidr_match_source" and kept apart from
  // rule_set_ip_cidr_match_source, so code reading the rule can tell which key was used.
  bool deprecated_rule_set_ipcidr_match_source = false;
};
PELORIX_OPTION_RECORD_DECL(RawDefaultRule);

// The match part of a logical rule; each nested element is a complete Rule with a type and action
// of its own.
struct RawLogicalRule {
  std::string mode;
  std::vector<Rule> rules;
  bool invert = false;
};
PELORIX_OPTION_RECORD_DECL(RawLogicalRule);

// Match fields and action come from the same JSON object. IsValid fails only if the match fields,
// invert aside, and the action name are both empty; decoding sets the action to "route" when none
// is given, so a decoded rule passes.
struct DefaultRule {
  RawDefaultRule raw;
  RuleAction action;
  bool IsValid() const;
};

struct LogicalRule {
  RawLogicalRule raw;
  RuleAction action;
  bool IsValid() const;
};

// One element of "route"."rules".
struct Rule {
  std::string type;  // "default" or "logical"
  // Only the member that type selects is decoded, encoded and validated; the other keeps its
  // defaults.
  DefaultRule default_options;
  LogicalRule logical_options;
  bool IsValid() const;
};
template <>
struct Codec<Rule> {
  static kit::Status Decode(const Json& j, Rule& out, Decoder& d);
  static kit::Status Encode(const Rule& v, Json& out);
  // No rule counts as empty, not even one with default contents.
  static bool IsEmpty(const Rule&) { return false; }
};

// Needed early for the same cycle as Rule: LogicalHeadlessRule holds a vector of the type that
// contains it.
struct HeadlessRule;

// Compiled matchers filled by the binary rule-set reader; opaque to the schema.
using CompiledMatcher = std::shared_ptr<const void>;

// A condition-only rule for rule sets, without an action. Its JSON fields end at invert; the
// members after that are filled in code and take part only in IsValid here.
struct DefaultHeadlessRule {
  Listable<DNSQueryType> query_type;
  Listable<std::string> network;
  Listable<std::string> domain;
  Listable<std::string> domain_suffix;
  Listable<std::string> domain_keyword;
  Listable<std::string> domain_regex;
  Listable<std::string> source_ip_cidr;
  Listable<std::string> ip_cidr;
  Listable<uint16_t> source_port;
  Listable<std::string> source_port_range;
  Listable<uint16_t> port;
  Listable<std::string> port_range;
  Listable<std::string> process_name;
  Listable<std::string> process_path;
  Listable<std::string> process_path_regex;
  Listable<std::string> package_name;
  Listable<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  Listable<std::string> wifi_ssid;
  Listable<std::string> wifi_bssid;
  bool invert = false;
  // Not keys.
  CompiledMatcher domain_matcher;
  CompiledMatcher source_ip_set;
  CompiledMatcher ip_set;
  // Not in the field table, so it is neither read from JSON nor written to it.
  std::vector<std::string> adguard_domain;
  CompiledMatcher adguard_domain_matcher;
  bool IsValid() const;
};
PELORIX_OPTION_RECORD_DECL(DefaultHeadlessRule);

struct LogicalHeadlessRule {
  std::string mode;
  std::vector<HeadlessRule> rules;
  bool invert = false;
  bool IsValid() const;
};
PELORIX_OPTION_RECORD_DECL(LogicalHeadlessRule);

struct HeadlessRule {
  // "default" or "logical". Decode replaces an empty type with "default" and IsValid treats the
  // two alike, but Encode rejects an empty one.
  std::string type;
  DefaultHeadlessRule default_options;
  LogicalHeadlessRule logical_options;
  bool IsValid() const;
};
template <>
struct Codec<HeadlessRule> {
  static kit::Status Decode(const Json& j, HeadlessRule& out, Decoder& d);
  static kit::Status Encode(const HeadlessRule& v, Json& out);
  static bool IsEmpty(const HeadlessRule&) { return false; }
};

// Shared by inline rule sets and by source rule-set files, which add a version next to the rules.
struct PlainRuleSet {
  std::vector<HeadlessRule> rules;
};
PELORIX_OPTION_RECORD_DECL(PlainRuleSet);

struct LocalRuleSet {
  std::string path;
};
PELORIX_OPTION_RECORD_DECL(LocalRuleSet);

struct RemoteRuleSet {
  // Also supplies the default format, through the extension of its path.
  std::string url;
  std::string download_detour;
  Duration update_interval{0};
};
PELORIX_OPTION_RECORD_DECL(RemoteRuleSet);

// One element of "route"."rule_set".
struct RuleSet {
  std::string type;  // "inline", "local" or "remote"
  std::string tag;
  // Filled from the extension of the path or URL when the key is absent; after a successful decode
  // of a local or remote set it is one of the two names.
  std::string format;  // "source" or "binary"; empty for inline
  PlainRuleSet inline_options;
  LocalRuleSet local_options;
  RemoteRuleSet remote_options;
};
template <>
struct Codec<RuleSet> {
  static kit::Status Decode(const Json& j, RuleSet& out, Decoder& d);
  static kit::Status Encode(const RuleSet& v, Json& out);
  static bool IsEmpty(const RuleSet&) { return false; }
};

// "binary" for ".srs", "source" for ".json" (the URL's path when the text parses as a URL),
// else empty.
std::string DefaultRuleSetFormat(std::string_view path_or_url);

// A source rule-set file.
struct PlainRuleSetCompat {
  // From 1 to 3 in a usable file; 0 means no version was read, and Decode, Encode and Upgrade all
  // refuse it, except that a JSON null decodes without touching it.
  uint8_t version = 0;
  PlainRuleSet options;
  std::string raw_message;  // the file text as read
  // The rules after the version check.
  kit::Result<PlainRuleSet> Upgrade() const;
};
template <>
struct Codec<PlainRuleSetCompat> {
  static kit::Status Decode(const Json& j, PlainRuleSetCompat& out, Decoder& d);
  static kit::Status Encode(const PlainRuleSetCompat& v, Json& out);
  static bool IsEmpty(const PlainRuleSetCompat&) { return false; }
};
// Decodes a source rule-set file and keeps its text.
kit::Result<PlainRuleSetCompat> ReadSourceRuleSet(std::string_view text);

}  // namespace pelorix::option
