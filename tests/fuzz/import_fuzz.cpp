// The import dispatcher over any bytes: share links, JSON, Clash YAML and base64 layers of them.
// Inputs are bounded like a subscription body; the dispatcher must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/import/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto r = app::parseRawDepth(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  (void)r;
  return 0;
}
