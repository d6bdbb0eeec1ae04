// Parses arbitrary text as one record in zone-file form. A record that parses must print and
// parse back equal, and pack and unpack back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kit/dns/msg.h"
#include "kit/dns/text.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rr = kit::dns::ParseRecord(text);
  if (!rr || !rr->has_value()) return 0;
  const kit::dns::RR& record = **rr;

  std::string printed = record.ToText();
  auto again = kit::dns::ParseRecord(printed);
  if (!again || !again->has_value()) {
    Die("printed record does not parse",
        printed + " : " + (again ? std::string("no record") : again.error().Message()));
  }
  if (!(**again == record)) Die("record changed in a text round trip", printed);

  auto wire = kit::dns::PackRecord(record);
  if (!wire) Die("parsed record does not pack", wire.error().Message());
  auto back = kit::dns::UnpackRecord(*wire);
  if (!back) Die("packed record does not unpack", back.error().Message());
  if (!(*back == record)) Die("record changed in a wire round trip", printed);
  return 0;
}
