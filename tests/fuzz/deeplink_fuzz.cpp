// The subscription URL inside the program's deep links, on arbitrary text: it never crashes,
// and what it finds is trimmed and begins with "http://" or "https://" in any letter case.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/deeplink.h"
#include "kit/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string found = app::subscriptionFromDeepLink(text);
  if (found.empty()) return 0;
  const std::string lower = kit::text::ToLowerAscii(found.substr(0, 8));
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  if (!web || kit::text::TrimSpace(found) != found) std::abort();
  return 0;
}
