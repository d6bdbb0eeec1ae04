// Shared by the items: compiled expressions (domain and process-path items) and the lower-cased
// name the domain items test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/adapter/inbound_context.h"

namespace re2 {
class RE2;
}

namespace pelorix::route::rule {

// Compiles each expression with the RE2 syntax and a raised memory budget. Error:
// "parse expression <index>: <compiler message>".
kit::Result<std::vector<std::unique_ptr<re2::RE2>>> CompileExpressions(
    const std::vector<std::string>& expressions);
// True when one expression matches anywhere in `text` (tried in order).
bool AnyPartialMatch(const std::vector<std::unique_ptr<re2::RE2>>& matchers,
                     std::string_view text);

// The name domain items test: the sniffed domain, else the destination's host name, lower-cased
// (simple Unicode lower case). ASCII names up to 512 bytes stay on the stack.
class LowerName {
 public:
  explicit LowerName(const adapter::InboundContext& m);
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  bool empty() const { return view_.empty(); }
  std::string_view view() const { return view_; }

 private:
  char stack_[512];
  std::string heap_;
  std::string_view view_;
};

}  // namespace pelorix::route::rule
