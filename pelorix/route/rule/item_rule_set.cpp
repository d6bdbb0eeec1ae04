// The rule-set item: matches through the rule sets it binds at start.
#include "pelorix/adapter/router.h"
#include "pelorix/route/rule/item.h"
#include "pelorix/route/rule/item_text.h"

namespace pelorix::route::rule {

namespace {

// Holds tags until Start turns them into rule sets. Before Start the list of sets is empty, so
// Match returns false.
class RuleSetItemImpl : public RuleSetItem {
 public:
  RuleSetItemImpl(std::weak_ptr<adapter::Router> router, std::vector<std::string> tags,
                  bool match_source, bool accept_empty)
      : router_(std::move(router)),
        tag_list_(std::move(tags)),
        ip_cidr_match_source_(match_source),
        ip_cidr_accept_empty_(accept_empty) {}

  kit::Status Start() override {
    std::vector<adapter::RuleSetPtr> sets;
    for (const auto& tag : tag_list_) {
      adapter::RuleSetPtr set;
      // An expired router leaves the set null and so ends in the same error as an unknown tag.
      if (auto router = router_.lock()) set = router->RuleSetByTag(tag).first;
      if (!set) return kit::Fail(kit::Errorf("rule-set not found: {}", tag));
      sets.push_back(std::move(set));
    }
    // References are taken after all tags have resolved, so a failed Start leaves no count raised
    // and no set bound.
    for (const auto& set : sets) set->IncRef();
    set_list_ = std::move(sets);
    return kit::Ok();
  }

  bool Match(adapter::InboundContext& m) override {
    // The flags must be written before the sets run, since address items inside them read both
    // from this context. They are not restored afterwards, so the caller sees them too.
    m.ip_cidr_match_source = ip_cidr_match_source_;
    m.ip_cidr_accept_empty = ip_cidr_accept_empty_;
    for (const auto& set : set_list_) {
      if (set->Match(m)) return true;
    }
    return false;
  }

  bool ContainsDestinationIPCIDRRule() const override {
    // With source matching on, the address items in the sets test the source, so no destination
    // address is needed.
    if (ip_cidr_match_source_) return false;
    for (const auto& set : set_list_) {
      if (set->Metadata().contains_ip_cidr_rule) return true;
    }
    return false;
  }

  std::string String() const override { return ListText("rule_set", tag_list_); }

 private:
  // Weak, so the item does not keep the router alive.
  std::weak_ptr<adapter::Router> router_;
  std::vector<std::string> tag_list_;
  std::vector<adapter::RuleSetPtr> set_list_;
  bool ip_cidr_match_source_;
  bool ip_cidr_accept_empty_;
};

}  // namespace

RuleSetItemPtr NewRuleSetItem(std::weak_ptr<adapter::Router> router, std::vector<std::string> tags,
                              bool ip_cidr_match_source, bool ip_cidr_accept_empty) {
  return std::make_shared<RuleSetItemImpl>(router, std::move(tags), ip_cidr_match_source,
                                           ip_cidr_accept_empty);
}

}  // namespace pelorix::route::rule
