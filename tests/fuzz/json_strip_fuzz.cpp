// Fuzz target for the JSON comment stripper and the readers and writers behind it: nothing may
// crash or throw, line breaks survive stripping, and what is read writes back stably.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/json/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const kit::json::Json& doc, kit::json::ReadOptions options) {
  std::string written = kit::json::Write(doc);
  auto again = kit::json::Read(written, {.strict = true, .keep_numbers = options.keep_numbers});
  Check(again.has_value());
  Check(kit::json::Write(*again) == written);
  (void)kit::json::WriteIndented(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string stripped = kit::json::StripComments(in);
  Check(stripped.size() <= in.size());
  Check(std::count(stripped.begin(), stripped.end(), '\n') ==
        std::count(in.begin(), in.end(), '\n'));

  for (bool keep : {false, true}) {
    for (bool strict : {false, true}) {
      kit::json::ReadOptions options{.strict = strict, .keep_numbers = keep};
      if (auto doc = kit::json::Read(stripped, options)) RoundTrip(*doc, options);
      (void)kit::json::ReadOrdered(stripped, options);
    }
  }
  return 0;
}
