// Fuzzes the base64 decoders: any input must decode or fail cleanly, and whatever decodes
// must encode and decode back to the same bytes. Encoding the raw input must round-trip too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto* enc : {&kit::text::base64::Std, &kit::text::base64::Url,
                          &kit::text::base64::RawStd, &kit::text::base64::RawUrl}) {
    auto decoded = enc->Decode(in);
    if (decoded) {
      if (decoded->size() > size / 4 * 3 + 3) __builtin_trap();
      auto again = enc->Decode(enc->Encode(*decoded));
      if (!again || *again != *decoded) __builtin_trap();
    } else if (decoded.error().Message().empty()) {
      __builtin_trap();
    }
    auto back = enc->Decode(enc->Encode(in));
    if (!back || *back != in) __builtin_trap();
  }
  return 0;
}
