#include "app/core/deeplink.h"

#include <array>

#include "kit/text/text.h"
#include "kit/url/url.h"

namespace app {

namespace {

// Compares the (ASCII) prefix without regard to letter case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && kit::text::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string subscriptionFromDeepLink(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kPrefixes = {"qrvn://import",
                                                                "sn://subscription"};
  std::string_view t = kit::text::TrimSpace(text);
  std::string_view rest;
  bool matched = false;
  for (auto p : kPrefixes) {
    if (hasPrefixFold(t, p)) {
      rest = t.substr(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return {};

  std::string url;
  if (rest.starts_with("?") || rest.starts_with("/?")) {
    if (rest.starts_with("/")) rest.remove_prefix(1);
    rest.remove_prefix(1);
    url = kit::url::ParseQuery(rest).Get("url");
  } else {
    if (rest.starts_with("/")) rest.remove_prefix(1);
    url = std::string(rest);
    if (rest.find("://") == std::string_view::npos) {
      if (auto decoded = kit::url::PathUnescape(rest)) url = std::move(*decoded);
    }
  }
  std::string result(kit::text::TrimSpace(url));
  if (hasPrefixFold(result, "https://") || hasPrefixFold(result, "http://")) return result;
  return {};
}

}  // namespace app
