// The matching shared by route rules, DNS rules and rule-set rules: a default rule is a set of
// items sorted into groups (the groups combine with "and", the items of a group with "or", the
// plain items must all hold), a logical rule combines sub-rules with "and" or "or". Both keep
// their per-connection state in the metadata's rule-match cache, never in the rule, so one rule
// is matched from many tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/adapter/router.h"
#include "pelorix/route/rule/item.h"

namespace pelorix::route::rule {

inline constexpr std::string_view kRuleTypeDefault = "default";
inline constexpr std::string_view kRuleTypeLogical = "logical";
inline constexpr std::string_view kLogicalModeAnd = "and";
inline constexpr std::string_view kLogicalModeOr = "or";

class AbstractDefaultRule {
 public:
  // Adders: each puts the item into its group and, in the same order, into all_items.
  void AddItem(RuleItemPtr item);
  void AddSourceAddressItem(RuleItemPtr item);
  void AddSourcePortItem(RuleItemPtr item);
  void AddDestinationAddressItem(RuleItemPtr item);
  void AddDestinationIPCIDRItem(RuleItemPtr item);
  void AddDestinationPortItem(RuleItemPtr item);

  // The default-rule match on `metadata`'s rule-match cache (which the caller resets before a
  // top-level rule). A rule without items matches whatever `invert` says; `invert` turns the
  // answer over only when some condition was evaluated.
  bool MatchDefault(adapter::InboundContext& metadata) const;
  // Starts the items in build order; the first failure is returned.
  kit::Status StartItems();
  // Closes the items in build order; the first failure is returned.
  kit::Status CloseItems();
  // The items' texts joined by one blank; "!(" + that + ")" when inverted.
  std::string Text() const;

  std::vector<RuleItemPtr> items;
  std::vector<RuleItemPtr> source_address_items;
  std::vector<RuleItemPtr> source_port_items;
  std::vector<RuleItemPtr> destination_address_items;
  std::vector<RuleItemPtr> destination_ip_cidr_items;
  std::vector<RuleItemPtr> destination_port_items;
  std::vector<RuleItemPtr> all_items;
  bool invert = false;
};

// `R` is the sub-rule interface: it offers Match(InboundContext&) and String(); Start() and
// Close() are needed only by StartRules/CloseRules.
template <class R>
class AbstractLogicalRule {
 public:
  // The logical match with `match(sub_rule, metadata)` for each sub-rule: the cache is reset
  // before each; "and" stops at the first miss, "or" at the first hit; an empty list gives true
  // for "and" and false for "or"; then `invert` turns the answer over.
  template <class F>
  bool MatchWith(adapter::InboundContext& metadata, F&& match) const {
    bool result = mode_and;
    for (const auto& r : rules) {
      metadata.ResetRuleCache();
      const bool hit = match(*r, metadata);
      if (mode_and && !hit) {
        result = false;
        break;
      }
      if (!mode_and && hit) {
        result = true;
        break;
      }
    }
    return invert ? !result : result;
  }
  bool MatchLogical(adapter::InboundContext& metadata) const {
    return MatchWith(metadata, [](R& r, adapter::InboundContext& m) { return r.Match(m); });
  }
  kit::Status StartRules() {
    for (const auto& r : rules) KIT_TRY(r->Start());
    return kit::Ok();
  }
  kit::Status CloseRules() {
    for (const auto& r : rules) KIT_TRY(r->Close());
    return kit::Ok();
  }
  // The sub-rules' texts joined by " && " or " || "; "!(" + that + ")" when inverted.
  std::string Text() const {
    std::string out;
    const std::string_view sep = mode_and ? " && " : " || ";
    for (size_t i = 0; i < rules.size(); ++i) {
      if (i) out += sep;
      out += rules[i]->String();
    }
    return invert ? "!(" + out + ")" : out;
  }

  std::vector<std::shared_ptr<R>> rules;
  bool mode_and = true;  // "and"; false for "or"
  bool invert = false;
};

// "and" or "or" (exact) into `mode_and`; any other mode fails with
// "unknown logical mode: <mode>".
kit::Status ParseLogicalMode(std::string_view mode, bool& mode_and);

}  // namespace pelorix::route::rule
