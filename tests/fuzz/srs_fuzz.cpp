// The binary rule-set reader over arbitrary files, and the matchers it builds over a few
// names and addresses: nothing may crash or read outside the stored arrays.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/net/addr.h"
#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/ipset/ipset.h"
#include "pelorix/common/srs/srs.h"

namespace {

void Probe(const pelorix::option::HeadlessRule& rule) {
  namespace d = pelorix::common::domain;
  const auto& o = rule.default_options;
  for (const char* name : {"example.com", "a.b.example.org", "", "x"}) {
    if (auto m = std::static_pointer_cast<const d::Matcher>(o.domain_matcher)) m->Match(name);
    if (auto m = std::static_pointer_cast<const d::AdGuardMatcher>(o.adguard_domain_matcher)) {
      m->Match(name);
    }
  }
  if (auto s = std::static_pointer_cast<const pelorix::common::ipset::IPSet>(o.ip_set)) {
    s->Contains(*kit::net::IpAddr::Parse("10.1.2.3"));
    s->Contains(*kit::net::IpAddr::Parse("2001:db8::1"));
  }
  for (const auto& sub : rule.logical_options.rules) Probe(sub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = pelorix::common::srs::Read(std::as_bytes(std::span(data, size)));
  if (set) {
    for (const auto& rule : set->rules) Probe(rule);
  }
  return 0;
}
