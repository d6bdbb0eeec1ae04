/*
 * Reads JSON of uncertain shape without failing. The text lookups mapStr and firstStringIn go
 * through lookup, which converts each value with asString and treats empty text as not found. The
 * pointer helpers return null for a wrong shape and accept null themselves, so calls can be nested
 * without checks between them. The pointers they return refer into the caller's document and are
 * valid only while it lives unchanged.
 */
#include "app/core/loose.h"

#include <cmath>
#include <limits>

#include "kit/text/number.h"
#include "kit/text/text.h"

namespace app {

namespace {

std::string numberText(const Json& v) {
  if (kit::json::IsRawNumber(v)) return kit::json::NumberText(v).value_or("");
  if (v.is_number_integer()) {
    // Unsigned values are read as such because those above 9223372036854775807 do not fit int64_t.
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                  : std::to_string(v.get<int64_t>());
  }
  return kit::text::FormatNumber(v.get<double>());
}

// The first non-empty asString among the object's members whose key matches `key` exactly or
// (with `fold`) without regard to case.
std::string lookup(const Json& obj, std::string_view key, bool fold) {
  if (!fold) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : asString(*it);
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!kit::text::EqualFold(it.key(), key)) continue;
    std::string s = asString(it.value());
    // An empty match does not end the search: with "Host" empty and "HOST" set to "a", looking for
    // "host" gives "a".
    if (!s.empty()) return s;
  }
  return {};
}

}  // namespace

std::string asString(const Json* v) { return v ? asString(*v) : std::string(); }

std::string asString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (kit::json::IsNumber(v)) return numberText(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Only the first element counts, and it may itself be a list: [["a"],"b"] gives "a", while
  // ["","b"] gives "".
  if (v.is_array() && !v.empty()) return asString(v.front());
  return {};
}

// The exact pass covers all keys before case is ignored. For the keys id, uuid and the object
// {"ID":"1","uuid":"2"} this gives "2", where firstStringIn gives "1".
std::string mapStr(const Json* obj, std::initializer_list<std::string_view> keys) {
  if (!obj || !obj->is_object()) return {};
  for (auto k : keys) {
    if (auto s = lookup(*obj, k, false); !s.empty()) return s;
  }
  for (auto k : keys) {
    if (auto s = lookup(*obj, k, true); !s.empty()) return s;
  }
  return {};
}

std::string mapStr(const Json& obj, std::initializer_list<std::string_view> keys) {
  return mapStr(&obj, keys);
}

// Both spellings of one key are tried before the next key, so the order of keys outweighs exact
// case.
std::string firstStringIn(const Json* obj, std::initializer_list<std::string_view> keys) {
  if (!obj || !obj->is_object()) return {};
  for (auto k : keys) {
    if (auto s = lookup(*obj, k, false); !s.empty()) return s;
    if (auto s = lookup(*obj, k, true); !s.empty()) return s;
  }
  return {};
}

std::string firstStringIn(const Json& obj, std::initializer_list<std::string_view> keys) {
  return firstStringIn(&obj, keys);
}

const Json* asMap(const Json* v) { return v && v->is_object() ? v : nullptr; }

const Json* asSlice(const Json* v) { return v && v->is_array() ? v : nullptr; }

const Json* firstMapIn(const Json* v) {
  if (!v) return nullptr;
  if (v->is_object()) return v;
  if (v->is_array() && !v->empty() && v->front().is_object()) return &v->front();
  return nullptr;
}

// Needs no check on obj beforehand, which is what lets asMap and member be chained over levels
// that may be absent.
const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

bool isTrue(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

namespace {
// One body for both overloads of first. The result is a copy, so it stays valid after the
// temporaries behind the views are gone.
template <class Range>
std::string firstOf(const Range& candidates) {
  for (const auto& c : candidates) {
    std::string_view t = kit::text::TrimSpace(c);
    if (!t.empty() && t != "<nil>") return std::string(t);
  }
  return {};
}
}  // namespace

std::string first(std::initializer_list<std::string_view> candidates) {
  return firstOf(candidates);
}

std::string first(const std::vector<std::string>& candidates) { return firstOf(candidates); }

int64_t asInt(const Json* v, int64_t def) { return v ? asInt(*v, def) : def; }

// Values outside the int64_t range are clamped when they arrive as numbers: 1e30 gives the
// maximum. -2.7 gives -2.
int64_t asInt(const Json& v, int64_t def) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (kit::json::IsNumber(v)) {
    auto d = kit::json::NumberValue(v);
    if (!d || std::isnan(*d)) return def;
    double t = std::trunc(*d);
    // As a double this literal rounds up to 2^63, so >= also stops that value, which the cast
    // below could not represent.
    if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  if (v.is_string()) {
    auto n = kit::text::ParseInt(v.get_ref<const std::string&>());
    if (n) return *n;
  }
  return def;
}

// The copy shares nothing with obj, so either can change alone. Text that does not read back as an
// object gives nullopt.
std::optional<Json> cloneMap(const Json* obj) {
  if (!obj || !obj->is_object()) return std::nullopt;
  auto copy = kit::json::Read(kit::json::Write(*obj));
  if (!copy || !copy->is_object()) return std::nullopt;
  return std::move(*copy);
}

// Plain http passes too, despite the name. Only the prefix is compared; the rest is returned
// unparsed.
std::string httpsURL(std::string_view text) {
  std::string_view t = kit::text::TrimSpace(text);
  if (t.starts_with("https://") || t.starts_with("http://")) return std::string(t);
  return {};
}

}  // namespace app
