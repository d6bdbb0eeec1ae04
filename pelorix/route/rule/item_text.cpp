/*
 * Formats a rule item's key and values as one short text; both public forms share one helper and
 * differ only in the mark after a shortened list.
 */
#include "pelorix/route/rule/item_text.h"

#include <span>

namespace pelorix::route::rule {

namespace {

std::string Cut(std::string_view key, const std::vector<std::string>& values,
                std::string_view mark) {
  if (values.size() == 1) return fmt::format("{}={}", key, values[0]);
  if (values.size() <= 3) return fmt::format("{}=[{}]", key, fmt::join(values, " "));
  // Four values a b c d give "key=[a b c...]" or, with an empty mark, "key=[a b c]".
  std::span<const std::string> first(values.data(), 3);
  return fmt::format("{}=[{}{}]", key, fmt::join(first, " "), mark);
}

}  // namespace

std::string CutListText(std::string_view key, const std::vector<std::string>& values) {
  return Cut(key, values, "...");
}

std::string ExpressionListText(std::string_view key, const std::vector<std::string>& values) {
  return Cut(key, values, "");
}

}  // namespace pelorix::route::rule
