/*
 * Converts JSON values to C++ scalars and reads object fields by name, reporting failures as
 * errors that carry the field's path. The Decode overloads check the JSON kind first, then the
 * range, and assign the output last, so a refused scalar keeps its old value. Integers go through
 * AsInt64 and AsUint64, which avoid doubles where the exact digits are at hand. RecordReader finds
 * each field, keeps the first error and hands it out in Finish().
 */
#include "kit/json/decode.h"

#include <charconv>

#include "kit/text/text.h"

namespace kit::json {
namespace {

// "100" is an integer literal; "1e2" and "100.0" are not and take the route through a double.
bool IsIntegerLiteral(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// 2^63 and 2^64 are exact as doubles while the integer maxima just below them are not, hence the
// exclusive upper bounds in the checks below.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

}  // namespace

namespace detail {

std::string KindName(const Json& j) {
  // Raw numbers are stored as binary values, so they must be caught before the switch, which would
  // call them "value".
  if (IsNumber(j)) return "number";
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error TypeError(const Json& j, std::string_view path, std::string_view type) {
  if (path.empty()) {
    return Errorf("json: cannot unmarshal {} into a value of type {}", KindName(j), type);
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(j), path, type);
}

Error ValueError(const Json& j, std::string_view path, std::string_view type) {
  std::string what = "number " + NumberText(j).value_or("");
  if (path.empty()) return Errorf("json: cannot unmarshal {} into a value of type {}", what, type);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out.push_back('.');
  out += key;
  return out;
}

// A raw integer literal is parsed digit by digit: 9007199254740993 stays exact, where a double
// would round it to 9007199254740992. One that overflows gives nullopt and does not fall back to
// the double.
std::optional<int64_t> AsInt64(const Json& j) {
  if (IsRawNumber(j)) {
    std::string t = NumberText(j).value_or("");
    if (IsIntegerLiteral(t)) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
      return v;
    }
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    return j.get<int64_t>();
  } else if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  auto d = NumberValue(j);
  // The range is checked before the cast, since casting a double that does not fit is undefined.
  // 1.5 fails the trunc test and 1e19 the upper bound.
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < -kTwo63 || *d >= kTwo63) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*d);
}

std::optional<uint64_t> AsUint64(const Json& j) {
  if (IsRawNumber(j)) {
    std::string t = NumberText(j).value_or("");
    if (IsIntegerLiteral(t)) {
      // from_chars takes no minus sign for unsigned types, so "-0" needs its own case; other
      // negative literals fail below.
      if (t == "-0") return 0;
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
      return v;
    }
  } else if (j.is_number_unsigned()) {
    return j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  auto d = NumberValue(j);
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < 0 || *d >= kTwo64) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*d);
}

std::string IntTypeName(bool is_signed, int bits) {
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

}  // namespace detail

Status Decode(const Json& j, std::string& out, std::string_view path) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(detail::TypeError(j, path, "string"));
  out = j.get<std::string>();
  return Ok();
}

Status Decode(const Json& j, bool& out, std::string_view path) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(detail::TypeError(j, path, "bool"));
  out = j.get<bool>();
  return Ok();
}

Status Decode(const Json& j, double& out, std::string_view path) {
  if (j.is_null()) return Ok();
  auto v = NumberValue(j);
  if (!v) return Fail(detail::TypeError(j, path, "float64"));
  // A kept literal such as 1e999 has an infinite value and is refused here.
  if (!std::isfinite(*v)) return Fail(detail::ValueError(j, path, "float64"));
  out = *v;
  return Ok();
}

Status Decode(const Json& j, float& out, std::string_view path) {
  if (j.is_null()) return Ok();
  auto v = NumberValue(j);
  if (!v) return Fail(detail::TypeError(j, path, "float32"));
  // 1e39 is a finite double but above float's maximum of about 3.4e38.
  if (!std::isfinite(*v) || std::fabs(*v) > std::numeric_limits<float>::max()) {
    return Fail(detail::ValueError(j, path, "float32"));
  }
  out = static_cast<float>(*v);
  return Ok();
}

// Null is copied like any other value, unlike in the overloads above.
Status Decode(const Json& j, Json& out, std::string_view) {
  out = j;
  return Ok();
}

// Keeps a pointer to `j`, which must outlive the reader. For null neither member is set, so
// lookups find nothing and Finish() succeeds.
RecordReader::RecordReader(const Json& j, std::string_view path) : path_(path) {
  if (j.is_object()) {
    object_ = &j;
  } else if (!j.is_null()) {
    first_ = detail::TypeError(j, path, "object");
  }
}

const Json* RecordReader::Find(std::string_view key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  if (it != object_->end()) return &it.value();
  // Linear scan, reached when the exact key is absent; the result points into the tree and lives
  // as long as it does.
  for (auto f = object_->begin(); f != object_->end(); ++f) {
    if (kit::text::EqualFold(f.key(), key)) return &f.value();
  }
  return nullptr;
}

void RecordReader::Note(const Status& st) {
  if (!st && first_.Empty()) first_ = st.error();
}

Status RecordReader::Finish() const {
  if (!first_.Empty()) return Fail(first_);
  return Ok();
}

}  // namespace kit::json
