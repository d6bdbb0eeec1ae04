/*
 * Turns the text of a sidecar document into JSON and answers a few questions about it. Parse and
 * ExpandGeoPrivate drop the byte-order mark and comments through StripComments before reading,
 * while MemoryLimit reads the raw text strictly. ExpandGeoPrivate then walks the tree with
 * Normalize, which hands the values of IP rule members to ExpandIPRuleValue, and writes the result
 * out as text. FirstProxyOutbound and ProxyTarget take a document already parsed and treat members
 * of an unexpected type as absent. No state is kept between calls.
 */
#include "sidecar/document.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "kit/text/text.h"

namespace sidecar {

const std::array<const char*, 9> kPrivateNetworks = {
    "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "::1/128",       "fc00::/7",    "fe80::/10"};

namespace {

std::string_view WithoutBOM(std::string_view text) {
  // The casts matter where char is signed: 0xEF would be negative there and never equal the
  // constant.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  return text;
}

bool IsIPRuleMember(std::string_view name) {
  // Compared with a lowered name, so a new entry must be written in lower case.
  static const char* const kNames[] = {"ip",          "source",      "localip",
                                       "sourceip",    "expectips",   "ipsblocked",
                                       "expectedips", "ipsexcluded", "unexpectedips"};
  const std::string lowered = kit::text::ToLower(name);
  for (const char* n : kNames) {
    if (lowered == n) return true;
  }
  return false;
}

// The nine networks when `token` is "geoip:private" after any number of "!" (blanks allowed
// around each), each "!"-prefixed for an odd count; empty otherwise.
std::vector<std::string> ExpandToken(std::string_view token) {
  token = kit::text::TrimSpace(token);
  int bangs = 0;
  while (!token.empty() && token.front() == '!') {
    ++bangs;
    token = kit::text::TrimSpace(token.substr(1));
  }
  if (!kit::text::EqualFold(token, "geoip:private")) return {};
  std::vector<std::string> out;
  for (const char* n : kPrivateNetworks) out.push_back((bangs % 2 ? "!" : "") + std::string(n));
  return out;
}

// The items of a comma-separated text with its private-list tokens expanded, or nullopt when it
// holds no such token.
std::optional<std::vector<std::string>> ExpandCommaSeparated(std::string_view text) {
  std::vector<std::string> out;
  bool changed = false;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part = kit::text::TrimSpace(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty items, as in "a,,b", are dropped, but that alone does not count as a change.
    if (!part.empty()) {
      auto expanded = ExpandToken(part);
      if (!expanded.empty()) {
        changed = true;
        out.insert(out.end(), expanded.begin(), expanded.end());
      } else {
        out.emplace_back(part);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Lets the caller keep the original text, blanks and commas included, when there was nothing to
  // expand.
  if (!changed) return std::nullopt;
  return out;
}

// Declared ahead because it and ExpandIPRuleValue call each other.
void Normalize(Json& value);

void ExpandIPRuleValue(Json& value) {
  if (value.is_string()) {
    if (auto items = ExpandCommaSeparated(value.get_ref<const std::string&>())) {
      value = Json(*items);
    }
    return;
  }
  // An object under an IP rule member is left as it is, so an "ip" nested inside it is not
  // expanded either.
  if (!value.is_array()) return;
  Json list = Json::array();
  bool changed = false;
  for (auto& element : value) {
    if (element.is_string()) {
      if (auto items = ExpandCommaSeparated(element.get_ref<const std::string&>())) {
        changed = true;
        for (auto& i : *items) list.push_back(std::move(i));
        continue;
      }
    } else {
      // An object or list inside the list is normalized in place, so its changes stay even if the
      // list itself is not replaced.
      Normalize(element);
    }
    list.push_back(element);
  }
  if (changed) value = std::move(list);
}

void Normalize(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (IsIPRuleMember(it.key())) {
        ExpandIPRuleValue(it.value());
      } else {
        Normalize(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) Normalize(element);
  }
}

}  // namespace

std::string StripComments(std::string_view text) {
  return kit::json::StripComments(WithoutBOM(text));
}

kit::Result<Json> Parse(std::string_view text) {
  KIT_ASSIGN_OR_RETURN(Json doc, kit::json::Read(StripComments(text)));
  if (!doc.is_object()) {
    return kit::Fail(kit::Error("sidecar: the document is a JSON " + std::string(doc.type_name()) +
                                ", not an object"));
  }
  return doc;
}

kit::Result<std::string> ExpandGeoPrivate(std::string_view text) {
  std::string_view body = WithoutBOM(text);
  // Returns the caller's text, not the stripped body, so a byte-order mark before blanks survives.
  if (kit::text::TrimSpace(body).empty()) return std::string(text);
  // Numbers keep their spelling, so 1.50 is not rewritten as 1.5.
  KIT_ASSIGN_OR_RETURN(Json doc, kit::json::Read(StripComments(body), {.keep_numbers = true}));
  if (!doc.is_object()) {
    return kit::Fail(
        kit::Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into an object"));
  }
  Normalize(doc);
  return kit::json::Write(doc);
}

int64_t MemoryLimit(std::string_view text) {
  auto doc = kit::json::ReadStrict(text);
  if (!doc || !doc->is_object()) return 0;
  auto env = doc->find("env");
  if (env == doc->end() || !env->is_object()) return 0;
  auto v = env->find(kMemoryLimitMember);
  if (v == env->end()) return 0;
  int64_t n = 0;
  if (v->is_number()) {
    const double d = v->get<double>();
    // Converting a double outside the range of int64_t is undefined, so the limits sit just inside
    // 2^63 (about 9.22e18).
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    n = static_cast<int64_t>(d);
  } else if (v->is_string()) {
    std::string_view s = kit::text::TrimSpace(v->get_ref<const std::string&>());
    // std::from_chars takes a minus sign but no plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The digits must fill the whole text: "100MiB" parses as 100 but stops at "M", so it counts
    // as no limit.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) n = 0;
  }
  return n > 0 ? n : 0;
}

std::optional<size_t> FirstProxyOutbound(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto outbounds = document.find("outbounds");
  if (outbounds == document.end() || !outbounds->is_array()) return std::nullopt;
  for (size_t i = 0; i < outbounds->size(); ++i) {
    const Json& o = (*outbounds)[i];
    if (!o.is_object()) continue;
    auto p = o.find("protocol");
    if (p == o.end() || !p->is_string()) continue;
    const std::string proto = kit::text::ToLowerAscii(p->get<std::string>());
    if (proto.empty() || proto == "dns" || proto == "freedom" || proto == "loopback" ||
        proto == "blackhole") {
      continue;
    }
    // The index counts the skipped entries too, so it can be used on "outbounds" directly.
    return i;
  }
  return std::nullopt;
}

std::string ProxyTarget(const Json& document) {
  auto tagOf = [](const Json& o) {
    auto t = o.find("tag");
    return t != o.end() && t->is_string() ? t->get<std::string>() : std::string();
  };
  if (!document.is_object()) return "";
  if (auto r = document.find("routing"); r != document.end() && r->is_object()) {
    auto b = r->find("balancers");
    // When the first entry is not an object, the outbounds decide instead.
    if (b != r->end() && b->is_array() && !b->empty() && (*b)[0].is_object()) {
      return tagOf((*b)[0]);
    }
  }
  const auto first = FirstProxyOutbound(document);
  // A found index proves that "outbounds" is an array holding an object there, so no further check
  // is needed.
  return first ? tagOf(document["outbounds"][*first]) : std::string();
}

}  // namespace sidecar
