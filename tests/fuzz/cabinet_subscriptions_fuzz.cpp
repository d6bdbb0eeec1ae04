// The cabinet's subscription list on arbitrary bytes: it never crashes, every entry has a name,
// and every URL it takes begins with "https://" or "http://".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/account/cabinet_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto subs = app::decodeCabinetSubscriptions(body, "Title");
  if (!subs) return 0;
  for (const auto& s : *subs) {
    if (s.name.empty()) std::abort();
    if (!s.url.empty() && !s.url.starts_with("https://") && !s.url.starts_with("http://")) {
      std::abort();
    }
  }
  return 0;
}
