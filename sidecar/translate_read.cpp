/*
 * Reads loosely typed JSON members into plain values for a translator. Lookups pass through Get,
 * which gives null alike for a missing member, a null member and a parent that is no object, so
 * Str and Bool need no checks of their own. Texts and Port take a value that was already looked up
 * and accept null as well. Port reports a bad value as an error built with Refuse, while the other
 * readers fall back to an empty, false or absent result. No state is shared between calls.
 */
#include <charconv>
#include <cmath>

#include "kit/net/addr.h"
#include "kit/text/text.h"
#include "sidecar/translate_internal.h"

namespace sidecar::internal {

using kit::text::ToLowerAscii;

kit::Error Refuse(const std::string& what) { return kit::Error("sidecar: " + what); }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The member `key` (exact, else ignoring letter case), or null; null for a non-object.
const Json* Get(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(std::string(key));
  // An exact match ends the search even when its value is null, so a null "port" hides a "Port"
  // beside it.
  if (it != obj->end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj->begin(); i != obj->end(); ++i) {
    if (kit::text::EqualFoldAscii(i.key(), key)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

// A text member (numbers and booleans in their text form); empty when absent.
std::string Str(const Json* obj, std::string_view key) {
  const Json* v = Get(obj, key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (auto n = kit::json::NumberText(*v)) return *n;
  return "";
}

bool Bool(const Json* obj, std::string_view key) {
  const Json* v = Get(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A list of texts: a JSON list of strings, or one string split at commas.
std::vector<std::string> Texts(const Json* v) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    s = kit::text::TrimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  };
  if (!v) return out;
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      // "a,,b," yields the pieces "a", "", "b" and ""; `add` drops the blank ones, leaving two.
      add(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (auto n = kit::json::NumberText(*v)) {
    add(*n);
  } else if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) add(e.get_ref<const std::string&>());
      else if (auto n = kit::json::NumberText(e)) add(*n);
    }
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  s = kit::text::TrimSpace(s);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so the end is compared too: "80x"
  // parses 80 but is turned down.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A port given as a number or a decimal text.
kit::Result<uint16_t> Port(const Json* v, const std::string& where, bool allow_zero) {
  std::optional<int64_t> n;
  if (v && v->is_string()) {
    n = ParseInt(v->get_ref<const std::string&>());
  } else if (v) {
    // The size check must come before the cast, since converting a double outside the range of
    // int64_t is undefined. 443.0 passes, 443.5 does not.
    if (auto d = kit::json::NumberValue(*v); d && std::trunc(*d) == *d && std::fabs(*d) < 1e6) {
      n = static_cast<int64_t>(*d);
    }
  }
  if (!n || *n < (allow_zero ? 0 : 1) || *n > 65535) {
    const std::string shown = v ? kit::json::Write(*v) : "nothing";
    return kit::Fail(Refuse(where + ": port " + shown + " is not a port number"));
  }
  return static_cast<uint16_t>(*n);
}

bool IsLoopback(const std::string& listen) {
  if (listen == "localhost") return true;
  auto ip = kit::net::IpAddr::Parse(listen);
  return ip && ip->IsLoopback();
}

std::string Strategy(std::string_view xray) {
  const std::string s = ToLowerAscii(xray);
  if (s == "useipv4" || s == "forceipv4") return "ipv4_only";
  if (s == "useipv6" || s == "forceipv6") return "ipv6_only";
  if (s == "useipv4v6" || s == "forceipv4v6") return "prefer_ipv4";
  if (s == "useipv6v4" || s == "forceipv6v4") return "prefer_ipv6";
  // Names without a family preference, such as "UseIP", end here with an empty text.
  return "";
}

}  // namespace sidecar::internal
