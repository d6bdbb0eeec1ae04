// Text forms of rule items: whole lists, lists cut after three values, and expression lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pelorix::route::rule {

// "key=v" for one value, else "key=[v1 v2 ...]".
template <class T>
std::string ListText(std::string_view key, const std::vector<T>& values) {
  if (values.size() == 1) return fmt::format("{}={}", key, values[0]);
  return fmt::format("{}=[{}]", key, fmt::join(values, " "));
}

// As ListText, but with four or more values only the first three and "...]".
std::string CutListText(std::string_view key, const std::vector<std::string>& values);
// As CutListText, without the "..." mark.
std::string ExpressionListText(std::string_view key, const std::vector<std::string>& values);

}  // namespace pelorix::route::rule
