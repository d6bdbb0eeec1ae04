// Unpacks arbitrary bytes as a DNS message. Whatever unpacks must pack again (compressed and
// not) and unpack to an equal message, its records must print in text form and parse back
// equal, and truncating it to 512 bytes must give a message that fits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kit/dns/msg.h"
#include "kit/dns/text.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckRepack(const kit::dns::Msg& m, bool compress) {
  auto wire = m.Pack(compress);
  if (!wire) {
    if (kit::Is(wire.error(), kit::dns::ErrMessageTooLarge)) return;
    Die("pack of an unpacked message failed", wire.error().Message());
  }
  auto again = kit::dns::Msg::Unpack(*wire);
  if (!again) Die("unpack of a packed message failed", again.error().Message());
  if (!(*again == m)) Die("message changed in a pack round trip", "");
}

void CheckText(const std::vector<kit::dns::RR>& rrs) {
  for (const auto& rr : rrs) {
    if (rr.type == kit::dns::kTypeOPT) continue;
    std::string text = rr.ToText();
    auto parsed = kit::dns::ParseRecord(text);
    if (!parsed || !parsed->has_value()) {
      Die("printed record does not parse",
          text + " : " + (parsed ? std::string("no record") : parsed.error().Message()));
    }
    if (!(**parsed == rr)) Die("record changed in a text round trip", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = kit::dns::Msg::Unpack(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  CheckRepack(*m, true);
  CheckRepack(*m, false);
  CheckText(m->answer);
  CheckText(m->ns);
  CheckText(m->extra);
  kit::dns::Msg t = m->Copy();
  if (t.Truncate(512)) {
    auto wire = t.Pack();
    if (!wire || wire->size() > 512) Die("truncated message does not fit 512 bytes", "");
  }
  return 0;
}
