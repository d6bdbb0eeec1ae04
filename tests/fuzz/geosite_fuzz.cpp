// The site-database reader over arbitrary files: the index, every code's items and their
// compilation. Nothing may crash, read outside the input or reserve memory the input cannot
// fill.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pelorix/common/geosite/geosite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace g = pelorix::common::geosite;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto opened = g::NewReader(g::MemorySource(std::move(bytes)));
  if (!opened) return 0;
  for (const auto& code : opened->codes) {
    if (auto items = opened->reader->Read(code)) (void)g::Compile(*items);
  }
  (void)opened->reader->Read("absent");
  return 0;
}
