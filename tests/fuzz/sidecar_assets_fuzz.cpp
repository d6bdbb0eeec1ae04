// The readers of sidecar asset files over arbitrary bytes, read as both list formats with a few
// codes and attribute filters. Nothing may crash or read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sidecar/assets/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view code : {"cn", "CATEGORY-ADS", "google@cn", "x@a@b", ""}) {
    (void)sidecar::ReadAddressList(bytes, code, "geoip.dat");
    (void)sidecar::ReadSiteList(bytes, code, "geosite.dat");
  }
  return 0;
}
