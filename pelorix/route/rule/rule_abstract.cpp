/*
 * Evaluates a default rule against one connection and parses the mode of logical rules. Matching
 * first lets the address and port groups raise their flags in the metadata, then runs the plain
 * items, and reads the flags only at the end, because a rule-set item among the plain ones may
 * raise them too. The did_match flag records that a condition was evaluated, and it decides
 * whether inversion applies.
 */
#include "pelorix/route/rule/rule_abstract.h"

#include <utility>

namespace pelorix::route::rule {
namespace {

// Tries the group's items in order until one matches; the group is skipped when it is empty or
// already matched (by this rule, or by a rule-set rule on the same metadata).
bool MatchGroup(const std::vector<RuleItemPtr>& group, adapter::InboundContext& m, bool& flag) {
  if (group.empty() || flag) return false;
  // Set before the items are tried, so a group that misses still counts as evaluated; a skipped
  // group leaves it alone.
  m.did_match = true;
  for (const auto& item : group) {
    if (item->Match(m)) {
      flag = true;
      return true;
    }
  }
  return false;
}

}  // namespace

void AbstractDefaultRule::AddItem(RuleItemPtr item) {
  items.push_back(item);
  all_items.push_back(std::move(item));
}
void AbstractDefaultRule::AddSourceAddressItem(RuleItemPtr item) {
  source_address_items.push_back(item);
  all_items.push_back(std::move(item));
}
void AbstractDefaultRule::AddSourcePortItem(RuleItemPtr item) {
  source_port_items.push_back(item);
  all_items.push_back(std::move(item));
}
void AbstractDefaultRule::AddDestinationAddressItem(RuleItemPtr item) {
  destination_address_items.push_back(item);
  all_items.push_back(std::move(item));
}
void AbstractDefaultRule::AddDestinationIPCIDRItem(RuleItemPtr item) {
  destination_ip_cidr_items.push_back(item);
  all_items.push_back(std::move(item));
}
void AbstractDefaultRule::AddDestinationPortItem(RuleItemPtr item) {
  destination_port_items.push_back(item);
  all_items.push_back(std::move(item));
}

bool AbstractDefaultRule::MatchDefault(adapter::InboundContext& m) const {
  // Returns ahead of any use of invert, which is why an inverted rule without items still matches.
  if (all_items.empty()) return true;

  MatchGroup(source_address_items, m, m.source_address_match);
  MatchGroup(source_port_items, m, m.source_port_match);
  MatchGroup(destination_address_items, m, m.destination_address_match);
  if (!m.ignore_destination_ip_cidr_match) {
    // Domain and IP conditions on the destination are one group with one flag.
    MatchGroup(destination_ip_cidr_items, m, m.destination_address_match);
  }
  MatchGroup(destination_port_items, m, m.destination_port_match);

  for (const auto& item : items) {
    // A rule-set item doesn't count as an evaluated condition by itself; the rules inside the set
    // raise the flag when they evaluate one.
    if (!item->IsRuleSetItem()) m.did_match = true;
    if (!item->Match(m)) return invert;
  }

  // With invert set, a miss here or above makes the rule match: "domain":"example.com" against
  // other.org leaves the flag down and returns true.
  if (!source_address_items.empty() && !m.source_address_match) return invert;
  if (!source_port_items.empty() && !m.source_port_match) return invert;
  // While the CIDR group is being ignored it must not be required either, or a rule with only CIDR
  // items would fail without having been tested.
  const bool has_destination =
      !destination_address_items.empty() ||
      (!destination_ip_cidr_items.empty() && !m.ignore_destination_ip_cidr_match);
  if (has_destination && !m.destination_address_match) return invert;
  if (!destination_port_items.empty() && !m.destination_port_match) return invert;

  // Reached when a rule set matched without evaluating a condition; there is no answer to turn
  // over, so the rule matches even inverted.
  if (!m.did_match) return true;
  return !invert;
}

kit::Status AbstractDefaultRule::StartItems() {
  for (const auto& item : all_items) KIT_TRY(item->Start());
  return kit::Ok();
}

kit::Status AbstractDefaultRule::CloseItems() {
  for (const auto& item : all_items) KIT_TRY(item->Close());
  return kit::Ok();
}

std::string AbstractDefaultRule::Text() const {
  std::string out;
  for (size_t i = 0; i < all_items.size(); ++i) {
    if (i) out += ' ';
    out += all_items[i]->String();
  }
  return invert ? "!(" + out + ")" : out;
}

kit::Status ParseLogicalMode(std::string_view mode, bool& mode_and) {
  if (mode == kLogicalModeAnd) {
    mode_and = true;
  } else if (mode == kLogicalModeOr) {
    mode_and = false;
  } else {
    // mode_and keeps its earlier value on failure.
    return kit::Fail(kit::Errorf("unknown logical mode: {}", mode));
  }
  return kit::Ok();
}

}  // namespace pelorix::route::rule
