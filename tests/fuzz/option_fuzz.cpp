// The platform configuration decoder on arbitrary input: it never crashes, and a document it
// accepts encodes and decodes again without crashing. (An encoding may legitimately fail to
// decode: a legacy DNS server upgraded to an unregistered type such as "dhcp" is written in
// its typed form.)
#include <cstdint>
#include <string_view>

#include "pelorix/option/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pelorix::option::BuiltinRegistries registries;
  static const pelorix::option::DecodeContext ctx = registries.Context();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pelorix::option::Options options;
  if (!options.UnmarshalJSONContext(ctx, text)) return 0;
  auto encoded = options.MarshalJSON();
  if (!encoded) return 0;  // records built by decoding may still refuse to encode
  pelorix::option::Options again;
  (void)again.UnmarshalJSONContext(ctx, *encoded);
  return 0;
}
