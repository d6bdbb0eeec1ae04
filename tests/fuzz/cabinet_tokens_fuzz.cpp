// The cabinet's login and refresh reply on arbitrary bytes: it never crashes, and the tokens it
// finds are trimmed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/account/cabinet_client.h"
#include "kit/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto tokens = app::decodeCabinetTokens(body);
  if (!tokens) return 0;
  for (const auto& t : {tokens->accessToken, tokens->refreshToken}) {
    if (kit::text::TrimSpace(t) != t) std::abort();
  }
  return 0;
}
