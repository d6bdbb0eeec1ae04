// Items over the connection's name: domain set, keywords, expressions and AdGuard filters.
#include <re2/re2.h>

#include <cstring>

#include "kit/text/text.h"
#include "pelorix/common/domain/matcher.h"
#include "pelorix/route/rule/item.h"
#include "pelorix/route/rule/item_support.h"
#include "pelorix/route/rule/item_text.h"

namespace pelorix::route::rule {

namespace {

using adapter::InboundContext;

// Serves both configured lists and compiled sets. The text is passed in because the factories know
// which of the two it is.
class DomainItem : public RuleItem {
 public:
  DomainItem(std::shared_ptr<const common::domain::Matcher> matcher, std::string description)
      : matcher_(std::move(matcher)), description_(std::move(description)) {}
  bool Match(InboundContext& m) override {
    LowerName name(m);
    // The name is empty when the connection has neither a domain nor a host name, and the matcher
    // is then not consulted.
    return !name.empty() && matcher_->Match(name.view());
  }
  std::string String() const override { return description_; }

 private:
  std::shared_ptr<const common::domain::Matcher> matcher_;
  std::string description_;
};

class DomainKeywordItem : public RuleItem {
 public:
  explicit DomainKeywordItem(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {}
  bool Match(InboundContext& m) override {
    LowerName name(m);
    if (name.empty()) return false;
    for (const auto& k : keywords_) {
      // A plain substring test: "ads" also hits "loads.example.org". Keywords are used as given
      // while the name is lower-cased, so only lower-case keywords can match.
      if (name.view().find(k) != std::string_view::npos) return true;
    }
    return false;
  }
  std::string String() const override { return CutListText("domain_keyword", keywords_); }

 private:
  std::vector<std::string> keywords_;
};

class DomainRegexItem : public RuleItem {
 public:
  DomainRegexItem(std::vector<std::unique_ptr<re2::RE2>> matchers, std::string description)
      : matchers_(std::move(matchers)), description_(std::move(description)) {}
  bool Match(InboundContext& m) override {
    LowerName name(m);
    // One matching expression is enough, and it may match any part of the name; covering the whole
    // name takes "^" and "$".
    return !name.empty() && AnyPartialMatch(matchers_, name.view());
  }
  std::string String() const override { return description_; }

 private:
  std::vector<std::unique_ptr<re2::RE2>> matchers_;
  std::string description_;
};

class AdGuardDomainItem : public RuleItem {
 public:
  explicit AdGuardDomainItem(std::shared_ptr<const common::domain::AdGuardMatcher> matcher)
      : matcher_(std::move(matcher)) {}
  bool Match(InboundContext& m) override {
    LowerName name(m);
    return !name.empty() && matcher_->Match(name.view());
  }
  std::string String() const override { return "!adguard_domain_rules=<binary>"; }

 private:
  std::shared_ptr<const common::domain::AdGuardMatcher> matcher_;
};

}  // namespace

// Lower-cases the name once per item match, using the object's own buffer for short ASCII names so
// that the common case needs no allocation.
LowerName::LowerName(const adapter::InboundContext& m) {
  const std::string& source = !m.domain.empty() ? m.domain : m.destination.Fqdn();
  size_t n = source.size();
  // The flag starts as "fits the buffer" and is then narrowed to "fits and is pure ASCII". A name
  // that fills the buffer exactly still fits, since no terminator is stored.
  bool ascii = n <= sizeof(stack_);
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII.
  for (size_t i = 0; ascii && i < n; ++i) ascii = static_cast<unsigned char>(source[i]) < 0x80;
  if (!ascii) {
    heap_ = kit::text::ToLower(source);
    // Taken only after heap_ has its final value, because assigning to the string could move its
    // storage.
    view_ = heap_;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    char c = source[i];
    stack_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  // The view points into this object, so it must not outlive it.
  view_ = std::string_view(stack_, n);
}

kit::Result<RuleItemPtr> NewDomainItem(std::vector<std::string> domains,
                                       std::vector<std::string> domain_suffixes) {
  for (const auto& d : domains) {
    if (d.empty()) return kit::Fail("domain: empty item is not allowed");
  }
  for (const auto& s : domain_suffixes) {
    if (s.empty()) return kit::Fail("domain_suffix: empty item is not allowed");
  }
  // Both keys share one item, and a hit in either list is enough. The text joins them, as in
  // "domain=a.org domain_suffix=b.org", with the space added only when both are present.
  std::string description;
  if (!domains.empty()) description = CutListText("domain", domains);
  if (!domain_suffixes.empty()) {
    if (!description.empty()) description += ' ';
    description += CutListText("domain_suffix", domain_suffixes);
  }
  auto matcher = common::domain::Matcher::New(domains, domain_suffixes);
  return std::make_shared<DomainItem>(std::move(matcher), std::move(description));
}

RuleItemPtr NewRawDomainItem(std::shared_ptr<const common::domain::Matcher> matcher) {
  return std::make_shared<DomainItem>(std::move(matcher), "domain/domain_suffix=<binary>");
}

RuleItemPtr NewDomainKeywordItem(std::vector<std::string> keywords) {
  return std::make_shared<DomainKeywordItem>(std::move(keywords));
}

kit::Result<RuleItemPtr> NewDomainRegexItem(std::vector<std::string> expressions) {
  // One expression that does not compile fails the whole item. The error leaves here without the
  // key; the rule builder puts "domain_regex: " in front.
  KIT_ASSIGN_OR_RETURN(auto matchers, CompileExpressions(expressions));
  return std::make_shared<DomainRegexItem>(std::move(matchers),
                                           ExpressionListText("domain_regex", expressions));
}

// The lines are compiled and not kept, so the item prints the same text as one made from a binary
// set.
RuleItemPtr NewAdGuardDomainItem(const std::vector<std::string>& lines) {
  return std::make_shared<AdGuardDomainItem>(common::domain::AdGuardMatcher::New(lines));
}

RuleItemPtr NewRawAdGuardDomainItem(
    std::shared_ptr<const common::domain::AdGuardMatcher> matcher) {
  return std::make_shared<AdGuardDomainItem>(std::move(matcher));
}

}  // namespace pelorix::route::rule
