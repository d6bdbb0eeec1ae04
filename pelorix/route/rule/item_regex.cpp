/*
 * Compiles lists of regular expressions with RE2 and matches text against them, stopping at the
 * first hit. Compilation happens once, when an item is built, so a malformed expression surfaces
 * as an error from the factory and matching works on ready matchers. The process-path item defined
 * here owns its matchers and passes the path from the context's process information to the shared
 * matching function.
 */
#include "pelorix/route/rule/item_support.h"

#include <re2/re2.h>

#include "pelorix/route/rule/item.h"
#include "pelorix/route/rule/item_text.h"

namespace pelorix::route::rule {

namespace {

// Large generated lists of expressions exceed RE2's default budget of 8 MiB.
constexpr int64_t kExpressionMemory = int64_t{64} << 20;

class ProcessPathRegexItem : public RuleItem {
 public:
  ProcessPathRegexItem(std::vector<std::unique_ptr<re2::RE2>> matchers, std::string description)
      : matchers_(std::move(matchers)), description_(std::move(description)) {}
  bool Match(adapter::InboundContext& m) override {
    // Process information is optional, and an empty path is rejected before matching because an
    // expression such as .* would accept it.
    return m.process_info && !m.process_info->process_path.empty() &&
           AnyPartialMatch(matchers_, m.process_info->process_path);
  }
  std::string String() const override { return description_; }

 private:
  std::vector<std::unique_ptr<re2::RE2>> matchers_;
  std::string description_;
};

}  // namespace

kit::Result<std::vector<std::unique_ptr<re2::RE2>>> CompileExpressions(
    const std::vector<std::string>& expressions) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kExpressionMemory);
  std::vector<std::unique_ptr<re2::RE2>> out;
  out.reserve(expressions.size());
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto re = std::make_unique<re2::RE2>(expressions[i], options);
    // Stops at the first bad expression and names its zero-based position; the matchers compiled
    // so far are released with the vector.
    if (!re->ok()) return kit::Fail(kit::Errorf("parse expression {}: {}", i, re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

bool AnyPartialMatch(const std::vector<std::unique_ptr<re2::RE2>>& matchers,
                     std::string_view text) {
  re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : matchers) {
    if (re2::RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

kit::Result<RuleItemPtr> NewProcessPathRegexItem(std::vector<std::string> expressions) {
  KIT_ASSIGN_OR_RETURN(auto matchers, CompileExpressions(expressions));
  return std::make_shared<ProcessPathRegexItem>(
      std::move(matchers), ExpressionListText("process_path_regex", expressions));
}

}  // namespace pelorix::route::rule
