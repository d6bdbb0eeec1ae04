// Fuzz target for the URL parser and the address helpers: nothing may crash, and whatever
// parses must write back to a text that parses to the same text and the same path again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/url/ip.h"
#include "kit/url/url.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto u = kit::url::Parse(in)) {
    std::string written = u->String();
    auto again = kit::url::Parse(written);
    Check(again.has_value());
    Check(again->String() == written);
    // A relative path whose first segment holds a colon is written after a "./" segment:
    // the same reference once dot segments are removed.
    const bool dotted = written.rfind("./", 0) == 0 && u->path.rfind("./", 0) != 0;
    Check(again->path == (dotted ? "./" + u->path : u->path));
    Check(again->fragment == u->fragment);
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->Redacted();
    (void)u->Query().Encode();
  }

  kit::Error first;
  kit::url::Values v = kit::url::ParseQuery(in, &first);
  auto reparsed = kit::url::ParseQuery(v.Encode());
  Check(reparsed.map() == v.map());

  if (auto q = kit::url::QueryUnescape(in))
    Check(*kit::url::QueryUnescape(kit::url::QueryEscape(*q)) == *q);
  if (auto p = kit::url::PathUnescape(in))
    Check(*kit::url::PathUnescape(kit::url::PathEscape(*p)) == *p);

  if (auto hp = kit::url::SplitHostPort(in)) (void)kit::url::JoinHostPort(hp->host, hp->port);

  if (auto a = kit::url::ParseAddr(in)) {
    auto back = kit::url::ParseAddr(a->String());
    Check(back.has_value() && *back == *a);
  }
  if (auto p = kit::url::ParsePrefix(in)) {
    auto back = kit::url::ParsePrefix(p->String());
    Check(back.has_value() && *back == *p);
    Check(p->Contains(p->Masked().addr()));
  }
  return 0;
}
